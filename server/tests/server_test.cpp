/*
 * Drives the server through its two entry points. handle takes one decoded datagram from an
 * endpoint at a given microsecond time and returns the replies to send; tick returns the queued
 * broadcasts such as rosters and accepted tempo changes. Each test builds its own server with
 * make_server and feeds it joins, leaves, tempo, mix, ping and audio packets. It then checks the
 * decoded output through sent and of_kind, the state through accessors such as player, tempo,
 * mix_settings and next_id, and the captured log lines. Join replies come straight back from
 * handle, while rosters and tempo changes only show up in the next tick, so several tests call
 * tick first to flush earlier output.
 */
#include "quorvel/server/server.hpp"
#include "quorvel/testing/allocation_counter.hpp"
#include "server_fixture.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace quorvel::server {
namespace {

using namespace quorvel::server::testing;
using proto::CodecKind;

// Non-finite values feed the tempo and quantum sanitising cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only 120, 240 and 480 samples create a server; 0, the near miss 121 and the doubled 960 are
// refused with the exact error text.
TEST(ServerCreate, AcceptsOnlyTheThreeFrameSizes) {
  struct Case {
    uint16_t frame;
    bool ok;
  };
  const Case cases[] = {{120, true},
                        {240, true},
                        {480, true},
                        {0, false},
                        {100, false},
                        {121, false},
                        {960, false},
                        {65535, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    ServerConfig config;
    config.frame = c.frame;
    auto server = Server::create(config, 0);
    ASSERT_EQ(server.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(server.error().render(),
                fmt::format("frame size {} not supported (use 120, 240 or 480)", c.frame));
    }
  }
}

TEST(ServerCreate, StartsTheTempoFromTheClampedConfiguration) {
  struct Case {
    double tempo;
    double quantum;
    double bpm;
  };
  // The bpm is clamped to 20..999 (5 becomes 20, 1000 becomes 999) and a non-finite bpm falls back
  // to 120. The quantum is kept as given, even 0.25 or NaN.
  const Case cases[] = {
      {120.0, 4.0, 120.0},
      {133.5, 3.0, 133.5},
      {5.0, 4.0, 20.0},
      {1000.0, 4.0, 999.0},
      {kNaN, 4.0, 120.0},
      {kInf, 4.0, 120.0},
      {-kInf, 7.0, 120.0},
      {90.0, 0.25, 90.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tempo);
    ServerConfig config;
    config.tempo = c.tempo;
    config.quantum = c.quantum;
    auto server = make_server(config, 777);
    const auto& t = server.tempo();
    EXPECT_EQ(t.bpm, c.bpm);
    EXPECT_EQ(t.beat, 0.0);
    // The tempo origin is the creation time passed to make_server, here 777.
    EXPECT_EQ(t.origin_us, 777u);
    EXPECT_EQ(t.quantum, c.quantum); // taken unchanged, without bounds
    EXPECT_EQ(t.version, 1u);
    EXPECT_EQ(t.author, 0);
    EXPECT_EQ(server.next_id(), 1);
  }
  ServerConfig odd;
  odd.quantum = kNaN;
  EXPECT_TRUE(std::isnan(make_server(odd).tempo().quantum));
}

TEST(ServerCreate, CapsTheStartingJitterDepthWithAWarning) {
  struct Case {
    size_t jitter;
    unsigned target;
    bool warned;
  };
  // A depth of 0 still yields a target of 1, so the depth has a floor as well as the cap of 64.
  // Only requests above 64 warn.
  const Case cases[] = {
      {0, 1, false},
      {3, 3, false},
      {64, 64, false},
      {65, 64, true},
      {1'000'000, 64, true},
      {std::numeric_limits<size_t>::max(), 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitter);
    LogCapture logs;
    ServerConfig config = pcm_config();
    config.jitter = c.jitter;
    auto server = make_server(config);
    server.handle(addr(1), join_msg("a"), 0);
    const Player* p = server.player(addr(1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->jitter.target(), c.target);
    // The ceiling the buffer may adapt up to is never below the starting target.
    EXPECT_GE(p->jitter.max_target(), c.target);
    auto warned = logs.find("jitter buffer start depth capped at 64 frames");
    if (c.warned) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Warn);
      EXPECT_EQ(
          warned[0].text,
          fmt::format("jitter buffer start depth capped at 64 frames requested={}", c.jitter));
      // A capped request is also written back into the stored config, not only into the player's
      // buffer.
      EXPECT_EQ(server.config().jitter, 64u);
    } else {
      EXPECT_TRUE(warned.empty());
    }
  }
}

TEST(ServerJoin, AnswersWelcomeAndTempoAtOnceAndTheNextTickRostersEveryPlayer) {
  LogCapture logs;
  auto server = make_server(pcm_config(240), 5);
  server.handle(addr(1), join_msg("anna"), 10);
  auto out = sent(server.handle(addr(2), join_msg("bob", 2), 20));

  ASSERT_EQ(out.size(), 2u);
  // Welcome carries the new id 2, the 48000 rate, the configured frame of 240 and the granted two
  // channels; the Tempo follows straight after it.
  EXPECT_EQ(out[0], std::make_pair(addr(2), proto::Packet(proto::Welcome{2, 48000, 240, 2})));
  EXPECT_EQ(out[1], std::make_pair(addr(2), proto::Packet(proto::Tempo{server.tempo()})));
  const Player* bob = server.player(addr(2));
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->id, 2);
  EXPECT_EQ(bob->last_seen_us, 20u);
  EXPECT_EQ(bob->out_seq, 0u);
  EXPECT_EQ(bob->jitter.target(), 1u);
  // With the fixture's jitter of 1 the buffer starts at one frame and may grow to 16.
  EXPECT_EQ(bob->jitter.max_target(), 16u);

