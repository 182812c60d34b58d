/*
 * Tests the tick, which plays one frame from each player's uplink buffer, mixes for every listener
 * all the other streams with that listener's gain and pan, and sends the mix in the listener's
 * codec under the listener's own sequence number. Other cases cover concealment of missing or
 * corrupt frames, time-outs and the roster that follows them, ticks that allocate nothing once
 * warm, and a list kept across ticks that matches a fresh one. The last case sweeps setups to
 * bound every mix datagram. The helpers pick out one listener's Audio and compare decoded samples
 * within a PCM tolerance.
 */
#include "quorvel/server/server.hpp"
#include "quorvel/testing/allocation_counter.hpp"
#include "server_fixture.hpp"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::server {
namespace {

using namespace quorvel::server::testing;
using proto::CodecKind;

// One 16-bit step is 1/32768, about 3.05e-5, so two quantisations stay near 6.1e-5 and 2e-4 leaves
// room.
constexpr float kPcmTolerance = 2e-4f; // two 16-bit quantisations

// The Audio a listener got in one tick's list (fails when there is not exactly one).
proto::Audio audio_for(const Outgoing& out, const Endpoint& listener) {
  // Collects every match rather than the first, so a duplicate Audio for one listener is caught.
  std::vector<proto::Audio> found;
  for (const auto& [to, audio] : of_kind<proto::Audio>(out)) {
    if (to == listener) {
      found.push_back(audio);
    }
  }
  EXPECT_EQ(found.size(), 1u) << "audio datagrams for " << listener.text();
  // Returns an empty Audio when none was found, so the caller goes on and the failure above is
  // what gets reported.
  return found.empty() ? proto::Audio{} : found.front();
}

void expect_all_pairs(const std::vector<float>& samples, float left, float right) {
  // Interleaved left, right: 120 pairs, one frame of the PCM config.
  ASSERT_EQ(samples.size(), 240u);
  for (size_t i = 0; i < 120; ++i) {
    ASSERT_NEAR(samples[2 * i], left, kPcmTolerance) << "pair " << i;
    ASSERT_NEAR(samples[2 * i + 1], right, kPcmTolerance) << "pair " << i;
  }
}

void expect_all(const std::vector<float>& samples, size_t n, float value) {
  ASSERT_EQ(samples.size(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_NEAR(samples[i], value, kPcmTolerance) << "sample " << i;
  }
}

TEST(ServerTick, WithNoPlayersSendsNothing) {
  auto server = make_server(pcm_config());
  EXPECT_TRUE(server.tick(0).empty());
  // Joining and leaving again leaves no players, so the next tick sends neither audio nor a
  // roster.
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(1), proto::Leave{}, 0);
  EXPECT_TRUE(server.tick(1).empty());
}

TEST(ServerTick, APlayerAloneGetsSilenceEveryTickWithConsecutiveSequenceNumbers) {
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a", 2), 0);
  for (uint32_t seq = 0; seq < 4; ++seq) {
    // The player's own loud stream is buffered before each tick, yet it is never mixed back to it.
    server.handle(addr(1), pcm_audio(seq, stereo_pairs(0.5f, 0.5f)), seq);
    auto out = server.tick(seq);
    auto audio = audio_for(out, addr(1));
    EXPECT_EQ(audio.peer, 0);
    EXPECT_EQ(audio.seq, seq);
    EXPECT_EQ(audio.codec, CodecKind::Pcm16);
    expect_all_pairs(pcm_samples(audio), 0.0f, 0.0f); // never its own stream
  }
}

// Worked numbers: pan 0.5 with gain 2 scales left by 0.5 and right by 1, so 0.25 becomes 0.25 and
// 0.5. Pan -1 silences the right. A mono source is added to both channels. Sums past the linear
// range are compressed, so 1.2 becomes 0.979333 and 1.0 becomes 0.928478. A mono listener gets the
// mean of the two channels: 0.2 and -0.4 give -0.1.
TEST(ServerTick, MixesEachListenerWithItsOwnGainAndPan) {
  struct Source {
    uint8_t channels;
    float left;
    float right; // stereo only
    float gain = 1.0f;
    float pan = 0.0f;
  };
  struct Case {
    const char* name;
    uint8_t listener_channels;
    std::vector<Source> sources;
    float left; // the mono value for a mono listener
    float right;
  };
  const Case cases[] = {
      {"alone", 2, {}, 0.0f, 0.0f},
      {"unity", 2, {{1, 0.25f, 0}}, 0.25f, 0.25f},
      {"pan right lowers left", 2, {{1, 0.25f, 0, 2.0f, 0.5f}}, 0.25f, 0.5f},
      {"pan hard left", 2, {{1, 0.25f, 0, 1.0f, -1.0f}}, 0.25f, 0.0f},
      {"muted", 2, {{1, 0.25f, 0, 0.0f, 0.3f}, {1, 0.125f, 0}}, 0.125f, 0.125f},
      {"stereo source", 2, {{2, 0.2f, -0.4f}}, 0.2f, -0.4f},
      {"two loud sources soft-clip", 2, {{1, 0.6f, 0}, {1, 0.6f, 0}}, 0.979333f, 0.979333f},
      {"negative clip", 2, {{2, -0.6f, 0.3f}, {1, -0.6f, 0}}, -0.979333f, -0.3f},
      {"gain 4", 2, {{1, 0.25f, 0, 4.0f, 0.0f}}, 0.928478f, 0.928478f},
      {"cancel", 2, {{1, 0.6f, 0}, {1, -0.6f, 0}}, 0.0f, 0.0f},
      {"mono listener of stereo", 1, {{2, 0.2f, -0.4f}}, -0.1f, 0},
      {"mono listener of a panned mix", 1, {{1, 0.25f, 0, 1.0f, 1.0f}, {1, 0.125f, 0}}, 0.25f, 0},
      {"mono listener of two stereo", 1, {{2, 0.5f, 0.1f}, {2, 0.1f, 0.1f}}, 0.4f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = make_server(pcm_config());
    const Endpoint listener = addr(100);
    server.handle(listener, join_msg("listener", c.listener_channels), 0);
    for (size_t i = 0; i < c.sources.size(); ++i) {
      const auto& s = c.sources[i];
      const Endpoint at = addr(static_cast<uint16_t>(200 + i));
      server.handle(at, join_msg("source", s.channels), 0);
      const uint16_t id = server.player(at)->id;
      // A case without gain or pan sends the defaults 1 and 0, so every source gets an explicit
      // setting.
      server.handle(listener, proto::SetMix{id, s.gain, s.pan}, 0);
      server.handle(
          at,
          pcm_audio(0, s.channels == 2 ? stereo_pairs(s.left, s.right) : constant(120, s.left)),
          0);
    }
    // The listener's own stream is loud and must not be heard.
    server.handle(listener, pcm_audio(0, constant(size_t{c.listener_channels} * 120, 0.9f)), 0);

    // Every player, sources included, is a listener and gets its own Audio: sources plus one.
    auto out = server.tick(1);
    EXPECT_EQ(of_kind<proto::Audio>(out).size(), c.sources.size() + 1);
    auto samples = pcm_samples(audio_for(out, listener));
    if (c.listener_channels == 2) {
      expect_all_pairs(samples, c.left, c.right);
    } else {
      expect_all(samples, 120, c.left);
    }
  }
}

TEST(ServerTick, AJoiningPlayerIsSilentUntilItsBufferReachesTheTarget) {
  ServerConfig config = pcm_config();
  config.jitter = 3;
  auto server = make_server(config);
  server.handle(addr(1), join_msg("listener"), 0);
  server.handle(addr(2), join_msg("source"), 0);
  // With a target of three frames, the first two ticks play silence; the third frame fills the
  // buffer and from then on its frames are heard.
  const float heard[] = {0.0f, 0.0f, 0.25f, 0.25f};
  for (uint32_t seq = 0; seq < 4; ++seq) {
    SCOPED_TRACE(seq);
    server.handle(addr(2), pcm_audio(seq, constant(120, 0.25f)), 0);
    expect_all(pcm_samples(audio_for(server.tick(0), addr(1))), 120, heard[seq]);
  }
}

TEST(ServerTick, AMissingFrameIsConcealedAndTheStreamGoesOn) {
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("listener"), 0);
  server.handle(addr(2), join_msg("source"), 0);
  server.handle(addr(2), pcm_audio(0, constant(120, 0.5f)), 0);
  expect_all(pcm_samples(audio_for(server.tick(0), addr(1))), 120, 0.5f);
  // At the next tick seq 1 is due and absent, so the previous frame is replayed at half level
  // while seq 2 waits its turn.
  server.handle(addr(2), pcm_audio(2, constant(120, 0.25f)), 0);           // seq 1 never comes
  expect_all(pcm_samples(audio_for(server.tick(0), addr(1))), 120, 0.25f); // 0.5 faded by half
  expect_all(pcm_samples(audio_for(server.tick(0), addr(1))), 120, 0.25f); // seq 2 itself
  // Only the frame that never came counts as lost; seq 2 played in order.
  EXPECT_EQ(server.player(addr(2))->jitter.lost(), 1u);
}

TEST(ServerTick, ACorruptOpusFrameIsConcealedAndOtherStreamsAreUntouched) {
  LogCapture logs;
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("listener"), 0);
  server.handle(addr(2), join_msg("broken", 1, CodecKind::Opus), 0);
  server.handle(addr(3), join_msg("good"), 0);
  // The id is needed to check that the logged error names the player whose frame failed.
  const uint16_t broken_id = server.player(addr(2))->id;

