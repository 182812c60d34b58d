// One client engine with Ableton Link on, the real server and a second Link
// peer in another process. Link discovers peers by multicast on every
// interface, so the test reruns itself inside a private network namespace
// where loopback is the only interface.

#include "quorvel/client/engine.hpp"
#include "support/process.hpp"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNetnsVar = "QUORVEL_LINK_NETNS";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNamespaceSetup =
    "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo";

bool inside_private_network() {
  const char* v = std::getenv(kNetnsVar);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string own_executable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Outside the namespace: runs the current test again in a new network namespace
// and reports its result. True when it ran (pass or fail), false when the
// namespace cannot be made here (the test is then skipped).
bool rerun_in_private_network(std::string& skip_reason) {
  auto probe = Process::spawn(kUnshare, {"-n", "/bin/sh", "-c", kNamespaceSetup});
  const std::optional<int> probe_status = probe->wait(10s);
  if (probe_status != 0) {
    skip_reason = "cannot make a private network namespace (unshare -n needs root): " +
                  probe->text(Stream::Err);
    return false;
  }
  const std::string self = own_executable();
  auto child = Process::spawn(kUnshare,
                              {"-n",
                               "/bin/sh",
                               "-c",
                               std::string(kNamespaceSetup) + " && exec \"$0\" \"$1\"",
                               self,
                               "--gtest_filter=" + current_test_name()},
                              {"NO_COLOR=1", std::string(kNetnsVar) + "=1"});
  const std::optional<int> status = child->wait(150s);
  const std::string output = child->text(Stream::Out) + "\n" + child->text(Stream::Err);
  EXPECT_TRUE(status.has_value()) << "the namespaced run did not end in time\n" << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
  return true;
}

TEST(EngineLink, SessionTempoReachesLinkPeersAndLocalChangesReachTheServer) {
  if (!inside_private_network()) {
    std::string reason;
    if (!rerun_in_private_network(reason)) {
      GTEST_SKIP() << reason;
    }
    return;
  }

  auto server = Process::spawn(QUORVEL_SERVER_BIN,
                               {"--bind", "127.0.0.1:0", "--tempo", "97"},
                               {"NO_COLOR=1", "SPDLOG_LEVEL=info"});
  auto listening = server->wait_for_line(Stream::Out, "listening on udp://", 5s);
  ASSERT_TRUE(listening) << server->text(Stream::Out) << server->text(Stream::Err);
  auto port = listening_port(*listening);
  ASSERT_TRUE(port) << *listening;

  client::JoinConfig config;
  config.server = "127.0.0.1:" + std::to_string(*port);
  config.name = "linked";
  config.no_audio = true;
  config.no_link = false;
  auto engine = client::Engine::start(config);
  ASSERT_TRUE(engine) << engine.error().render();
  const uint16_t own_id = engine->status().own_id;
  ASSERT_TRUE(eventually([&] { return engine->status().link_peers == 0u; }, 2s));
  ASSERT_TRUE(eventually([&] { return engine->status().tempo_bpm == 97.0; }, 2s));

  // Link peers meeting on the network join the older of their sessions, so the
  // other peer starts well after the engine's Link took the server's tempo.
  std::this_thread::sleep_for(1500ms);
  auto peer = Process::spawn(QUORVEL_LINK_PEER_BIN, {"90"}, {std::string(kNetnsVar) + "=1"});

  // Joining at the server's tempo moved the other peer to 97 BPM.
  EXPECT_TRUE(peer->wait_for_line(Stream::Out, "tempo 97.00 peers 1", 20s))
      << peer->text(Stream::Out) << peer->text(Stream::Err);
  EXPECT_TRUE(eventually([&] { return engine->status().link_peers == 1u; }, 5s));
  for (const std::string& line : server->lines(Stream::Out)) {
    EXPECT_EQ(line.find("tempo change"), std::string::npos) << line;
  }

  // The other peer's change reaches the server through the engine.
  peer->write_stdin("tempo 140\n");
  auto change = server->wait_for_line(Stream::Out, "tempo change", 20s);
  ASSERT_TRUE(change) << server->text(Stream::Out);
  EXPECT_NE(change->find("tempo=140"), std::string::npos) << *change;
  EXPECT_NE(change->find("author=" + std::to_string(own_id)), std::string::npos) << *change;

  // The new session version comes back to the engine, and the peers stay at 140.
  // Link carries a tempo as whole microseconds per beat: 140 BPM comes back as 140.00014.
  EXPECT_TRUE(eventually(
      [&] {
        const std::optional<double> bpm = engine->status().tempo_bpm;
        return bpm && std::abs(*bpm - 140.0) < 0.005;
      },
      5s));
  const size_t seen = peer->lines(Stream::Out).size();
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> later = peer->lines(Stream::Out);
  ASSERT_GT(later.size(), seen);
  for (size_t i = seen; i < later.size(); ++i) {
    EXPECT_EQ(later[i].rfind("tempo 140.00", 0), 0u) << later[i];
  }
  size_t changes = 0;
  for (const std::string& line : server->lines(Stream::Out)) {
    changes += line.find("tempo change") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(changes, 1u) << server->text(Stream::Out);

  engine->leave();
  peer->write_stdin("quit\n");
  EXPECT_EQ(peer->wait(5s), 0);
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(5s), 0);
}

} // namespace
} // namespace quorvel::e2e