  // The roster is not part of the join reply; it reaches every player, the earlier one included,
  // on the next tick.
  const auto rosters = of_kind<proto::Roster>(server.tick(20));
  const proto::Roster roster{{{1, "anna"}, {2, "bob"}}};
  std::vector<Endpoint> roster_to;
  for (const auto& [to, r] : rosters) {
    EXPECT_EQ(r, roster);
    roster_to.push_back(to);
  }
  const std::vector<Endpoint> everyone{addr(1), addr(2)};
  // The order of the roster destinations is not fixed, so only the set of receivers is compared.
  EXPECT_TRUE(
      std::is_permutation(roster_to.begin(), roster_to.end(), everyone.begin(), everyone.end()));

  auto joined = logs.find("joined");
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[1].level, log::Info);
  EXPECT_EQ(joined[1].text, "joined from=127.0.0.1:2 id=2 name=\"bob\" channels=2 codec=Pcm16");
}

// A second join from an address that is already a player is not counted against max_clients. It
// changes nothing but last_seen, and it does not log "joined" again.
TEST(ServerJoin, RepeatedJoinGetsWelcomeAndTempoOnlyEvenWhenFull) {
  LogCapture logs;
  ServerConfig config = pcm_config();
  config.max_clients = 1;
  auto server = make_server(config);
  server.handle(addr(1), join_msg("anna", 1), 0);

  auto out = sent(server.handle(addr(1), join_msg("other name", 2, CodecKind::Opus), 50));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::make_pair(addr(1), proto::Packet(proto::Welcome{1, 48000, 120, 1})));
  EXPECT_EQ(out[1], std::make_pair(addr(1), proto::Packet(proto::Tempo{server.tempo()})));

  const Player* p = server.player(addr(1));
  EXPECT_EQ(p->name, "anna");
  EXPECT_EQ(p->channels, 1);
  EXPECT_EQ(p->codec, CodecKind::Pcm16);
  EXPECT_EQ(p->last_seen_us, 50u);
  EXPECT_EQ(server.players().size(), 1u);
  EXPECT_EQ(logs.find("joined").size(), 1u);
  EXPECT_TRUE(logs.find("session full").empty());
}

TEST(ServerJoin, FullSessionRefusesAndChangesNothing) {
  // max_clients of 0 shows that a session can refuse even its first join.
  for (size_t max : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE(max);
    LogCapture logs;
    ServerConfig config = pcm_config();
    config.max_clients = max;
    auto server = make_server(config);
    for (uint16_t port = 1; port <= max; ++port) {
      server.handle(addr(port), join_msg("p"), 0);
    }
    const uint16_t next = server.next_id();

    auto out = sent(server.handle(addr(99), join_msg("late"), 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::make_pair(addr(99), proto::Packet(proto::Refused{"session is full"})));
    EXPECT_EQ(server.players().size(), max);
    // A refused join does not consume an id.
    EXPECT_EQ(server.next_id(), next);
    auto warned = logs.find("session full, refusing join");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Warn);
    EXPECT_EQ(warned[0].text, "session full, refusing join from=127.0.0.1:99");
  }
}