  // Code 3 with a frame count of 0: no valid Opus packet.
  server.handle(addr(2), proto::Audio{0, 0, CodecKind::Opus, {0x03, 0x00}}, 0);
  server.handle(addr(3), pcm_audio(0, constant(120, 0.25f)), 0);
  auto out = server.tick(0);
  // The broken player still gets its own mix: a decode failure does not remove anyone from the
  // tick.
  EXPECT_EQ(of_kind<proto::Audio>(out).size(), 3u);
  auto samples = pcm_samples(audio_for(out, addr(1)));
  // The looser tolerance allows for whatever concealment adds from the broken stream; the listener
  // should hear the good source alone.
  for (float s : samples) {
    ASSERT_NEAR(s, 0.25f, 1e-3f);
  }
  auto errors = logs.find("decode error: opus: opus_decode_float: ");
  ASSERT_EQ(errors.size(), 1u);
  // Logged at Debug, once per failed frame, with the sender's id.
  EXPECT_EQ(errors[0].level, log::Debug);
  EXPECT_NE(errors[0].text.find(fmt::format(" id={}", broken_id)), std::string::npos);
}

TEST(ServerTick, DropsPlayersSilentForLongerThanTheTimeout) {
  struct Case {
    uint64_t last_seen;
    uint64_t now;
    bool dropped;
  };
  // The time-out is exactly 5 s: 5 s of silence stays, one microsecond more drops. A last-seen
  // time later than now would underflow, so it counts as no silence.
  const Case cases[] = {
      {0, 5'000'000, false},
      {0, 5'000'001, true},
      {1'000'000, 6'000'000, false},
      {1'000'000, 6'000'001, true},
      {9'000'000, 1'000, false}, // seen "after" now: silence counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("last seen {} now {}", c.last_seen, c.now));
    LogCapture logs;
    auto server = make_server(pcm_config());
    server.handle(addr(1), join_msg("stays"), c.now);
    server.handle(addr(2), join_msg("quiet"), c.last_seen);
    // Each player sets a mix entry for the other, so the drop can be checked to clear both the
    // dropped player's row and the entry naming it in the other's row.
    server.handle(addr(1), proto::SetMix{2, 0.5f, 0.0f}, c.now);
    server.handle(addr(2), proto::SetMix{1, 0.5f, 0.0f}, c.last_seen);

    // This one tick both sends the mixes and drops the silent player.
    auto out = sent(server.tick(c.now));
    EXPECT_EQ(server.player(addr(2)) == nullptr, c.dropped);
    if (!c.dropped) {
      EXPECT_EQ(of_kind<proto::Audio>(server.tick(c.now)).size(), 2u);
      EXPECT_TRUE(logs.find("timed out").empty());
      continue;
    }
    // The mix of the one who stays, then its roster without the other.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, addr(1));
    EXPECT_TRUE(out[0].second.is<proto::Audio>());
    EXPECT_EQ(out[1], std::make_pair(addr(1), proto::Packet(proto::Roster{{{1, "stays"}}})));
    EXPECT_FALSE(server.mix_settings().has_row(2));
    EXPECT_FALSE(server.mix_settings().has_entry(1, 2));
    auto logged = logs.find("timed out");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Info);
    EXPECT_EQ(logged[0].text, "timed out addr=127.0.0.1:2 id=2");
    // Later datagrams of the dropped player are a stranger's.
    EXPECT_TRUE(server.handle(addr(2), proto::Leave{}, c.now).empty());
    // Only the remaining player's mix: the roster was just sent and is not repeated.
    EXPECT_EQ(server.tick(c.now).size(), 1u);
  }
}

