#include "quorvel/proto/packet.hpp"
#include "support/process.hpp"
#include "support/udp_peer.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sequence numbers of the mixes that arrive within `window`.
std::vector<uint32_t> mixes_within(UdpPeer& peer, Clock::duration window) {
  std::vector<uint32_t> seqs;
  const auto end = Clock::now() + window;
  while (Clock::now() < end) {
    auto p = peer.receive(10ms);
    if (p) {
      if (const auto* audio = p->get_if<proto::Audio>()) {
        seqs.push_back(audio->seq);
      }
    }
  }
  return seqs;
}

void expect_consecutive_from_zero(const std::vector<uint32_t>& seqs) {
  for (size_t i = 0; i < seqs.size(); ++i) {
    ASSERT_EQ(seqs[i], i);
  }
}

// The tick rests while nobody is in the session. A player who joins an empty
// session gets its mixes on a schedule that starts at the join: not the burst
// of every period the session sat empty, and not nothing.
TEST(ServerTick, StartsAfreshWhenAPlayerJoinsAnEmptySession) {
  auto server = Process::spawn(QUORVEL_SERVER_BIN, {"--bind", "127.0.0.1:0"}, {"NO_COLOR=1"});
  auto line = server->wait_for_line(Stream::Out, "listening on udp://", 10s);
  ASSERT_TRUE(line);
  const uint16_t port = listening_port(*line).value_or(0);
  ASSERT_NE(port, 0);

  for (const char* name : {"anna", "bob"}) {
    SCOPED_TRACE(name);
    // Empty for a second: 400 periods a catch-up would send at once.
    std::this_thread::sleep_for(1s);
    UdpPeer peer;
    peer.send(port, proto::Join{proto::CodecKind::Pcm16, 120, 1, name});
    ASSERT_TRUE(peer.receive_kind<proto::Welcome>(3s));

    // 40 periods in 100 ms; a machine under load may deliver some late.
    const auto first = mixes_within(peer, 100ms);
    EXPECT_LE(first.size(), 100u);
    auto seqs = first;
    const auto rest = mixes_within(peer, 1s);
    seqs.insert(seqs.end(), rest.begin(), rest.end());
    EXPECT_GE(rest.size(), 200u);
    EXPECT_LE(rest.size(), 500u);
    expect_consecutive_from_zero(seqs);

    peer.send(port, proto::Leave{});
    ASSERT_TRUE(server->wait_for_line(
        Stream::Out, "left from=127.0.0.1:" + std::to_string(peer.port()), 2s));
  }
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(5s), 0);
  server->wait_for_eof(Stream::Err, 2s);
  EXPECT_EQ(server->text(Stream::Err), "");
}

} // namespace
} // namespace quorvel::e2e