TEST(ServerJoin, RefusalsAreLoggedAtMostOnceASecondWithTheNumberLeftOut) {
  LogCapture logs;
  ServerConfig config = pcm_config();
  config.max_clients = 0;
  auto server = make_server(config);
  struct Step {
    uint64_t now_us;
    const char* logged; // nullptr: answered, but not logged
  };
  // Worked trace: the refusal at 10 s is logged. Those at 10.000001 s and 10.999999 s are held
  // back. The one at exactly 11 s is logged with suppressed=2 for the two held back before it. The
  // one at 11.5 s is held again and reported as suppressed=1 at 20 s. At 21 s nothing was held, so
  // the line has no suppressed field.
  const Step steps[] = {
      {10'000'000, "session full, refusing join from=127.0.0.1:1"},
      {10'000'001, nullptr},
      {10'999'999, nullptr},
      {11'000'000, "session full, refusing join from=127.0.0.1:4 suppressed=2"},
      {11'500'000, nullptr},
      {20'000'000, "session full, refusing join from=127.0.0.1:6 suppressed=1"},
      {21'000'000, "session full, refusing join from=127.0.0.1:7"},
  };
  size_t expected_lines = 0;
  uint16_t port = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now_us);
    auto out = sent(server.handle(addr(port), join_msg("p"), step.now_us));
    // Every refusal is still answered.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::make_pair(addr(port), proto::Packet(proto::Refused{"session is full"})));
    auto warned = logs.find("session full, refusing join");
    if (step.logged != nullptr) {
      ++expected_lines;
      ASSERT_EQ(warned.size(), expected_lines);
      EXPECT_EQ(warned.back().level, log::Warn);
      EXPECT_EQ(warned.back().text, step.logged);
    } else {
      EXPECT_EQ(warned.size(), expected_lines);
    }
    ++port;
  }
}

TEST(ServerJoin, AFloodOfJoinsIntoAFullSessionLogsOneLineASecond) {
  LogCapture logs;
  ServerConfig config = pcm_config();
  config.max_clients = 1;
  auto server = make_server(config);
  server.handle(addr(1), join_msg("anna"), 0);
  // 20 000 joins from fresh addresses over 2.5 s.
  for (uint32_t i = 0; i < 20'000; ++i) {
    // The low two bytes of i give each join a distinct address, and i × 125 µs spreads the 20 000
    // joins over 0 to 2.499875 s, that is 8000 per second.
    server.handle(Endpoint::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                               static_cast<uint16_t>(1000 + i)),
                  join_msg("flood"),
                  uint64_t{i} * 125);
  }
  auto warned = logs.find("session full, refusing join");
  ASSERT_EQ(warned.size(), 3u); // at 0, 1 and 2 s
  // 8000 refusals fall in each second: one is logged and 7999 are counted as suppressed.
  EXPECT_NE(warned[1].text.find(" suppressed=7999"), std::string::npos) << warned[1].text;
  EXPECT_NE(warned[2].text.find(" suppressed=7999"), std::string::npos) << warned[2].text;
  EXPECT_EQ(server.players().size(), 1u);
}

TEST(ServerJoin, ChoosesChannelsAndCodecWithinThePcmLimit) {
  struct Case {
    uint8_t asked_channels;
    CodecKind asked;
    uint16_t frame;
    uint8_t channels;
    CodecKind codec;
    bool warned;
  };
  // PCM samples per frame are frame × channels. 480 fits a datagram, but 960 (stereo at 480) does
  // not, so the server switches to Opus, keeps stereo and warns. Channel requests of 0 become 1
  // and anything above 2 becomes 2.
  const Case cases[] = {
      {0, CodecKind::Pcm16, 120, 1, CodecKind::Pcm16, false},
      {1, CodecKind::Pcm16, 480, 1, CodecKind::Pcm16, false}, // 480 samples
      {2, CodecKind::Pcm16, 240, 2, CodecKind::Pcm16, false}, // 480 samples
      {2, CodecKind::Pcm16, 480, 2, CodecKind::Opus, true},   // 960 samples
      {7, CodecKind::Pcm16, 480, 2, CodecKind::Opus, true},
      {255, CodecKind::Opus, 120, 2, CodecKind::Opus, false},
      {1, CodecKind::Opus, 480, 1, CodecKind::Opus, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("channels {} frame {}", c.asked_channels, c.frame));
    LogCapture logs;
    auto server = make_server(pcm_config(c.frame));
    auto out = server.handle(addr(1), join_msg("x", c.asked_channels, c.asked), 0);
    ASSERT_FALSE(out.empty());
    const auto* welcome = out[0].packet.get_if<proto::Welcome>();
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->channels, c.channels);
    EXPECT_EQ(welcome->frame_samples, c.frame);
    const Player* p = server.player(addr(1));
    EXPECT_EQ(p->channels, c.channels);
    EXPECT_EQ(p->codec, c.codec);
    EXPECT_EQ(p->encoder.kind(), c.codec);
    EXPECT_EQ(p->encoder.channels(), c.channels);
    auto warned = logs.find("PCM frames too large for a datagram, using Opus");
    EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
  }
}