TEST(ServerTick, SeveralTimeOutsInOneTickSendOneRoster) {
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(2), join_msg("b"), 0);
  server.handle(addr(3), join_msg("c"), 5'000'000);
  server.handle(addr(4), join_msg("d"), 5'000'000);
  // Records the last roster at 5 s, so the next one waits the minimum gap.
  server.tick(5'000'000);
  // One microsecond past both the 5 s time-out of a and b and the roster gap, so both drops land
  // in one tick and one roster follows.
  const uint64_t later = 5'000'001 + Server::kRosterMinGapUs;
  server.handle(addr(3), proto::Ping{}, later);
  server.handle(addr(4), proto::Ping{}, later);
  auto out = server.tick(later);
  auto rosters = of_kind<proto::Roster>(out);
  ASSERT_EQ(rosters.size(), 2u); // one per remaining player
  for (const auto& [to, roster] : rosters) {
    EXPECT_TRUE(to == addr(3) || to == addr(4));
    EXPECT_EQ(roster, (proto::Roster{{{3, "c"}, {4, "d"}}}));
  }
  // The same roster bytes go to both remaining players.
  EXPECT_EQ(out.broadcasts(), 1u); // encoded once for both
  EXPECT_EQ(of_kind<proto::Audio>(out).size(), 2u);
  // Mixes come first in the list, then the state broadcasts.
  EXPECT_TRUE(out[0].packet.is<proto::Audio>());
  EXPECT_TRUE(out[1].packet.is<proto::Audio>());

  // When the last players go, nothing at all is sent.
  EXPECT_TRUE(server.tick(11'000'001).empty());
  EXPECT_TRUE(server.players().empty());
}

