// The terminal client and the server over a bad network: an impairment proxy
// on loopback between them.

#include "cli_support.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string>
#include <vector>

namespace quorvel::e2e::cli {
namespace {

constexpr unsigned kStartDepth = 3;
// Loss alone leaves a target where it started; a step or two of lateness from
// a busy machine is allowed. (Counting loss as lateness took both to 14 within
// 20 s at 10 ms frames, and to 32 and 16 within 10 s at 2.5 ms.)
constexpr unsigned kNearStart = kStartDepth + 2;

struct Depth {
  unsigned held = 0;
  unsigned target = 0;
  unsigned long long lost = 0;
};

// "jitter buffer {held}/{target} (...) | lost {lost}/..." of a client status line,
// or "buf={held}/{target} lost={lost}" of the server's.
std::optional<Depth> depth_in(const std::string& line, const char* buffer, const char* lost) {
  const auto at = line.find(buffer);
  const auto lost_at = line.find(lost, at);
  if (at == std::string::npos || lost_at == std::string::npos) {
    return std::nullopt;
  }
  Depth d;
  try {
    size_t used = 0;
    const std::string rest = line.substr(at + std::string(buffer).size());
    d.held = static_cast<unsigned>(std::stoul(rest, &used));
    d.target = static_cast<unsigned>(std::stoul(rest.substr(used + 1)));
    d.lost = std::stoull(line.substr(lost_at + std::string(lost).size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return d;
}

std::vector<Depth> depths(const Process& p, const char* buffer, const char* lost) {
  std::vector<Depth> found;
  for (const std::string& line : p.lines(Stream::Out)) {
    if (auto d = depth_in(line, buffer, lost)) {
      found.push_back(*d);
    }
  }
  return found;
}

TEST(CliImpaired, TwoPercentLossLeavesTheJitterBuffersNearTheirStart) {
  // 10 ms frames: a scheduling delay of a few milliseconds on a loaded machine
  // is no lateness yet, so what the buffers show is the loss.
  auto server = start_server({"--jitter", std::to_string(kStartDepth), "--frame", "480"});
  ASSERT_NE(server.port, 0);
  // Both directions lose 2 % of the datagrams, at random from a fixed seed.
  auto proxy = Process::spawn(QUORVEL_IMPAIR_PROXY_BIN,
                              {std::to_string(server.port), "40", "--loss", "0.02", "--seed", "21"},
                              kEnv);
  auto listening = proxy->wait_for_line(Stream::Out, "proxy listening on udp://", 10s);
  ASSERT_TRUE(listening) << proxy->text(Stream::Out) << proxy->text(Stream::Err);
  const uint16_t port = listening_port(*listening).value_or(0);
  ASSERT_NE(port, 0);

  auto tone = start_client({"127.0.0.1:" + std::to_string(port),
                            "--name",
                            "tone",
                            "--tone",
                            "440",
                            "--no-audio",
                            "--no-link",
                            "--jitter",
                            std::to_string(kStartDepth),
                            "--duration",
                            "22"});
  EXPECT_EQ(tone->wait(40s), 0) << tone->text(Stream::Out) << tone->text(Stream::Err);
  proxy->signal(SIGTERM);
  const std::string forwarded =
      proxy->wait_for_line(Stream::Out, "forwarded", 5s).value_or("the proxy said nothing");
  std::printf("proxy: %s\n", forwarded.c_str());

  const auto client = depths(*tone, "| jitter buffer ", "| lost ");
  ASSERT_GE(client.size(), 3u) << tone->text(Stream::Out);
  for (const Depth& d : client) {
    EXPECT_LE(d.target, kNearStart) << tone->text(Stream::Out);
  }
  // The proxy did lose frames on the way down.
  EXPECT_GT(client.back().lost, 0u) << tone->text(Stream::Out);

  const auto from_tone = depths(*server.process, "tone#1 (mono) buf=", " lost=");
  // Logged every 10 s while the player is in.
  ASSERT_GE(from_tone.size(), 1u) << server.process->text(Stream::Out);
  for (const Depth& d : from_tone) {
    EXPECT_LE(d.target, kNearStart) << server.process->text(Stream::Out);
  }
  EXPECT_GT(from_tone.back().lost, 0u) << server.process->text(Stream::Out);

  server.process->signal(SIGINT);
  EXPECT_EQ(server.process->wait(10s), 0);
}

} // namespace
} // namespace quorvel::e2e::cli