TEST(ServerJoin, BitrateOpusRefusesFallsBackToPcmThatFitsADatagram) {
  struct Case {
    int32_t bitrate;
    uint16_t frame;
    uint8_t channels_asked;
    CodecKind codec;
    uint8_t channels;
    const char* using_text; // end of the warning, nullptr for none
  };
  // When the bitrate makes Opus fail, the player gets PCM instead. If stereo PCM would be too
  // large (960 samples at frame 480), the fallback is mono PCM, and the warning then ends "using
  // mono PCM".
  const Case cases[] = {
      {128000, 120, 2, CodecKind::Opus, 2, nullptr},
      {0, 120, 1, CodecKind::Pcm16, 1, "using PCM"},
      {-5, 120, 2, CodecKind::Pcm16, 2, "using PCM"},
      {0, 240, 2, CodecKind::Pcm16, 2, "using PCM"},      // 480 samples fit
      {0, 480, 1, CodecKind::Pcm16, 1, "using PCM"},      // 480 samples fit
      {0, 480, 2, CodecKind::Pcm16, 1, "using mono PCM"}, // 960 would not
      // Opus's automatic and maximum bitrates reach the stereo encoder as they are.
      {-1000, 120, 2, CodecKind::Opus, 2, nullptr},
      {-1, 480, 2, CodecKind::Opus, 2, nullptr},
      {-1000, 120, 1, CodecKind::Opus, 1, nullptr},
      // 1.5 x 1e9 does not fit 32 bits; computed wide it is a (large) valid request,
      // wrapped it would turn negative and lose Opus.
      {1'000'000'000, 120, 2, CodecKind::Opus, 2, nullptr},
      {std::numeric_limits<int32_t>::max(), 120, 2, CodecKind::Opus, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("bitrate {} frame {} channels {}", c.bitrate, c.frame, c.channels));
    LogCapture logs;
    ServerConfig config = pcm_config(c.frame);
    config.bitrate = c.bitrate;
    auto server = make_server(config);
    auto out = server.handle(addr(1), join_msg("x", c.channels_asked, CodecKind::Opus), 0);
    const Player* p = server.player(addr(1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->codec, c.codec);
    EXPECT_EQ(p->encoder.kind(), c.codec);
    EXPECT_EQ(p->channels, c.channels);
    EXPECT_EQ(p->encoder.channels(), c.channels);
    ASSERT_FALSE(out.empty());
    // The Welcome reports the channels finally granted, so a mono fallback is visible to the
    // client.
    EXPECT_EQ(out[0].packet, proto::Packet(proto::Welcome{1, 48000, c.frame, c.channels}));
    auto warned = logs.find("codec Opus unavailable (");
    if (c.using_text != nullptr) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Warn);
      EXPECT_EQ(
          warned[0].text,
          fmt::format("codec Opus unavailable (opus: opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST): "
                      "invalid argument), {} from=127.0.0.1:1",
                      c.using_text));
      // The join log line names the codec actually chosen, not the one asked for.
      EXPECT_NE(logs.find("joined")[0].text.find("codec=Pcm16"), std::string::npos);
    } else {
      EXPECT_TRUE(warned.empty());
    }
  }
}

