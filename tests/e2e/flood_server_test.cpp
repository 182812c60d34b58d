#include "quorvel/proto/packet.hpp"
#include "support/flood.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/steady_source.hpp"
#include "support/tally.hpp"
#include "support/udp_peer.hpp"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proto::CodecKind;

// What the listener received while a flooder ran, and how soon it heard the
// source again after.
struct FloodReport {
  Tally during;
  std::optional<Clock::duration> heard_again; // from the flood's end to the source in a mix
  FloodCheck check;

  std::string text() const {
    return fmt::format(
        "during {}; source heard again after {}; {}",
        during.text(),
        heard_again
            ? fmt::format(
                  "{} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(*heard_again).count())
            : std::string("never"),
        check.text());
  }
};

// Floods the server with `sockets` sockets for `seconds` while `listener` counts
// its mixes; then waits up to a second for the source to be heard again.
FloodReport listen_through_flood(const FloodPlacement& placed,
                                 RunningServer& server,
                                 UdpPeer& listener,
                                 int sockets,
                                 int seconds,
                                 const std::string& kind) {
  FloodReport report;
  const auto flood_start = FloodCheck::start(server);
  auto flooder = start_flooder(placed, server.port(), sockets, seconds, kind);
  listen(listener, report.during, [&] { return flooder->wait(0ms).has_value(); });
  const auto end = report.during.end;
  report.check = FloodCheck::after(flood_start, server, placed, *flooder);
  while (Clock::now() - end < 1s) {
    auto mix = listener.receive_kind<proto::Audio>(20ms);
    if (mix && SteadySource::heard_in(*mix)) {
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
    // Pings cost the server a reply each: that flood is meant to be more than
    // it can read, so the source's frames are dropped with it. Garbage it reads
    // as fast as it comes, so the source's frames find room.
    bool source_heard;
  };
  const Case cases[] = {{"ping", 2, false}, {"garbage", 2, true}};
  std::vector<std::string> not_judged;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} flood from {} sockets", c.kind, c.sockets));
    const FloodPlacement placed;
    RunningServer server({}, {"NO_COLOR=1"}, placed.server_launcher());
    ASSERT_NE(server.port(), 0);
    UdpPeer listener;
    UdpPeer source;
    listener.send(server.port(), proto::Join{CodecKind::Pcm16, 120, 1, "listener"});
    ASSERT_TRUE(listener.receive_kind<proto::Welcome>(3s));
    source.send(server.port(), proto::Join{CodecKind::Pcm16, 120, 1, "source"});
    ASSERT_TRUE(source.receive_kind<proto::Welcome>(3s));
    SteadySource sending(source, {&listener}, server.port());

    bool heard = false;
    for (auto until = Clock::now() + 3s; !heard && Clock::now() < until;) {
      auto mix = listener.receive_kind<proto::Audio>(100ms);
      heard = mix && SteadySource::heard_in(*mix);
    }
    ASSERT_TRUE(heard) << "the listener never heard the source";

    const auto report = listen_through_flood(placed, server, listener, c.sockets, 3, c.kind);
    std::printf("%s flood: %s\n", c.kind, report.text().c_str());
    // The server is still up and answers.
    listener.send(server.port(), proto::Ping{42});
    EXPECT_TRUE(listener.receive_kind<proto::Pong>(2s));
    EXPECT_TRUE(report.heard_again && *report.heard_again <= 1s) << report.text();
    ASSERT_GT(report.during.span(), 2.5) << report.text();
    const auto left_out = expect_kept_through(
        report.during, report.check, c.source_heard, fmt::format("{} flood", c.kind));
    not_judged.insert(not_judged.end(), left_out.begin(), left_out.end());
  }
  skip_if_not_judged(not_judged);
}

} // namespace
} // namespace quorvel::e2e
