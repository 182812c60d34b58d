#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/packet.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/udp_peer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proto::CodecKind;

constexpr auto kPeriod = 2500us;
constexpr float kSourceLevel = 0.25f;

// A player sending a steady level at real-time pace, and a listener pinging so
// that it is not timed out, until the object goes.
class SourceAndPings {
 public:
  SourceAndPings(UdpPeer& source, UdpPeer& listener, uint16_t port)
      : thread_([&source, &listener, port, this] {
        const auto frame = proto::f32_to_pcm16(std::vector<float>(120, kSourceLevel));
        auto next = Clock::now();
        for (uint32_t seq = 0; !stop_; ++seq) {
          source.send(port, proto::Audio{0, seq, CodecKind::Pcm16, frame});
          if (seq % 100 == 0) {
            listener.send(port, proto::Ping{seq});
          }
          next += kPeriod;
          std::this_thread::sleep_until(next);
        }
      }) {}
  ~SourceAndPings() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// True when a mono PCM mix holds the source's level throughout.
bool holds_source(const proto::Audio& mix) {
  std::vector<float> samples(mix.payload.size() / 2);
  proto::pcm16_to_f32(mix.payload, samples);
  return samples.size() == 120 && std::all_of(samples.begin(), samples.end(), [](float s) {
           return std::fabs(s - kSourceLevel) < 1e-3f;
         });
}

// What the listener received while a flooder ran and after it ended.
struct FloodReport {
  double seconds = 0;                         // the flood, from its first datagram to its end
  size_t mixes = 0;                           // received during the flood
  size_t without_source = 0;                  // of those, mixes the source's frame was missing from
  std::vector<size_t> per_second;             // mixes in each whole second of the flood
  Clock::duration longest_gap{};              // between two mixes during the flood
  std::optional<Clock::duration> heard_again; // from the flood's end to the source in a mix
  std::string flooder;                        // the flooder's own summary

  double share() const {
    return mixes / (seconds / std::chrono::duration<double>(kPeriod).count());
  }
  std::string text() const {
    return fmt::format(
        "{:.2f} s of flood ({}): {} mixes, {:.0f} per second (per whole second: {}), "
        "{} without the source, longest gap {} ms, source heard again after {}",
        seconds,
        flooder,
        mixes,
        mixes / seconds,
        fmt::join(per_second, " "),
        without_source,
        std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count(),
        heard_again
            ? fmt::format(
                  "{} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(*heard_again).count())
            : std::string("never"));
  }
};

// Floods the server with `sockets` sockets for `seconds` while `listener` counts
// its mixes; then waits up to a second for the source to be heard again.
FloodReport listen_through_flood(
    UdpPeer& listener, uint16_t port, int sockets, int seconds, const std::string& kind) {
  FloodReport report;
  auto flooder = Process::spawn(
      QUORVEL_FLOODER_BIN,
      {std::to_string(port), std::to_string(sockets), std::to_string(seconds), kind});
  if (!flooder->wait_for_line(Stream::Out, "flooding", 10s)) {
    ADD_FAILURE() << "the flooder did not start: " << flooder->text(Stream::Err);
    return report;
  }
  const auto start = Clock::now();
  auto last_mix = start;
  // Reads mixes until the flooder has ended; the stream is read here throughout,
  // so what is counted is what the server sent, give or take a read.
  while (!flooder->wait(0ms)) {
    auto mix = listener.receive_kind<proto::Audio>(20ms);
    const auto now = Clock::now();
    if (!mix) {
      continue;
    }
    report.longest_gap = std::max(report.longest_gap, now - last_mix);
    last_mix = now;
    ++report.mixes;
    report.without_source += holds_source(*mix) ? 0 : 1;
    const auto second = static_cast<size_t>((now - start) / 1s);
    report.per_second.resize(std::max(report.per_second.size(), second + 1));
    ++report.per_second[second];
  }
  const auto end = Clock::now();
  report.seconds = std::chrono::duration<double>(end - start).count();
  report.longest_gap = std::max(report.longest_gap, end - last_mix);
  // The last second was cut short by the flood's end.
  report.per_second.resize(static_cast<size_t>((end - start) / 1s));
  if (auto summary = flooder->wait_for_line(Stream::Out, "sent ", 2s)) {
    report.flooder = *summary;
  }
  while (Clock::now() - end < 1s) {
    auto mix = listener.receive_kind<proto::Audio>(20ms);
    if (mix && holds_source(*mix)) {
      report.heard_again = Clock::now() - end;
      break;
    }
  }
  return report;
}

// The frame tick keeps its schedule whatever comes in: a host sending faster
// than the server can take costs only the frames the system drops, which the
// jitter buffers conceal, and never the mix of everyone else.
TEST(ServerFlood, ListenersKeepOneMixPerPeriodAndHearTheSourceAgainAfterwards) {
  struct Case {
    const char* kind;
    int sockets;
  };
  const Case cases[] = {{"ping", 2}, {"garbage", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} flood from {} sockets", c.kind, c.sockets));
    RunningServer server;
    ASSERT_NE(server.port(), 0);
    UdpPeer listener;
    UdpPeer source;
    listener.send(server.port(), proto::Join{CodecKind::Pcm16, 120, 1, "listener"});
    ASSERT_TRUE(listener.receive_kind<proto::Welcome>(3s));
    source.send(server.port(), proto::Join{CodecKind::Pcm16, 120, 1, "source"});
    ASSERT_TRUE(source.receive_kind<proto::Welcome>(3s));
    SourceAndPings sending(source, listener, server.port());

    bool heard = false;
    for (auto until = Clock::now() + 3s; !heard && Clock::now() < until;) {
      auto mix = listener.receive_kind<proto::Audio>(100ms);
      heard = mix && holds_source(*mix);
    }
    ASSERT_TRUE(heard) << "the listener never heard the source";

    const auto report = listen_through_flood(listener, server.port(), c.sockets, 3, c.kind);
    std::printf("%s: %s\n", c.kind, report.text().c_str());
    ASSERT_GT(report.seconds, 2.5) << report.text();
    // 400 mixes per second, as without the flood; the share over the whole flood
    // rather than each second's count, since a busy machine may read a few late.
    EXPECT_GE(report.share(), 0.75) << report.text();
    EXPECT_LE(report.share(), 1.25) << report.text();
    // Not a stall made up for by a burst.
    EXPECT_LT(report.longest_gap, 250ms) << report.text();
    EXPECT_TRUE(report.heard_again && *report.heard_again <= 1s) << report.text();

    // The server is still up and answers.
    listener.send(server.port(), proto::Ping{42});
    EXPECT_TRUE(listener.receive_kind<proto::Pong>(2s));
  }
}

} // namespace
} // namespace quorvel::e2e
