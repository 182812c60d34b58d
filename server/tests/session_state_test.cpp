// How the tempo and the roster reach the players: coalesced whatever the
// hosts send, repaired every two seconds, each broadcast encoded once.
#include "quorvel/proto/frame_period.hpp"
#include "quorvel/server/server.hpp"
#include "server_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::server {
namespace {

using namespace quorvel::server::testing;
using proto::CodecKind;

constexpr uint64_t kPeriod = 2500;

std::string long_name(char c, size_t bytes = 250) {
  return std::string(bytes, c);
}

proto::Tempo tempo_msg(double bpm) {
  return proto::Tempo{proto::TempoState{bpm, 0.0, 0, 4.0, 0, 0}};
}

// What each player was sent of the state, and when.
struct Heard {
  std::vector<uint64_t> tempo_at;
  std::vector<proto::TempoState> tempos;
  std::vector<uint64_t> roster_at;
  std::vector<proto::Roster> rosters;
  uint64_t mix_bytes = 0;    // Audio datagrams with their IPv4 and UDP headers
  uint64_t roster_bytes = 0; // likewise for Rosters
};

// Records one tick's list; checks that each broadcast was encoded once and that
// nobody got two Tempos or two Rosters from one tick.
void record(const Outgoing& out, uint64_t now, std::unordered_map<Endpoint, Heard>& heard) {
  std::unordered_map<Endpoint, int> tempos, rosters;
  std::map<size_t, proto::Packet> broadcast;
  for (const Outgoing::Entry& entry : out) {
    if (entry.broadcast == Outgoing::kOwn) {
      if (const auto* audio = entry.packet.get_if<proto::Audio>()) {
        heard[entry.to].mix_bytes += 11 + audio->payload.size() + 28;
      }
      continue;
    }
    const auto bytes = out.broadcast_bytes(entry.broadcast);
    const auto packet = proto::Packet::decode(bytes);
    ASSERT_TRUE(packet.has_value());
    Heard& h = heard[entry.to];
    if (const auto* tempo = packet->get_if<proto::Tempo>()) {
      ++tempos[entry.to];
      h.tempo_at.push_back(now);
      h.tempos.push_back(tempo->state);
    } else if (const auto* roster = packet->get_if<proto::Roster>()) {
      ++rosters[entry.to];
      h.roster_at.push_back(now);
      h.rosters.push_back(*roster);
      h.roster_bytes += bytes.size() + 28;
    } else {
      ADD_FAILURE() << "broadcast of type " << int{packet->type()};
    }
    broadcast.emplace(entry.broadcast, *packet);
  }
  // At most one Tempo and one Roster broadcast per tick, whoever gets them.
  EXPECT_LE(out.broadcasts(), 2u);
  EXPECT_EQ(broadcast.size(), out.broadcasts());
  for (const auto& [to, n] : tempos) {
    EXPECT_EQ(n, 1) << to.text() << " got several Tempos in one tick";
  }
  for (const auto& [to, n] : rosters) {
    EXPECT_EQ(n, 1) << to.text() << " got several Rosters in one tick";
  }
}

TEST(ServerState, TempoSpamReachesEachPlayerAtMostOncePerPeriodAlwaysTheLatest) {
  struct Case {
    int changes_per_period;
  };
  const Case cases[] = {{1}, {3}, {200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes_per_period);
    QuietLog quiet;
    auto server = make_server(pcm_config());
    for (uint16_t port = 1; port <= 3; ++port) {
      server.handle(addr(port), join_msg(fmt::format("p{}", port)), 0);
    }
    std::unordered_map<Endpoint, Heard> heard;
    record(server.tick(0), 0, heard);
    heard.clear();

    double bpm = 60.0;
    uint64_t now = 0;
    for (int period = 1; period <= 400; ++period) {
      now = period * kPeriod;
      for (int k = 0; k < c.changes_per_period; ++k) {
        bpm += 0.01;
        // Applied at once: nothing is sent back, not even to the sender.
        EXPECT_TRUE(server.handle(addr(1), tempo_msg(bpm), now - kPeriod + k).empty());
      }
      const Outgoing out = server.tick(now);
      record(out, now, heard);
      // Everyone holds the latest tempo after every tick.
      for (const auto& [at, p] : server.players()) {
        ASSERT_FALSE(heard[at].tempos.empty());
        EXPECT_EQ(heard[at].tempos.back(), server.tempo()) << at.text() << " period " << period;
      }
    }
    EXPECT_EQ(server.tempo().version, 1u + 400u * c.changes_per_period);
    EXPECT_EQ(server.tempo().author, 1);
    for (const auto& [at, h] : heard) {
      SCOPED_TRACE(at.text());
      EXPECT_EQ(h.tempos.size(), 400u); // one a tick, whatever the sender sent
      for (size_t i = 1; i < h.tempo_at.size(); ++i) {
        EXPECT_GE(h.tempo_at[i] - h.tempo_at[i - 1], kPeriod);
      }
    }
  }
}

// Late ticks are caught up back to back; a change between two of them waits
// until half a period has passed since the last Tempo.
TEST(ServerState, TicksCaughtUpBackToBackSendOneTempo) {
  QuietLog quiet;
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(2), join_msg("b"), 0);
  server.tick(0);
  const uint64_t t = 10 * kPeriod;
  server.handle(addr(1), tempo_msg(100), t);
  EXPECT_EQ(of_kind<proto::Tempo>(server.tick(t)).size(), 2u);
  server.handle(addr(1), tempo_msg(101), t + 1);
  EXPECT_TRUE(of_kind<proto::Tempo>(server.tick(t + 2)).empty());
  EXPECT_TRUE(of_kind<proto::Tempo>(server.tick(t + kPeriod / 2 - 1)).empty());
  const auto tempos = of_kind<proto::Tempo>(server.tick(t + kPeriod / 2));
  ASSERT_EQ(tempos.size(), 2u);
  EXPECT_EQ(tempos[0].second.state.bpm, 101.0);
}

