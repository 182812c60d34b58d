// One host against the session state: tempo spam, join and leave flapping, a
// burst of joins filling a big session. What the others receive of the state is
// bounded, the log grows by a bounded amount and the mixes go on.
#include "quorvel/proto/packet.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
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

constexpr auto kPeriod = 2500us;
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

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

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

// What one player received over a stretch of time.
struct Tally {
  Clock::time_point start = Clock::now();
  Clock::time_point end = start;
  size_t mixes = 0;
  Clock::duration longest_gap{};
  size_t tempos = 0;
  std::optional<proto::TempoState> last_tempo;
  size_t rosters = 0;
  size_t roster_bytes = 0;
  std::optional<proto::Roster> last_roster;
  std::optional<Clock::time_point> last_roster_at;

  double span() const { return seconds(end - start); }
  double mix_share() const { return mixes / (span() / seconds(kPeriod)); }
  std::string text() const {
    return fmt::format("{:.2f} s: {} mixes ({:.0f}% of the periods, longest gap {} ms), {} "
                       "Tempos ({:.1f} a second), {} Rosters ({:.1f} a second, {:.0f} kB/s)",
                       span(),
                       mixes,
                       100 * mix_share(),
                       millis(longest_gap),
                       tempos,
                       tempos / span(),
                       rosters,
                       rosters / span(),
                       roster_bytes / span() / 1000);
  }
};

// Reads everything `peer` receives into `tally` until `done()` holds.
template <class Done>
void listen(UdpPeer& peer, Tally& tally, Done&& done) {
  auto last_mix = tally.start;
  while (!done()) {
    auto datagram = peer.receive_bytes(10ms);
    const auto now = Clock::now();
    if (!datagram) {
      continue;
    }
    auto packet = proto::Packet::decode(datagram->bytes);
    if (!packet) {
      continue;
    }
    if (packet->is<proto::Audio>()) {
      ++tally.mixes;
      tally.longest_gap = std::max(tally.longest_gap, now - last_mix);
      last_mix = now;
    } else if (const auto* tempo = packet->get_if<proto::Tempo>()) {
      ++tally.tempos;
      tally.last_tempo = tempo->state;
    } else if (auto* roster = packet->get_if<proto::Roster>()) {
      ++tally.rosters;
      tally.roster_bytes += datagram->bytes.size();
      tally.last_roster = std::move(*roster);
      tally.last_roster_at = now;
    }
  }
  tally.end = Clock::now();
  tally.longest_gap = std::max(tally.longest_gap, tally.end - last_mix);
}

void listen_for(UdpPeer& peer, Tally& tally, Clock::duration d) {
  const auto until = tally.start + d;
  listen(peer, tally, [&] { return Clock::now() >= until; });
}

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

std::unique_ptr<Process> start_flooder(uint16_t port, int sockets, int secs, const char* kind) {
  auto flooder =
      Process::spawn(QUORVEL_FLOODER_BIN,
                     {std::to_string(port), std::to_string(sockets), std::to_string(secs), kind});
  EXPECT_TRUE(flooder->wait_for_line(Stream::Out, "flooding", 10s))
      << "the flooder did not start: " << flooder->text(Stream::Err);
  return flooder;
}

// The listener's log growth once the last left-out count is written.
size_t log_growth(RunningServer& server, size_t before) {
  std::this_thread::sleep_for(1500ms);
  return server.output_bytes() - before;
}

// What a listener received while one host flooded the session with `kind`,
// and in the second after, when the flooder's last change (200 ms after the
// flood, ending with its line `last_line`) has come; and how much the server's
// log grew meanwhile.
struct FloodSeen {
  Tally during;
  Tally after;
  size_t log_growth = 0;
};

FloodSeen flood_and_listen(
    RunningServer& server, UdpPeer& listener, int secs, const char* kind, const char* last_line) {
  const size_t log_before = server.output_bytes();
  auto flooder = start_flooder(server.port(), 1, secs, kind);
  FloodSeen seen;
  seen.during = Tally{};
  listen(listener, seen.during, [&] { return flood_over(*flooder); });
  const auto summary = flooder->wait_for_line(Stream::Out, "sent ", 1s);
  seen.after = Tally{};
  listen_for(listener, seen.after, 1s);
  EXPECT_TRUE(flooder->wait_for_line(Stream::Out, last_line, 1s)) << flooder->text(Stream::Out);
  seen.log_growth = log_growth(server, log_before);
  std::printf("%s flood (%s): during %s; after %s; log grew by %zu bytes\n",
              kind,
              summary.value_or("?").c_str(),
              seen.during.text().c_str(),
              seen.after.text().c_str(),
              seen.log_growth);
  return seen;
}