TEST(ServerJoin, BlankNamesBecomePlayerIdOthersStayAsSent) {
  struct Case {
    std::string sent;
    std::string stored;
  };
  // A name made only of whitespace, including the Unicode ideographic space, is replaced by
  // "player" followed by the id. Any other name is stored byte for byte, with its surrounding
  // spaces kept.
  const Case cases[] = {
      {"", "player1"},
      {"   ", "player1"},
      {"\t\n", "player1"},
      {"\xe3\x80\x80", "player1"}, // U+3000 ideographic space
      {" bob ", " bob "},
      {"a\xe3\x80\x80", "a\xe3\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto server = make_server(pcm_config());
    server.handle(addr(1), join_msg(c.sent), 0);
    EXPECT_EQ(server.player(addr(1))->name, c.stored);
    // The roster carries the stored name, so other players see the substitute too.
    EXPECT_EQ(roster_packet(server), proto::Packet(proto::Roster{{{1, c.stored}}}));
  }
}

TEST(ServerIds, CountUpAreNotReusedAndWrapPastIdsInUse) {
  QuietLog quiet;
  ServerConfig config = pcm_config();
  config.max_clients = 100;
  auto server = make_server(config);
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(2), join_msg("b"), 0);
  EXPECT_EQ(server.player(addr(1))->id, 1);
  EXPECT_EQ(server.player(addr(2))->id, 2);

  // Every id from 3 to 65535 once, each player leaving again.
  for (uint32_t expected = 3; expected <= 65535; ++expected) {
    server.handle(addr(3), join_msg("c"), 0);
    ASSERT_EQ(server.player(addr(3))->id, expected);
    server.handle(addr(3), proto::Leave{}, 0);
  }
  // After 65535 the counter wraps to 1, skipping 0.
  EXPECT_EQ(server.next_id(), 1);
  // 1 and 2 are still held, so the counter moves on to 3.
  server.handle(addr(4), join_msg("d"), 0);
  EXPECT_EQ(server.player(addr(4))->id, 3);
  EXPECT_EQ(server.next_id(), 4);
  // next_player_id consumes the counter: it returns 4 and then 5, so each call moves next_id on by
  // one.
  EXPECT_EQ(next_player_id(server), 4);
  EXPECT_EQ(next_player_id(server), 5);
}