TEST(ServerTick, EachListenerHasItsOwnGapFreeSequenceThatWraps) {
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(2), join_msg("b", 2, CodecKind::Opus), 0);
  server.tick(0);
  server.tick(0);
  // c joins after two ticks, so its sequence starts from 0 while b's is already at 2.
  server.handle(addr(3), join_msg("c"), 0); // starts from 0 later
  // Forces the wrap: a's numbers run max, 0, 1 without a gap.
  server.player(addr(1))->out_seq = std::numeric_limits<uint32_t>::max();

  const uint32_t expected_a[] = {std::numeric_limits<uint32_t>::max(), 0, 1};
  for (uint32_t i = 0; i < 3; ++i) {
    auto out = server.tick(0);
    EXPECT_EQ(audio_for(out, addr(1)).seq, expected_a[i]);
    EXPECT_EQ(audio_for(out, addr(2)).seq, 2 + i);
    EXPECT_EQ(audio_for(out, addr(2)).codec, CodecKind::Opus);
    EXPECT_EQ(audio_for(out, addr(3)).seq, i);
  }
}

// Repairs included: every 2 s each player is sent the tempo and roster again,
// from storage the list keeps.
TEST(ServerTick, ASteadyTickAllocatesNothing) {
  QuietLog quiet;
  auto server = make_server(pcm_config());
  struct Sender {
    uint16_t port;
    uint8_t channels;
    CodecKind codec;
  };
  const Sender senders[] = {{1, 1, CodecKind::Pcm16},
                            {2, 2, CodecKind::Pcm16},
                            {3, 1, CodecKind::Opus},
                            {4, 2, CodecKind::Opus}};
  std::vector<std::vector<uint8_t>> payloads;
  for (const auto& s : senders) {
    server.handle(addr(s.port), join_msg("p", s.channels, s.codec), 0);
    // Real encoded payloads are needed so the server's decoders and encoders do their full work on
    // every tick.
    auto encoder = proto::Encoder::create(s.codec, 64000, s.channels);
    ASSERT_TRUE(encoder.has_value());
    payloads.push_back(*encoder->encode(constant(size_t{s.channels} * 120, 0.3f)));
  }
  Outgoing out; // kept between ticks, as the server program keeps it
  size_t repairs = 0;
  constexpr uint32_t kTicks = 2000; // 5 s: repairs at 2 and 4 s
  for (uint32_t seq = 0; seq < kTicks; ++seq) {
    SCOPED_TRACE(seq);
    // 2500 us a tick, so 2000 ticks span 5 s and the 2 s repairs fall at ticks 800 and 1600.
    const uint64_t now = uint64_t{seq} * 2500;
    for (size_t i = 0; i < std::size(senders); ++i) {
      server.handle(
          addr(senders[i].port), proto::Audio{0, seq, senders[i].codec, payloads[i]}, now);
    }
    // The first ticks size the buffers, the list's entries and the codec
    // states, and the first repair the list's room for it.
    test::AllocationCounter count(seq >= 5);
    server.tick(now, out);
    const size_t allocations = count.allocations();
    const size_t frees = count.frees();
    count.stop();
    // Seq 0's broadcasts are the first tempo and roster, not a repair, so they do not count.
    const bool repair = seq > 0 && out.broadcasts() > 0;
    repairs += repair ? 1 : 0;
    // Only the first repair may allocate, to make room in the list for broadcasts; every later
    // tick, including the second repair, must allocate and free nothing.
    if (seq >= 5 && !(repair && repairs == 1)) {
      ASSERT_EQ(allocations, 0u);
      ASSERT_EQ(frees, 0u);
    }
    ASSERT_EQ(of_kind<proto::Audio>(out).size(), std::size(senders));
    for (const auto& s : senders) {
      const auto audio = audio_for(out, addr(s.port));
      EXPECT_EQ(audio.seq, seq);
      EXPECT_EQ(audio.codec, s.codec);
      EXPECT_FALSE(audio.payload.empty());
    }
  }
  // One repair at 2 s and one at 4 s.
  EXPECT_EQ(repairs, 2u);
}

