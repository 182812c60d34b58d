// One host against the session state: tempo spam, join and leave flapping, a
// burst of joins filling a big session. What the others receive of the state is
// bounded, the log grows by a bounded amount and the mixes go on.
#include "quorvel/proto/packet.hpp"
#include "support/flood.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/steady_source.hpp"
#include "support/tally.hpp"
#include "support/udp_peer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proto::CodecKind;

// A server built with a sanitizer keeps its freed memory (the sanitizer's
// allocator holds it) and mixes a session of 250 in more than a period; the
// time and memory targets below are those of an optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// A log that grows by more than this during one of the floods below does not
// hold its lines to a few a second: each kind writes 5 a second and one count.
constexpr size_t kLogGrowthBound = 32 * 1024;

// Pings from the peers every half second, so none of them times out.
class KeepAlive {
 public:
  KeepAlive(std::vector<UdpPeer*> peers, uint16_t port)
      : thread_([this, peers, port] {
        while (!stop_) {
          for (UdpPeer* peer : peers) {
            peer->send(port, proto::Ping{1});
          }
          for (int i = 0; i < 50 && !stop_; ++i) {
            std::this_thread::sleep_for(10ms);
          }
        }
      }) {}
  ~KeepAlive() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::optional<proto::Welcome> join(UdpPeer& peer, uint16_t port, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer.send(port, proto::Join{CodecKind::Pcm16, 120, 1, name});
    if (auto welcome = peer.receive_kind<proto::Welcome>(1s)) {
      return welcome;
    }
  }
  return std::nullopt;
}

// Whether the flooder has ended its flood (it then prints what it sent).
bool flood_over(Process& flooder) {
  return flooder.wait_for_line(Stream::Out, "sent ", 0ms).has_value() ||
         flooder.wait(0ms).has_value();
}

// The listener's log growth once the last left-out count is written.
size_t log_growth(RunningServer& server, size_t before) {
  std::this_thread::sleep_for(1500ms);
  return server.output_bytes() - before;
}

// What a listener received while one host flooded the session with `kind`
// from `sockets` sockets, and in the second after, when the flooder's last
// change (200 ms after the flood, ending with its line `last_line`, if any) has
// come; and how much the server's log grew meanwhile.
struct FloodSeen {
  Tally during;
  Tally after;
  size_t log_growth = 0;
  FloodCheck check;
};

FloodSeen flood_and_listen(const FloodPlacement& placed,
                           RunningServer& server,
                           UdpPeer& listener,
                           int sockets,
                           int secs,
                           const char* kind,
                           const char* last_line = nullptr) {
  const size_t log_before = server.output_bytes();
  const auto flood_start = FloodCheck::start(server);
  auto flooder = start_flooder(placed, server.port(), sockets, secs, kind);
  FloodSeen seen;
  seen.during = Tally{};
  listen(listener, seen.during, [&] { return flood_over(*flooder); });
  seen.check = FloodCheck::after(flood_start, server, placed, *flooder);
  seen.after = Tally{};
  listen_for(listener, seen.after, 1s);
  if (last_line != nullptr) {
    EXPECT_TRUE(flooder->wait_for_line(Stream::Out, last_line, 1s)) << flooder->text(Stream::Out);
  }
  seen.log_growth = log_growth(server, log_before);
  std::printf("%s flood: during %s; after %s; log grew by %zu bytes; %s\n",
              kind,
              seen.during.text().c_str(),
              seen.after.text().c_str(),
              seen.log_growth,
              seen.check.text().c_str());
  return seen;
}

TEST(ServerStateFlood, TempoSpamReachesAListenerAtMostOncePerPeriod) {
  const FloodPlacement placed;
  RunningServer server({}, {"NO_COLOR=1"}, placed.server_launcher());
  ASSERT_NE(server.port(), 0);
  UdpPeer listener;
  ASSERT_TRUE(join(listener, server.port(), "listener"));
  UdpPeer source;
  ASSERT_TRUE(join(source, server.port(), "source"));
  SteadySource sending(source, {&listener}, server.port());
  const auto [during, after, growth, check] =
      flood_and_listen(placed, server, listener, 1, 2, "tempo", "last tempo 150.25");

  ASSERT_GT(during.span(), 1.5) << during.text();
  // One a period at most, counted over the whole flood.
  EXPECT_LE(during.tempos, during.span() / Tally::kPeriodSeconds + 10) << during.text();
  EXPECT_GT(during.tempos, 0u) << during.text();
  // After it stops, the last tempo sent, with the spammer (the third to join)
  // as its author.
  ASSERT_TRUE(after.last_tempo) << after.text();
  EXPECT_EQ(after.last_tempo->bpm, 150.25);
  EXPECT_EQ(after.last_tempo->author, 3);
  EXPECT_LT(growth, kLogGrowthBound);
  EXPECT_TRUE(server.process().wait_for_line(Stream::Out, "more \"tempo change\" lines", 1s));
  // The listener kept its mixes, and the source in them.
  skip_if_not_judged(expect_kept_through(during, check, true, "tempo flood"));
}