TEST(ServerTempo, AcceptedChangesClampBumpTheVersionAndReachEveryone) {
  struct Case {
    double bpm;
    double beat;
    double quantum;
    bool accepted;
    double new_bpm;
    double new_quantum;
  };
  // Rules traced by the cases: the bpm is clamped to 20..999. A quantum below 1 or non-finite
  // keeps the previous 4, and one above 64 becomes 64. A non-finite bpm or beat, or a beat beyond
  // ±1e9, rejects the whole change and leaves the tempo untouched.
  const Case cases[] = {
      {133.5, 2.5, 3.0, true, 133.5, 3.0},
      {5.0, 0.0, 4.0, true, 20.0, 4.0},
      {1e6, 0.0, 4.0, true, 999.0, 4.0},
      {100.0, 0.0, 0.5, true, 100.0, 4.0},  // quantum below 1 ignored
      {100.0, 0.0, kInf, true, 100.0, 4.0}, // non-finite quantum ignored
      {100.0, 0.0, kNaN, true, 100.0, 4.0},
      {100.0, 0.0, 100.0, true, 100.0, 64.0},
      {100.0, 0.0, 1.0, true, 100.0, 1.0},
      {kNaN, 0.0, 3.0, false, 0, 0},
      {kInf, 0.0, 3.0, false, 0, 0},
      {-kInf, 0.0, 3.0, false, 0, 0},
      {100.0, kNaN, 3.0, false, 0, 0},
      {100.0, kInf, 3.0, false, 0, 0},
      // Beats beyond 1e9 overflow the clients' Link arithmetic.
      {100.0, 1e9, 3.0, true, 100.0, 3.0},
      {100.0, -1e9, 3.0, true, 100.0, 3.0},
      {100.0, 1e9 + 1, 3.0, false, 0, 0},
      {100.0, -1e9 - 1, 3.0, false, 0, 0},
      {100.0, 1e300, 3.0, false, 0, 0},
      {100.0, -1e300, 3.0, false, 0, 0},
      {100.0, std::numeric_limits<double>::max(), 3.0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("bpm {} beat {} quantum {}", c.bpm, c.beat, c.quantum));
    LogCapture logs;
    auto server = make_server(pcm_config());
    server.handle(addr(1), join_msg("a"), 0);
    server.handle(addr(2), join_msg("b"), 0);
    const proto::TempoState before = server.tempo();

    server.tick(0); // the joiners' rosters

    // The sender's own version and author are never used.
    proto::TempoState asked{c.bpm, c.beat, 123456, c.quantum, 77, 9};
    // Applied at once, sent by the next tick.
    EXPECT_TRUE(server.handle(addr(2), proto::Tempo{asked}, 10'000).empty());
    const auto tempos = of_kind<proto::Tempo>(server.tick(10'000));
    if (!c.accepted) {
      EXPECT_TRUE(tempos.empty());
      EXPECT_EQ(server.tempo(), before);
      EXPECT_TRUE(logs.find("tempo change").empty());
      continue;
    }
    // The sender's time value 123456 and beat are kept. The version becomes the previous one plus
    // 1, and the author is the sender's player id 2, not the 9 it claimed.
    proto::TempoState expected{c.new_bpm, c.beat, 123456, c.new_quantum, before.version + 1, 2};
    EXPECT_EQ(server.tempo(), expected);
    ASSERT_EQ(tempos.size(), 2u); // the sender hears it too
    std::vector<Endpoint> to;
    for (const auto& [dest, tempo] : tempos) {
      EXPECT_EQ(tempo, proto::Tempo{expected});
      to.push_back(dest);
    }
    const std::vector<Endpoint> everyone{addr(1), addr(2)};
    EXPECT_TRUE(std::is_permutation(to.begin(), to.end(), everyone.begin()));
    auto logged = logs.find("tempo change");
    ASSERT_EQ(logged.size(), 1u);
    // The log reports the bpm after clamping, not the one asked for.
    EXPECT_EQ(logged[0].text, fmt::format("tempo change author=2 tempo={}", c.new_bpm));
  }
}

TEST(ServerTempo, EveryAcceptedChangeRaisesTheVersionByOneAndStrangersAreIgnored) {
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a"), 0);
  for (uint32_t i = 0; i < 5; ++i) {
    server.handle(addr(1), proto::Tempo{proto::TempoState{100.0 + i, 0, 0, 4, 0, 0}}, 0);
    // The server starts at version 1, so the i-th accepted change gives 2 + i.
    EXPECT_EQ(server.tempo().version, 2 + i);
  }
  const auto before = server.tempo();
  // A tempo from an address that is not a player is dropped without a reply.
  EXPECT_TRUE(
      server.handle(addr(9), proto::Tempo{proto::TempoState{90, 0, 0, 4, 0, 0}}, 0).empty());
  EXPECT_EQ(server.tempo(), before);
}

TEST(ServerSetMix, StoresSanitisedSettingsForCurrentPlayersInTheSendersOwnMixOnly) {
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(2), join_msg("b"), 0);

  // Settings are keyed by listener then source, so get(1, 2) is what player 1 hears of player 2.
  // An unset pair reads back as gain 1, pan 0.
  EXPECT_TRUE(server.handle(addr(1), proto::SetMix{2, 0.5f, -0.25f}, 0).empty());
  EXPECT_EQ(server.mix_settings().get(1, 2), std::make_pair(0.5f, -0.25f));
  EXPECT_EQ(server.mix_settings().get(2, 1), std::make_pair(1.0f, 0.0f));

  server.handle(addr(1), proto::SetMix{2, std::numeric_limits<float>::quiet_NaN(), 9.0f}, 0);
  // A NaN gain falls back to the neutral 1, while a finite pan of 9 is clamped to 1.
  EXPECT_EQ(server.mix_settings().get(1, 2), std::make_pair(1.0f, 1.0f));
  server.handle(addr(1), proto::SetMix{2, 7.0f, -std::numeric_limits<float>::infinity()}, 0);
  // A finite gain of 7 is clamped to 4, while a non-finite pan falls back to the neutral 0.
  EXPECT_EQ(server.mix_settings().get(1, 2), std::make_pair(4.0f, 0.0f));

  // Ids nobody holds are ignored; the sender's own is a player's and kept.
  for (uint16_t nobody : {uint16_t{0}, uint16_t{3}, uint16_t{500}, uint16_t{65535}}) {
    EXPECT_TRUE(server.handle(addr(1), proto::SetMix{nobody, 0.25f, 0.0f}, 0).empty());
    EXPECT_FALSE(server.mix_settings().has_entry(1, nobody)) << nobody;
  }
  server.handle(addr(1), proto::SetMix{1, 0.0f, 0.0f}, 0);
  EXPECT_TRUE(server.mix_settings().has_entry(1, 1));

  EXPECT_TRUE(server.handle(addr(9), proto::SetMix{1, 0.0f, 0.0f}, 0).empty());
  // A non-player's SetMix creates no row, not even under id 0.
  EXPECT_FALSE(server.mix_settings().has_row(0));
  EXPECT_EQ(server.mix_settings().get(2, 1), std::make_pair(1.0f, 0.0f));
}

TEST(ServerSetMix, AnIdGivenAgainAfterTheWrapStartsNeutral) {
  QuietLog quiet;
  ServerConfig config = pcm_config();
  config.max_clients = 3;
  auto server = make_server(config);
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(2), join_msg("b"), 0);
  server.handle(addr(1), proto::SetMix{2, 0.0f, -1.0f}, 0);
  // b leaves; settings for id 2 sent afterwards find nobody.
  server.handle(addr(2), proto::Leave{}, 0);
  // Once id 2 has left, a setting aimed at it is dropped rather than stored for a future holder.
  server.handle(addr(1), proto::SetMix{2, 0.0f, -1.0f}, 0);
  EXPECT_FALSE(server.mix_settings().has_entry(1, 2));

  // Walk the counter round; with 1 held, the next join gets 2 again.
  while (server.next_id() != 1) {
    server.handle(addr(3), join_msg("c"), 0);
    server.handle(addr(3), proto::Leave{}, 0);
  }
  server.handle(addr(4), join_msg("b again"), 0);
  ASSERT_EQ(server.player(addr(4))->id, 2);
  EXPECT_FALSE(server.mix_settings().has_entry(1, 2));
  // The reused id reads as neutral because nothing was kept for id 2 after its holder left.
  EXPECT_EQ(server.mix_settings().get(1, 2), std::make_pair(1.0f, 0.0f));
}

TEST(ServerLeave, RemovesThePlayerAndTheNextTickRostersTheOthers) {
  LogCapture logs;
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(2), join_msg("b"), 0);
  server.handle(addr(3), join_msg("c"), 0);
  server.handle(addr(1), proto::SetMix{2, 0.5f, 0.0f}, 0);
  server.handle(addr(2), proto::SetMix{1, 0.5f, 0.0f}, 0);

  server.tick(0); // the joiners' rosters
  // A Leave from an unknown address changes nothing and sends nothing.
  EXPECT_TRUE(server.handle(addr(9), proto::Leave{}, 0).empty());
  EXPECT_EQ(server.players().size(), 3u);

  EXPECT_TRUE(server.handle(addr(2), proto::Leave{}, 200'000).empty());
  const auto rosters = of_kind<proto::Roster>(server.tick(200'000));
  ASSERT_EQ(rosters.size(), 2u);
  for (const auto& [to, roster] : rosters) {
    EXPECT_NE(to, addr(2));
    EXPECT_EQ(roster, (proto::Roster{{{1, "a"}, {3, "c"}}}));
  }
  EXPECT_EQ(server.player(addr(2)), nullptr);
  // Leaving drops the player's own settings row and the entries others held for it.
  EXPECT_FALSE(server.mix_settings().has_row(2));
  EXPECT_FALSE(server.mix_settings().has_entry(1, 2));
  auto left = logs.find("left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "left from=127.0.0.1:2 id=2");

  // A second Leave from the same address is a stranger's.
  EXPECT_TRUE(server.handle(addr(2), proto::Leave{}, 0).empty());
  // Coming back makes a new player with a new id and default mix.
  server.handle(addr(2), join_msg("b"), 0);
  // Ids are not reused on rejoin; the counter has moved on to 4, and the new id starts with the
  // neutral mix.
  EXPECT_EQ(server.player(addr(2))->id, 4);
  EXPECT_EQ(server.mix_settings().get(1, 4), std::make_pair(1.0f, 0.0f));
}

TEST(ServerPing, AnswersEveryoneWithTheServerClock) {
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a"), 0);
  // Any sender is answered, whether a player, a stranger or an IPv6 address, and answering creates
  // no player.
  for (auto from : {addr(1), addr(9), *Endpoint::parse("[::1]:4000")}) {
    SCOPED_TRACE(from.text());
    auto out = sent(server.handle(from, proto::Ping{42}, 9000));
    ASSERT_EQ(out.size(), 1u);
    // The Pong echoes the ping's value 42 next to the server's receive time of 9000 µs.
    EXPECT_EQ(out[0], std::make_pair(from, proto::Packet(proto::Pong{42, 9000})));
  }
  EXPECT_EQ(server.players().size(), 1u);
}

TEST(ServerHandle, AnyDatagramFromAPlayerRefreshesLastSeen) {
  // This list includes packet kinds only a server sends and a tempo that will be rejected; each
  // still counts as a sign of life from a player.
  const proto::Packet packets[] = {
      proto::Pong{1, 2},
      proto::Welcome{},
      proto::Roster{},
      proto::Refused{"x"},
      proto::Ping{1},
      proto::SetMix{5, 1.0f, 0.0f},
      proto::Tempo{proto::TempoState{kNaN, 0, 0, 4, 0, 0}},
      pcm_audio(0, constant(120, 0.1f)),
      join_msg("again"),
  };
  for (const auto& packet : packets) {
    SCOPED_TRACE(packet.type());
    auto server = make_server(pcm_config());
    server.handle(addr(1), join_msg("a"), 100);
    server.handle(addr(1), packet, 4'000'000);
    EXPECT_EQ(server.player(addr(1))->last_seen_us, 4'000'000u);
  }
}

TEST(ServerHandle, AudioGoesIntoTheSendersJitterBufferOnly) {
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("a"), 0);
  server.handle(addr(2), join_msg("b"), 0);
  EXPECT_TRUE(server.handle(addr(1), pcm_audio(0, constant(120, 0.1f)), 0).empty());
  EXPECT_TRUE(server.handle(addr(1), pcm_audio(1, constant(120, 0.1f)), 0).empty());
  // Audio from a non-player is dropped and does not create a player.
  EXPECT_TRUE(server.handle(addr(9), pcm_audio(0, constant(120, 0.1f)), 0).empty());
  EXPECT_EQ(server.player(addr(1))->jitter.buffered(), 2u);
  EXPECT_EQ(server.player(addr(2))->jitter.buffered(), 0u);
  EXPECT_EQ(server.players().size(), 2u);
}

TEST(ServerRoster, IsSortedByIdWhateverTheMapOrder) {
  QuietLog quiet;
  auto server = make_server(pcm_config());
  // Ports 40 down to 31 join in that order, so p40 gets id 1 and p31 id 10. Removing port 35 (id
  // 6) leaves nine entries that must come out in id order.
  for (uint16_t port = 40; port > 30; --port) {
    server.handle(addr(port), join_msg(fmt::format("p{}", port)), 0);
  }
  server.handle(addr(35), proto::Leave{}, 0);
  const proto::Packet packet = roster_packet(server);
  const auto* roster = packet.get_if<proto::Roster>();
  ASSERT_NE(roster, nullptr);
  ASSERT_EQ(roster->players.size(), 9u);
  EXPECT_TRUE(std::is_sorted(roster->players.begin(),
                             roster->players.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
  EXPECT_EQ(roster->players.front(), (proto::RosterEntry{1, "p40"}));
}

// The program hands every uplink frame over from one kept packet; taking it in
// must not touch the allocator, whatever the depth the buffer holds.
TEST(ServerAudio, TakingAPlayersFrameAllocatesNothing) {
  QuietLog quiet;
  auto server = make_server(pcm_config());
  server.handle(addr(1), join_msg("p"), 0);
  proto::Packet packet = pcm_audio(0, constant(120, 0.25f));
  // handle alone is counted inside the AllocationCounter scope. A tick after every second frame
  // leaves the buffer undrained often enough for its depth to grow, as the final check requires.
  for (uint32_t seq = 0; seq < 40; ++seq) {
    // The sequence number is changed in place so that the one packet is reused for every frame.
    packet.get_if<proto::Audio>()->seq = seq;
    test::AllocationCounter count;
    const Outgoing out = server.handle(addr(1), packet, 0);
    EXPECT_EQ(count.stop(), 0u) << "frame " << seq;
    EXPECT_TRUE(out.empty());
    if (seq % 2 == 1) {
      server.tick(0);
    }
  }
  EXPECT_GT(server.player(addr(1))->jitter.buffered(), 1u);
}

} // namespace
} // namespace quorvel::server