// A kept list gives, tick by tick, the very datagrams a new list would, while
// players come and go, time out and fail to encode: no entry keeps a payload,
// an address or a kind of an earlier tick.
TEST(ServerTick, AKeptListFollowsJoinsLeavesTimeOutsAndFailedEncodes) {
  // Captured so the failed Opus encodes can be checked in the log at the end.
  LogCapture logs;
  const Endpoint a = addr(1), b = addr(2), c = addr(3), d = addr(4), e = addr(5), f = addr(6);
  struct Step {
    const char* what;
    std::function<void(Server&, uint64_t now)> change;
    uint64_t now;
    std::optional<Endpoint> silent; // sends no frame before this tick
  };
  // A mono mix of 120 samples is 60 per channel for a stereo encoder: no Opus frame.
  const auto break_encoder = [](Server& server, const Endpoint& at) {
    // Swaps in a stereo Opus encoder while the player stays mono: a 120-sample mix gives it 60 per
    // channel, which Opus rejects, so this player's encode fails on every tick.
    server.player(at)->encoder = *proto::Encoder::create(CodecKind::Opus, 64000, 2);
  };
  const auto steady = [](Server&, uint64_t) {};
  // Every player last sent at 0, so at 6 s whoever stays silent in that step has passed the 5 s
  // time-out while the senders are refreshed.
  const uint64_t later = 6'000'000; // past the time-out of a player silent since 0
  const Step steps[] = {
      {"three players",
       [&](Server& s, uint64_t now) {
         s.handle(a, join_msg("a", 1, CodecKind::Pcm16), now);
         s.handle(b, join_msg("b", 2, CodecKind::Opus), now);
         s.handle(c, join_msg("c", 2, CodecKind::Pcm16), now);
       },
       0,
       {}},
      {"steady", steady, 0, {}},
      {"a fourth joins",
       [&](Server& s, uint64_t now) { s.handle(d, join_msg("d", 1, CodecKind::Opus), now); },
       0,
       {}},
      {"steady with four", steady, 0, {}},
      {"one leaves", [&](Server& s, uint64_t now) { s.handle(b, proto::Leave{}, now); }, 0, {}},
      {"an encode fails", [&](Server& s, uint64_t) { break_encoder(s, a); }, 0, {}},
      {"it fails again", steady, 0, {}},
      {"a time-out puts rosters first", steady, later, c},
      {"a join after the rosters",
       [&](Server& s, uint64_t now) { s.handle(e, join_msg("e", 2, CodecKind::Opus), now); },
       later,
       {}},
      {"two leave",
       [&](Server& s, uint64_t now) {
         s.handle(a, proto::Leave{}, now);
         s.handle(d, proto::Leave{}, now);
       },
       later,
       {}},
      {"the last leaves",
       [&](Server& s, uint64_t now) { s.handle(e, proto::Leave{}, now); },
       later,
       {}},
      {"a join into the emptied list",
       [&](Server& s, uint64_t now) { s.handle(f, join_msg("f", 2, CodecKind::Pcm16), now); },
       later,
       {}},
  };

  auto kept_server = make_server(pcm_config());
  auto fresh_server = make_server(pcm_config());
  Outgoing kept;
  std::unordered_set<Endpoint> failing;
  uint32_t frame_seq = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Both servers get the same changes and frames, so their lists can only differ through the
    // reused list.
    for (Server* s : {&kept_server, &fresh_server}) {
      step.change(*s, step.now);
      for (const auto& [at, p] : s->players()) {
        // The optional compares unequal to every address when empty, so then every player sends.
        if (at != step.silent) {
          // A level of 0.1 times the id makes each stream distinct, so a payload left over from
          // another player would change the mix.
          const auto frame = constant(size_t{p.channels} * 120, 0.1f * p.id);
          s->handle(at, pcm_audio(frame_seq, frame), step.now);
        }
      }
    }
    ++frame_seq;
    std::unordered_map<Endpoint, uint32_t> seq_before;
    for (const auto& [at, p] : kept_server.players()) {
      seq_before[at] = p.out_seq;
      // An encoder whose channels differ from the player's marks the broken one; once marked, a
      // player stays in the set.
      if (p.encoder.channels() != p.channels) {
        failing.insert(at);
      }
    }

    // The kept list is refilled in place, while the fresh server builds a new list each tick.
    kept_server.tick(step.now, kept);
    const Outgoing fresh = fresh_server.tick(step.now);
    EXPECT_EQ(kept, fresh);

    // One Audio per listener in the players' order, each to its own address
    // with its own next number, then the state broadcasts.
    size_t i = 0;
    for (const auto& [at, p] : kept_server.players()) {
      if (failing.count(at) != 0) {
        // A failed encode sends no Audio and does not use up a sequence number.
        EXPECT_EQ(p.out_seq, seq_before[at]) << at.text() << " failed and keeps its number";
        continue;
      }
      ASSERT_LT(i, kept.size()) << "no entry for " << at.text();
      EXPECT_EQ(kept[i].to, at) << "entry " << i;
      ASSERT_EQ(kept[i].broadcast, Outgoing::kOwn) << "entry " << i;
      const auto* audio = kept[i].packet.get_if<proto::Audio>();
      ASSERT_NE(audio, nullptr) << "entry " << i;
      EXPECT_EQ(audio->seq, seq_before[at]);
      EXPECT_EQ(audio->codec, p.codec);
      EXPECT_EQ(p.out_seq, seq_before[at] + 1);
      ++i;
    }
    // Whatever follows the mixes must be broadcasts; an Audio left there from an earlier, larger
    // tick would fail here.
    for (; i < kept.size(); ++i) {
      EXPECT_NE(kept[i].broadcast, Outgoing::kOwn) << "entry " << i;
    }
    if (step.silent) {
      // The time-out of c brings a roster to each player still in the session.
      EXPECT_EQ(of_kind<proto::Roster>(kept).size(), kept_server.players().size());
    }
  }
  EXPECT_FALSE(logs.find("encode error: opus: opus_encode_float: invalid argument").empty());
}

