// The server with its standard output going into a pipe that nobody reads (a
// paused pager, a terminal held with Ctrl-S, a stuck log collector).

#include "quorvel/proto/packet.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/udp_peer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <thread>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool join(UdpPeer& peer, uint16_t port, const std::string& name) {
  peer.send(port, proto::Join{proto::CodecKind::Pcm16, 120, 1, name});
  return peer.receive_kind<proto::Welcome>(3s).has_value();
}

struct Mixes {
  size_t count = 0;
  Clock::duration longest_gap{};
};

// The mixes the listener receives within `window`; it pings the server now
// and then to stay in the session.
Mixes mixes_within(UdpPeer& listener, uint16_t port, Clock::duration window) {
  Mixes mixes;
  const auto start = Clock::now();
  auto last = start;
  auto next_ping = start;
  while (Clock::now() < start + window) {
    if (Clock::now() >= next_ping) {
      listener.send(port, proto::Ping{1});
      next_ping += 500ms;
    }
    auto p = listener.receive(10ms);
    if (p && p->is<proto::Audio>()) {
      const auto now = Clock::now();
      mixes.longest_gap = std::max(mixes.longest_gap, now - last);
      last = now;
      ++mixes.count;
    }
  }
  mixes.longest_gap = std::max(mixes.longest_gap, Clock::now() - last);
  return mixes;
}

// One player changes the tempo and repeats its join without pause, so the
// server has a line to log all the time, while the pipe of its standard output
// is full: the listener's mixes go on, and SIGTERM ends the server in time
// with its normal status.
TEST(ServerStalledLog, MixesGoOnAndSigtermEndsTheServerWhileStandardOutputIsStalled) {
  // ThreadSanitizer's own pause at exit is not the server's.
  RunningServer server({}, {"NO_COLOR=1", "TSAN_OPTIONS=atexit_sleep_ms=0"});
  const uint16_t port = server.port();
  ASSERT_NE(port, 0);
  UdpPeer listener;
  UdpPeer player;
  ASSERT_TRUE(join(listener, port, "listener"));
  ASSERT_TRUE(join(player, port, "player"));
  server.process().stall(Stream::Out);

  std::atomic<bool> stop{false};
  // Owned by the test body and joined below.
  std::thread spam([&] {
    proto::TempoState tempo;
    while (!stop.load()) {
      tempo.bpm = tempo.bpm == 100.0 ? 101.0 : 100.0;
      player.send(port, proto::Tempo{tempo});
      player.send(port, proto::Join{proto::CodecKind::Pcm16, 120, 1, "player"});
      std::this_thread::sleep_for(500us);
    }
  });

  // 1600 periods of 2.5 ms; a loaded machine may lose or delay some of them.
  const auto window = 4s;
  const Mixes mixes = mixes_within(listener, port, window);
  const auto signalled = Clock::now();
  server.process().signal(SIGTERM);
  const auto status = server.process().wait(2s);
  const auto took = Clock::now() - signalled;
  stop.store(true);
  spam.join();

  EXPECT_GE(mixes.count, 1600u / 4) << "mixes in 4 s";
  EXPECT_LT(mixes.longest_gap, 1s);
  EXPECT_EQ(status, 0) << "not ended 2 s after SIGTERM";
  std::printf(
      "stalled standard output: %zu mixes in 4 s, longest gap %lld ms, "
      "SIGTERM to exit %lld ms\n",
      mixes.count,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(mixes.longest_gap).count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  server.process().resume(Stream::Out);
}

} // namespace
} // namespace quorvel::e2e