TEST(ServerStateFlood, TempoSpamReachesAListenerAtMostOncePerPeriod) {
  RunningServer server;
  ASSERT_NE(server.port(), 0);
  UdpPeer listener;
  ASSERT_TRUE(join(listener, server.port(), "listener"));
  KeepAlive alive({&listener}, server.port());
  const auto [during, after, growth] =
      flood_and_listen(server, listener, 2, "tempo", "last tempo 150.25");

  ASSERT_GT(during.span(), 1.5) << during.text();
  // One a period at most, counted over the whole flood.
  EXPECT_LE(during.tempos, during.span() / seconds(kPeriod) + 10) << during.text();
  EXPECT_GT(during.tempos, 0u) << during.text();
  // After it stops, the last tempo sent, with the spammer as its author.
  ASSERT_TRUE(after.last_tempo) << after.text();
  EXPECT_EQ(after.last_tempo->bpm, 150.25);
  EXPECT_EQ(after.last_tempo->author, 2);
  EXPECT_LT(growth, kLogGrowthBound);
  EXPECT_TRUE(server.process().wait_for_line(Stream::Out, "more \"tempo change\" lines", 1s));
  // The listener kept its mixes.
  EXPECT_GE(during.mix_share(), 0.75) << during.text();
  EXPECT_LT(during.longest_gap, 250ms) << during.text();
}

TEST(ServerStateFlood, JoinLeaveFlappingBesidePlayersWithLongNamesKeepsRostersBounded) {
  RunningServer server;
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
  const auto [during, after, growth] = flood_and_listen(server, listener, 3, "flap", "left");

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
  EXPECT_GE(during.mix_share(), 0.75) << during.text();
  EXPECT_LT(during.longest_gap, 250ms) << during.text();
}

// A big session's joins: 249 PCM joins with 255-byte names come at once into
// a session of 250. The tick keeps its schedule and the server's memory stays
// proportional to the roster while they join and after they time out.
TEST(ServerStateFlood, TwoHundredFortyNineJoinsAtOnceKeepTheTickAndTheMemory) {
  RunningServer server({"--max-clients", "250"});
  ASSERT_NE(server.port(), 0);
  UdpPeer listener;
  ASSERT_TRUE(join(listener, server.port(), "listener"));
  KeepAlive alive({&listener}, server.port());
  Tally before;
  listen_for(listener, before, 500ms);

  // The joiners stay silent and time out after 5 s.
  auto flooder = start_flooder(server.port(), 249, 9, "join");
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
  if (!kSanitized) {
    for (const Tally* t : {&joins, &time_outs, &after}) {
      EXPECT_LT(t->longest_gap, 100ms) << t->text();
      EXPECT_GE(t->mix_share(), 0.75) << t->text();
    }
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 100'000'000u);
    EXPECT_LT(now, peak) << "what the burst took is given back";
  }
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
}

// Undecodable datagrams at the debug level: a few lines a second and a count.
TEST(ServerStateFlood, GarbageAtTheDebugLevelGrowsTheLogByABoundedAmount) {
  RunningServer server({}, {"NO_COLOR=1", "SPDLOG_LEVEL=debug"});
  ASSERT_NE(server.port(), 0);
  UdpPeer listener;
  ASSERT_TRUE(join(listener, server.port(), "listener"));
  KeepAlive alive({&listener}, server.port());
  const size_t log_before = server.output_bytes();
  auto flooder = start_flooder(server.port(), 2, 2, "garbage");
  Tally during;
  listen(listener, during, [&] { return flooder->wait(0ms).has_value(); });
  const size_t growth = log_growth(server, log_before);
  std::printf("garbage (%s): %s; log grew by %zu bytes\n",
              flooder->wait_for_line(Stream::Out, "sent ", 1s).value_or("?").c_str(),
              during.text().c_str(),
              growth);
  EXPECT_LT(growth, kLogGrowthBound);
  EXPECT_TRUE(server.process().wait_for_line(Stream::Out, "more \"bad packet\" lines", 1s));
  EXPECT_GE(during.mix_share(), 0.75) << during.text();
}

} // namespace
} // namespace quorvel::e2e