// The largest Audio datagrams the format allows: header, peer, seq and codec,
// then the payload.
constexpr size_t kMaxPcmAudioBytes = 11 + 2 * proto::MAX_PCM_SAMPLES;
constexpr size_t kMaxOpusAudioBytes = 11 + proto::MAX_OPUS_PAYLOAD;

TEST(ServerTick, NoMixDatagramExceedsTheFormatsLimitWhateverTheSetup) {
  QuietLog quiet;
  // Zero, negative and the largest int32 bitrates are included alongside a normal one.
  const int32_t bitrates[] = {128000, 0, -1000, -1, std::numeric_limits<int32_t>::max()};
  for (uint16_t frame : {uint16_t{120}, uint16_t{240}, uint16_t{480}}) {
    for (int32_t bitrate : bitrates) {
      for (CodecKind asked : {CodecKind::Pcm16, CodecKind::Opus}) {
        for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
          SCOPED_TRACE(fmt::format("frame {} bitrate {} {} channels {}",
                                   frame,
                                   bitrate,
                                   proto::codec_name(asked),
                                   channels));
          ServerConfig config = pcm_config(frame);
          config.bitrate = bitrate;
          auto server = make_server(config);
          // The listener asks for the codec under test; the server may adjust the setup, but the
          // mix it sends must still fit.
          server.handle(addr(1), proto::Join{asked, frame, channels, "listener"}, 0);
          // A loud stereo source, so every payload is as large as it gets.
          server.handle(addr(2), proto::Join{CodecKind::Pcm16, frame, 2, "source"}, 0);
          // The noise is sized from the channels the server recorded for the source, not the ones
          // it asked for.
          const uint8_t source_channels = server.player(addr(2))->channels;
          size_t audio = 0;
          for (uint32_t seq = 0; seq < 4; ++seq) {
            std::vector<float> noise(size_t{source_channels} * frame);
            for (size_t i = 0; i < noise.size(); ++i) {
              // A pseudo-random pattern of ±0.9 that changes with seq, loud and irregular so
              // encoders produce their largest payloads.
              noise[i] = (i * 7919 + seq * 104729) % 3 == 0 ? 0.9f : -0.9f;
            }
            server.handle(
                addr(2), proto::Audio{0, seq, CodecKind::Pcm16, proto::f32_to_pcm16(noise)}, 0);
            for (const auto& [to, packet] : sent(server.tick(0))) {
              const auto* a = packet.get_if<proto::Audio>();
              if (a == nullptr) {
                continue;
              }
              ++audio;
              const size_t bytes = packet.encode().size();
              EXPECT_LE(bytes, a->codec == CodecKind::Opus ? kMaxOpusAudioBytes : kMaxPcmAudioBytes)
                  << "to " << to.text();
            }
          }
          // Two players, each getting a mix on each of four ticks.
          EXPECT_EQ(audio, 8u); // both players, every tick
        }
      }
    }
  }
}

} // namespace
} // namespace quorvel::server