// One host joining and leaving as fast as it can beside players with long
// names: every Join and Leave is applied, but each player gets at most one
// Roster per 100 ms, always the session as it is, and holds the final one
// within 100 ms and a period of the last change.
TEST(ServerState, FlappingJoinsAndLeavesRosterEachPlayerAtMostTenTimesASecond) {
  QuietLog quiet;
  ServerConfig config = pcm_config();
  config.max_clients = 20;
  auto server = make_server(config);
  for (uint16_t port = 1; port <= 12; ++port) {
    server.handle(addr(port), join_msg(long_name(static_cast<char>('a' + port))), 0);
  }
  std::unordered_map<Endpoint, Heard> heard;
  record(server.tick(0), 0, heard);

  const Endpoint flapper = addr(99);
  uint64_t now = 0;
  uint64_t last_change = 0;
  uint16_t last_id = 0;
  for (int period = 1; period <= 1200; ++period) { // 3 s
    now = period * kPeriod;
    for (int k = 0; k < 20; ++k) {
      const Outgoing joined = server.handle(flapper, join_msg("flapper"), now - kPeriod + k);
      // The joiner's own answer at once, and only that: no roster per player.
      ASSERT_EQ(joined.size(), 2u);
      const auto* welcome = joined[0].packet.get_if<proto::Welcome>();
      ASSERT_NE(welcome, nullptr);
      EXPECT_GT(welcome->id, last_id); // a new player each time
      last_id = welcome->id;
      EXPECT_TRUE(joined[1].packet.is<proto::Tempo>());
      if (period == 1200 && k == 19) {
        break; // ends out of the session
      }
      EXPECT_TRUE(server.handle(flapper, proto::Leave{}, now - kPeriod + k).empty());
    }
    server.handle(flapper, proto::Leave{}, now - 1);
    last_change = now - 1;
    const Outgoing out = server.tick(now);
    record(out, now, heard);
    for (const auto& entry : out) {
      EXPECT_NE(entry.to, flapper) << "a player gone is sent nothing";
    }
  }
  EXPECT_EQ(server.players().size(), 12u);
  const proto::Packet final_roster = roster_packet(server);
  for (int period = 1201; period <= 1260; ++period) {
    now = period * kPeriod;
    record(server.tick(now), now, heard);
  }

  for (const auto& [at, h] : heard) {
    SCOPED_TRACE(at.text());
    // The first roster at the first tick, then a change at every tick: one
    // roster every 100 ms.
    ASSERT_GE(h.roster_at.size(), 30u);
    EXPECT_LE(h.roster_at.size(), 32u);
    for (size_t i = 1; i < h.roster_at.size(); ++i) {
      EXPECT_GE(h.roster_at[i] - h.roster_at[i - 1], Server::kRosterMinGapUs);
    }
    EXPECT_EQ(proto::Packet(h.rosters.back()), final_roster);
    EXPECT_LE(h.roster_at.back() - last_change, Server::kRosterMinGapUs + kPeriod);
  }
}