TEST(ServerStateFlood, JoinLeaveFlappingBesidePlayersWithLongNamesKeepsRostersBounded) {
  const FloodPlacement placed;
  RunningServer server({}, {"NO_COLOR=1"}, placed.server_launcher());
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<UdpPeer>> players;
  std::vector<UdpPeer*> alive_list;
  proto::Roster expected;
  for (int i = 0; i < 12; ++i) {
    players.push_back(std::make_unique<UdpPeer>());
    const std::string name(250, static_cast<char>('a' + i));
    auto welcome = join(*players.back(), server.port(), name);
    ASSERT_TRUE(welcome) << i;
    expected.players.push_back({welcome->id, name});
    alive_list.push_back(players.back().get());
  }
  KeepAlive alive(alive_list, server.port());
  UdpPeer& listener = *players[0];
  // The flapper leaves for good at its end.
  const auto [during, after, growth, check] =
      flood_and_listen(placed, server, listener, 1, 3, "flap", "left");

  ASSERT_GT(during.span(), 2.5) << during.text();
  // At most 10 a second (the flood's first change comes at once, and a busy
  // machine may deliver one from before the window inside it).
  EXPECT_LE(during.rosters, 1.1 * 10 * during.span() + 1) << during.text();
  EXPECT_GE(during.rosters, 5 * during.span()) << "the changes are sent" << during.text();
  // The last roster is the session without the flapper, within 100 ms of its
  // leaving (give or take a loaded machine).
  ASSERT_TRUE(after.last_roster) << after.text();
  EXPECT_EQ(*after.last_roster, expected);
  EXPECT_LT(*after.last_roster_at - after.start, 600ms) << after.text();
  EXPECT_LT(growth, kLogGrowthBound);
  skip_if_not_judged(expect_kept_through(during, check, false, "flap flood"));
}

// A big session's joins: 249 PCM joins with 255-byte names come at once into
// a session of 250. The tick keeps its schedule and the server's memory stays
// proportional to the roster while they join and after they time out.
TEST(ServerStateFlood, TwoHundredFortyNineJoinsAtOnceKeepTheTickAndTheMemory) {
  const FloodPlacement placed;
  RunningServer server({"--max-clients", "250"}, {"NO_COLOR=1"}, placed.server_launcher());
  ASSERT_NE(server.port(), 0);
  UdpPeer listener;
  ASSERT_TRUE(join(listener, server.port(), "listener"));
  KeepAlive alive({&listener}, server.port());
  Tally before;
  listen_for(listener, before, 500ms);

  // The joiners stay silent and time out after 5 s.
  auto flooder = start_flooder(placed, server.port(), 249, 9, "join");
  Tally joins;
  listen(listener, joins, [&] {
    return (joins.last_roster && joins.last_roster->players.size() == 250) ||
           Clock::now() - joins.start > 4s;
  });
  // A joiner times out 5 s after its last Join; on a slow machine (or a
  // sanitizer's server) the last ones are admitted late, so wait for the roster
  // rather than for the flooder's end, within a bound.
  Tally time_outs;
  listen(listener, time_outs, [&] {
    return (time_outs.last_roster && time_outs.last_roster->players.size() == 1) ||
           Clock::now() - time_outs.start > 15s;
  });
  // The loop gives back what the burst took once a second.
  Tally after;
  listen_for(listener, after, 1500ms);
  const size_t peak = server.peak_memory_bytes();
  const size_t now = server.memory_bytes();
  std::printf("249 joins: before %s; joining %s; to the time-outs %s; after %s; peak memory "
              "%.1f MB, %.1f MB after the time-outs\n",
              before.text().c_str(),
              joins.text().c_str(),
              time_outs.text().c_str(),
              after.text().c_str(),
              peak / 1e6,
              now / 1e6);

  EXPECT_TRUE(flooder->wait_for_line(Stream::Out, "joined 249", 1s)) << flooder->text(Stream::Out);
  ASSERT_TRUE(joins.last_roster) << joins.text();
  EXPECT_EQ(joins.last_roster->players.size(), 250u) << "every join was taken";
  ASSERT_TRUE(time_outs.last_roster) << time_outs.text();
  EXPECT_EQ(time_outs.last_roster->players.size(), 1u) << "the joiners timed out";
  // Every join is logged or counted.
  ASSERT_TRUE(server.process().wait_for_line(Stream::Out, "more \"joined\" lines", 1s))
      << server.process().text(Stream::Out);
  size_t logged = 0;
  size_t counted = 0;
  for (const auto& line : server.process().lines(Stream::Out)) {
    logged += line.find("joined from=") != std::string::npos ? 1 : 0;
    const auto at = line.find("left out ");
    if (at != std::string::npos && line.find("more \"joined\" lines") != std::string::npos) {
      counted += std::stoul(line.substr(at + 9));
    }
  }
  EXPECT_EQ(logged + counted, 250u) << server.process().text(Stream::Out);

  if (kSanitized) {
    GTEST_SKIP() << "the tick and memory targets: a sanitizer's server mixes 250 players in more "
                    "than a period and keeps the memory it frees";
  }
  for (const Tally* t : {&joins, &time_outs, &after}) {
    EXPECT_LT(t->longest_gap, 100ms) << t->text();
    EXPECT_GE(t->mix_share(), 0.75) << t->text();
  }
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 100'000'000u);
  EXPECT_LT(now, peak) << "what the burst took is given back";
}

// Undecodable datagrams at the debug level: a few lines a second and a count.
TEST(ServerStateFlood, GarbageAtTheDebugLevelGrowsTheLogByABoundedAmount) {
  const FloodPlacement placed;
  RunningServer server({}, {"NO_COLOR=1", "SPDLOG_LEVEL=debug"}, placed.server_launcher());
  ASSERT_NE(server.port(), 0);
  UdpPeer listener;
  ASSERT_TRUE(join(listener, server.port(), "listener"));
  UdpPeer source;
  ASSERT_TRUE(join(source, server.port(), "source"));
  SteadySource sending(source, {&listener}, server.port());
  const auto [during, after, growth, check] =
      flood_and_listen(placed, server, listener, 2, 2, "garbage");

  EXPECT_LT(growth, kLogGrowthBound);
  EXPECT_TRUE(server.process().wait_for_line(Stream::Out, "more \"bad packet\" lines", 1s));
  skip_if_not_judged(expect_kept_through(during, check, true, "garbage flood"));
}

} // namespace
} // namespace quorvel::e2e
