// One client engine with Ableton Link on, the real server and a second Link
// peer in another process. Link discovers peers by multicast on every
// interface, so the test reruns itself inside a private network namespace
// where loopback is the only interface.

#include "quorvel/client/engine.hpp"
#include "quorvel/client/link_handle.hpp"
#include "quorvel/proto/clock.hpp"
#include "quorvel/testing/eventually.hpp"
#include "support/process.hpp"
#include "support/udp_peer.hpp"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits.h>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;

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

using test::eventually;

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
  auto engine = client::Engine::start(config, {nullptr, &client::LinkHandle::create});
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

// A server of another make on 127.0.0.1: it admits every Join with the session
// tempo the test gives, answers Pings, and repeats the tempo every 250 ms.
class ScriptedServer {
 public:
  explicit ScriptedServer(proto::TempoState first)
      : current_(first)
      , thread_([this] { serve(); }) {}
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return peer_.port(); }
  size_t players() const {
    std::lock_guard lock(mutex_);
    return players_.size();
  }
  uint64_t now_us() const { return proto::now_us() + kClockLead; }
  // Sends the tempo to every player and repeats it from then on.
  void set_tempo(const proto::TempoState& tempo) {
    std::lock_guard lock(mutex_);
    current_ = tempo;
    for (uint16_t p : players_) {
      peer_.send(p, proto::Tempo{current_});
    }
  }

 private:
  // The server's clock runs well ahead of the clients'.
  static constexpr uint64_t kClockLead = 3'600'000'000;

  void serve() {
    auto repeat_at = std::chrono::steady_clock::now();
    while (!stop_) {
      // Session traffic besides the Pongs, as a server's mixes would be.
      if (std::chrono::steady_clock::now() >= repeat_at) {
        repeat_at += 250ms;
        std::lock_guard lock(mutex_);
        for (uint16_t p : players_) {
          peer_.send(p, proto::Tempo{current_});
        }
      }
      auto d = peer_.receive_bytes(20ms);
      if (!d) {
        continue;
      }
      auto packet = proto::Packet::decode(d->bytes);
      if (!packet) {
        continue;
      }
      if (packet->is<proto::Join>()) {
        uint16_t id = 0;
        {
          std::lock_guard lock(mutex_);
          players_.push_back(d->from_port);
          id = static_cast<uint16_t>(players_.size());
        }
        peer_.send(d->from_port, proto::Welcome{id, 48000, 120, 1});
        std::lock_guard lock(mutex_);
        peer_.send(d->from_port, proto::Tempo{current_});
      } else if (const auto* ping = packet->get_if<proto::Ping>()) {
        peer_.send(d->from_port, proto::Pong{ping->sent_us, now_us()});
      }
    }
  }

  UdpPeer peer_;
  mutable std::mutex mutex_;
  proto::TempoState current_;
  std::vector<uint16_t> players_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Tempos beyond what Link can hold reach the clients of a server that lets
// them through: nobody applies them, every client keeps running, and the next
// sound tempo reaches the Link session as usual.
TEST(EngineLink, TemposLinkCannotHoldAreLeftAloneByEveryClient) {
  if (!inside_private_network()) {
    std::string reason;
    if (!rerun_in_private_network(reason)) {
      GTEST_SKIP() << reason;
    }
    return;
  }

  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  ScriptedServer server(proto::TempoState{120.0, 1e300, proto::now_us(), 4.0, 1, 9});
  std::vector<client::Engine> engines;
  for (const char* name : {"one", "two"}) {
    client::JoinConfig config;
    config.server = "127.0.0.1:" + std::to_string(server.port());
    config.name = name;
    config.no_audio = true;
    config.no_link = false;
    auto engine = client::Engine::start(config, {nullptr, &client::LinkHandle::create});
    ASSERT_TRUE(engine) << engine.error().render();
    engines.push_back(std::move(*engine));
  }
  for (auto& engine : engines) {
    ASSERT_TRUE(eventually([&] { return engine.status().ping_ms.has_value(); }, 3s))
        << "the clock offset is known, so the tempo would be applied";
  }
  auto peer = Process::spawn(QUORVEL_LINK_PEER_BIN, {"60"}, {std::string(kNetnsVar) + "=1"});
  ASSERT_TRUE(peer->wait_for_line(Stream::Out, "tempo 120.00 peers 2", 20s))
      << peer->text(Stream::Out) << peer->text(Stream::Err);

  const proto::TempoState bad[] = {
      {kNaN, 0.0, server.now_us(), 4.0, 2, 9},
      {120.0, 0.0, server.now_us(), 1e300, 3, 9},
      {120.0, -1e300, server.now_us(), 4.0, 4, 9},
      {5000.0, 0.0, server.now_us(), 4.0, 5, 9},
  };
  for (const auto& tempo : bad) {
    server.set_tempo(tempo);
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(1200ms); // past a phase check of each engine
  for (auto& engine : engines) {
    EXPECT_TRUE(engine.is_running());
  }
  for (const std::string& line : peer->lines(Stream::Out)) {
    EXPECT_EQ(line.rfind("tempo 120.00 ", 0), 0u) << "Link kept its tempo: " << line;
  }

  server.set_tempo(proto::TempoState{133.0, 0.0, server.now_us(), 4.0, 6, 9});
  EXPECT_TRUE(peer->wait_for_line(Stream::Out, "tempo 133.00 peers 2", 20s))
      << peer->text(Stream::Out);
  for (auto& engine : engines) {
    EXPECT_TRUE(engine.is_running());
    EXPECT_EQ(engine.status().tempo_bpm, 133.0);
    engine.leave();
  }
  peer->write_stdin("quit\n");
  EXPECT_EQ(peer->wait(5s), 0);
  EXPECT_EQ(server.players(), 2u);
}

} // namespace
} // namespace quorvel::e2e