TEST(ServerState, AJoinerGetsItsFirstRosterAtTheNextTickWhileTheOthersWaitTheirTurn) {
  QuietLog quiet;
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("anna"), 0);
  std::unordered_map<Endpoint, Heard> heard;
  record(server.tick(0), 0, heard);
  ASSERT_EQ(heard[addr(1)].rosters.size(), 1u);

  const proto::Roster both{{{1, "anna"}, {2, "bob"}}};
  server.handle(addr(2), join_msg("bob"), 10'000);
  auto rosters = of_kind<proto::Roster>(server.tick(10'000));
  ASSERT_EQ(rosters.size(), 1u);
  EXPECT_EQ(rosters[0], std::make_pair(addr(2), both));

  // anna's turn comes 100 ms after her last roster.
  EXPECT_TRUE(of_kind<proto::Roster>(server.tick(99'999)).empty());
  rosters = of_kind<proto::Roster>(server.tick(100'000));
  ASSERT_EQ(rosters.size(), 1u);
  EXPECT_EQ(rosters[0], std::make_pair(addr(1), both));

  // A repeated join: the Welcome and Tempo at once, the roster again once bob's
  // 100 ms have passed (a client that lost its Welcome ignored the roster).
  auto again = sent(server.handle(addr(2), join_msg("bob"), 50'000 + 60'000));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0].second.is<proto::Welcome>());
  EXPECT_TRUE(again[1].second.is<proto::Tempo>());
  EXPECT_TRUE(of_kind<proto::Roster>(server.tick(109'999)).empty());
  rosters = of_kind<proto::Roster>(server.tick(110'000));
  ASSERT_EQ(rosters.size(), 1u);
  EXPECT_EQ(rosters[0], std::make_pair(addr(2), both));
}

TEST(ServerState, EachPlayerIsSentTheSameTempoAndRosterAgainEveryTwoSeconds) {
  QuietLog quiet;
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("anna"), 0);
  server.handle(addr(2), join_msg("bob"), 1'000'000);
  std::unordered_map<Endpoint, Heard> heard;
  for (uint64_t now = 1'000'000; now <= 7'500'000; now += kPeriod) {
    server.handle(addr(1), proto::Ping{}, now); // both stay
    server.handle(addr(2), proto::Ping{}, now);
    record(server.tick(now), now, heard);
  }
  // anna joined at 0 and was first ticked at 1 s: her tempo was 1 s old then.
  const std::vector<uint64_t> anna_tempo{2'000'000, 4'000'000, 6'000'000};
  const std::vector<uint64_t> anna_roster{1'000'000, 3'000'000, 5'000'000, 7'000'000};
  const std::vector<uint64_t> bob_tempo{3'000'000, 5'000'000, 7'000'000};
  EXPECT_EQ(heard[addr(1)].tempo_at, anna_tempo);
  EXPECT_EQ(heard[addr(1)].roster_at, anna_roster);
  EXPECT_EQ(heard[addr(2)].tempo_at, bob_tempo);
  EXPECT_EQ(heard[addr(2)].roster_at, anna_roster);
  for (const auto& [at, h] : heard) {
    for (const auto& tempo : h.tempos) {
      EXPECT_EQ(tempo, server.tempo()); // the same version every time
    }
    for (const auto& roster : h.rosters) {
      EXPECT_EQ(proto::Packet(roster), roster_packet(server));
    }
  }
}

// With few, small mixes (10 ms Opus frames at 6 kbit/s) a roster of long names
// every 2 s would be a large share of a player's downlink: it is refreshed
// only once the mixes sent since the last one are ten times its size.
TEST(ServerState, ALargeRosterIsRefreshedWithinATenthOfThePlayersMixTraffic) {
  QuietLog quiet;
  ServerConfig config = pcm_config(480);
  config.bitrate = 6000;
  auto server = make_server(config);
  for (uint16_t port = 1; port <= 8; ++port) {
    server.handle(
        addr(port), join_msg(long_name(static_cast<char>('a' + port), 255), 1, CodecKind::Opus), 0);
  }
  const uint64_t period = proto::frame_period_us(480);
  const size_t roster_bytes = roster_packet(server).encode().size();
  std::unordered_map<Endpoint, Heard> heard;
  for (uint64_t now = 0; now <= 20'000'000; now += period) {
    for (uint16_t port = 1; port <= 8; ++port) {
      server.handle(addr(port), proto::Ping{}, now);
    }
    record(server.tick(now), now, heard);
  }
  const Heard& h = heard[addr(1)];
  SCOPED_TRACE(fmt::format("{} mix bytes, rosters of {} bytes at {} us",
                           h.mix_bytes,
                           roster_bytes,
                           fmt::join(h.roster_at, " ")));
  // Refreshed, but less often than a small roster.
  ASSERT_GE(h.roster_at.size(), 3u);
  for (size_t i = 1; i < h.roster_at.size(); ++i) {
    EXPECT_GT(h.roster_at[i] - h.roster_at[i - 1], Server::kRepairUs + period) << "refresh " << i;
  }
  // Every refresh after the first costs at most a tenth of the mixes.
  EXPECT_LE((h.roster_at.size() - 1) * (roster_bytes + 28), h.mix_bytes / 10);
  // The tempo still comes every 2 s.
  EXPECT_EQ(h.tempo_at.size(), 10u);
}

// Joins cost the joiner's answer only, and a tick's roster is one datagram
// however many players get it: what the lists hold grows with the roster, not
// with its square.
TEST(ServerState, ABurstOfJoinsHoldsOneRosterNotOnePerPlayer) {
  QuietLog quiet;
  ServerConfig config = pcm_config();
  config.max_clients = 250;
  auto server = make_server(config);
  for (uint16_t port = 1; port <= 249; ++port) {
    const Outgoing out = server.handle(addr(port), join_msg(long_name('x', 255)), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.broadcasts(), 0u);
  }
  const Outgoing out = server.tick(0);
  ASSERT_EQ(out.broadcasts(), 1u);
  EXPECT_EQ(out.broadcast_bytes(0).size(), 5 + 249 * (3 + 255));
  EXPECT_EQ(of_kind<proto::Roster>(out).size(), 249u);
  EXPECT_EQ(of_kind<proto::Audio>(out).size(), 249u);
}

} // namespace
} // namespace quorvel::server
