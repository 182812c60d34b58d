/*
 * Tests for the client engine, run against a scripted UDP peer that plays the server, with fake
 * audio devices, fake Link sessions and a virtual clock standing in for the platform. Most tests
 * start an engine on a separate thread, because Engine::start blocks until the Join is answered,
 * and the test thread answers it through the peer. They then watch the datagrams the peer
 * receives, the engine's status and the captured log lines. Tests that need exact timing put the
 * session threads on a VirtualClock and move time forward by hand. Each such test makes sure those
 * threads have ended before the clock is destroyed.
 */
#include "fake_audio_layer.hpp"
#include "quorvel/client/engine.hpp"
#include "quorvel/client/session.hpp"
#include "quorvel/proto/clock.hpp"
#include "quorvel/proto/codec.hpp"
#include "scripted_peer.hpp"
#include "virtual_clock.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace quorvel::client {
namespace {

using namespace test_support;
using proto::Packet;

// Registered at static initialisation so that every test can count log lines through LogCapture;
// the variable exists only to run the registration.
[[maybe_unused]] auto* const log_capture =
    ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);

// Expected dB text for input levels. 0.00001 gives 20·log10 = -100 dB, the quietest value still
// shown, while 0.0000099, zero and negative levels read "silent". 0.99 gives about -0.09 dB, which
// rounds to "-0 dB" and keeps its sign. NaN and infinity pass through as text.
TEST(LevelText, Table) {
  struct Case {
    float level;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "silent"},
      {-0.5f, "silent"},
      {-std::numeric_limits<float>::infinity(), "silent"},
      {0.0000099f, "silent"},
      {0.00001f, "-100 dB"},
      {0.25f, "-12 dB"},
      {0.5f, "-6 dB"},
      {0.99f, "-0 dB"},
      {1.0f, "0 dB"},
      {2.0f, "6 dB"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN dB"},
      {std::numeric_limits<float>::infinity(), "inf dB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_text(c.level), c.text) << c.level;
  }
}

// The defaults that the other tests build on: a jitter start depth of 3, Opus, mono, with Link and
// audio on and no optional overrides set.
TEST(JoinConfig, Defaults) {
  const JoinConfig config;
  EXPECT_EQ(config.name, "player");
  EXPECT_EQ(config.jitter, 3u);
  EXPECT_TRUE(config.opus);
  EXPECT_FALSE(config.stereo);
  EXPECT_FALSE(config.no_link);
  EXPECT_FALSE(config.no_audio);
  EXPECT_EQ(config.input_channel, 1);
  EXPECT_FALSE(config.bitrate || config.tone || config.buffer || config.host);
}

// A config that joins the scripted peer with no audio devices and no Link, so that only the
// network threads run.
JoinConfig quiet_config(const ScriptedPeer& peer) {
  JoinConfig config;
  config.server = peer.address().text();
  config.name = "ann";
  config.no_audio = true;
  config.no_link = true;
  return config;
}

// A host with a stereo-input mic and stereo-output speakers. output_error makes building the
// speakers' stream fail with that text; the trailing 0 and 1 are passed to FakeHost as they stand.
FakeHost fake_host(std::optional<std::string> output_error = std::nullopt) {
  FakeDevice mic{"Mic", fake_f32(2), std::nullopt};
  FakeDevice speakers{"Speakers", std::nullopt, fake_f32(2)};
  speakers.output->build_error = std::move(output_error);
  return FakeHost{"Fake", {mic, speakers}, 0, 1};
}

// Starts an engine against the peer, which answers the first Join with `answers`.
Result<Engine> start_answered(ScriptedPeer& peer,
                              const JoinConfig& config,
                              const std::vector<Packet>& answers,
                              const EnginePlatform& platform = {},
                              std::optional<proto::Join>* asked = nullptr) {
  // Run on another thread because start blocks until the Join is answered; the lambda holds
  // references, so get() must finish before this function returns.
  auto pending = std::async(std::launch::async, [&] { return Engine::start(config, platform); });
  // The peer answers the first Join with the given packets in order, such as a Tempo followed by a
  // Welcome.
  auto join = peer.answer_join(answers);
  EXPECT_TRUE(join) << "no Join arrived";
  if (asked) {
    *asked = join;
  }
  return pending.get();
}

// Counts the Leave datagrams that arrive within the window; each leave is expected to send three.
size_t leaves_within(ScriptedPeer& peer, std::chrono::milliseconds window) {
  return peer.collect<proto::Leave>(window).size();
}

TEST(Engine, StatusFromStartOn) {
  ScriptedPeer peer;
  // A tempo of 133.5 bpm, sent before the Welcome so the test can check it survives the join.
  const proto::TempoState tempo{133.5, 0.0, 0, 4.0, 1, 0};
  // welcome(5, 120, 1) admits us as peer 5 with 120-sample frames and one channel, matching the
  // "joined as #5" log line below.
  auto engine = start_answered(peer, quiet_config(peer), {proto::Tempo{tempo}, welcome(5, 120, 1)});
  ASSERT_TRUE(engine) << engine.error().render();
  EXPECT_TRUE(engine->is_running());

  auto& logs = LogCapture::get();
  // The joining line carries this peer's address, so it matches exactly once. The joined line
  // below has no such part and may already have been logged by earlier tests, so only "at least
  // one" is required.
  EXPECT_EQ(logs.count(log::Target::Engine,
                       log::Info,
                       "joining " + peer.address().text() + " as ann (mono)"),
            1u);
  EXPECT_GE(
      logs.count(log::Target::Engine, log::Info, "joined as #5 (120 samples per frame, mono)"), 1u);

  EngineStatus status = engine->status();
  EXPECT_FALSE(status.ping_ms) << "no Pong yet";
  EXPECT_EQ(status.tempo_bpm, 133.5) << "the Tempo before the Welcome";
  EXPECT_FALSE(status.link_peers) << "Link is off";
  EXPECT_TRUE(status.peers.empty());
  EXPECT_EQ(status.target, 3u);
  // The default depth of 3 frames of 120 samples is expected to come to 7.5 ms.
  EXPECT_DOUBLE_EQ(status.buffer_ms, 7.5);
  EXPECT_EQ(status.own_id, 5);
  EXPECT_FALSE(status.stereo);
  EXPECT_EQ(engine->disconnect_reason(), std::nullopt);

  // A Pong must echo the Ping's sent_us for the engine to compute a round trip; 1000 is the
  // server's time.
  auto ping = peer.receive_kind<proto::Ping>();
  ASSERT_TRUE(ping);
  peer.send(proto::Pong{ping->sent_us, 1000});
  peer.send(proto::Roster{{{5, "ann"}, {6, "bob"}}});
  // Status is read repeatedly because the receive thread applies the Pong and the Roster
  // asynchronously.
  ASSERT_TRUE(
      eventually([&] { return engine->status().ping_ms && !engine->status().peers.empty(); }));
  status = engine->status();
  EXPECT_GE(*status.ping_ms, 0.0);
  EXPECT_LT(*status.ping_ms, 1000.0);
  EXPECT_EQ(status.peers, (std::vector<proto::RosterEntry>{{5, "ann"}, {6, "bob"}}));

  // The device-less drain plays the buffer at real-time pace: frames sent at
  // about that pace are played and measured.
  const auto payload = proto::f32_to_pcm16(std::vector<float>(120, 0.25f));
  bool loud = false;
  // Up to 400 frames at 2.5 ms each is about one second of audio. The loop stops as soon as the
  // level of the 0.25 signal, after PCM16 rounding, shows above 0.2.
  for (uint32_t seq = 0; seq < 400 && !loud; ++seq) {
    peer.send(proto::Audio{0, seq, proto::CodecKind::Pcm16, payload});
    std::this_thread::sleep_for(2500us);
    loud = engine->status().levels.first > 0.2f;
  }
  EXPECT_TRUE(loud);
  EXPECT_GT(engine->status().played, 0u);
}

TEST(Engine, LeaveSendsThreeLeavesOnceAndStopsTheSession) {
  ScriptedPeer peer;
  auto engine = start_answered(peer, quiet_config(peer), {welcome()});
  ASSERT_TRUE(engine) << engine.error().render();
  auto& logs = LogCapture::get();
  const size_t left_before = logs.count(log::Target::Engine, log::Info, "left the session");
  // A weak reference lets the test observe when the session threads release the shared state,
  // without keeping it alive itself.
  std::weak_ptr<SessionShared> weak = engine->shared();

  engine->leave();
  EXPECT_FALSE(engine->is_running());
  EXPECT_EQ(leaves_within(peer, 400ms), 3u);
  // A second leave must be a no-op: no more Leaves and no second "left the session" log line.
  engine->leave();
  EXPECT_EQ(leaves_within(peer, 300ms), 0u) << "leaving twice sends nothing more";
  EXPECT_EQ(logs.count(log::Target::Engine, log::Info, "left the session"), left_before + 1);

  // Only the handle keeps the shared state once every thread has ended.
  EXPECT_TRUE(eventually([&] { return weak.use_count() == 1; }));
  { Engine gone = std::move(*engine); }
  // Destroying the last handle frees the shared state; the handle must not send Leaves again for a
  // session that is already left.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(leaves_within(peer, 200ms), 0u) << "dropping after leaving does nothing more";
}

// Covers the destructor path: no explicit leave, yet three Leaves arrive once the scope ends.
TEST(Engine, DroppingTheEngineLeaves) {
  ScriptedPeer peer;
  {
    auto engine = start_answered(peer, quiet_config(peer), {welcome()});
    ASSERT_TRUE(engine) << engine.error().render();
    // A moved-from handle leaves nothing behind; the new owner leaves once.
    Engine owner = std::move(*engine);
    Engine other = std::move(owner);
    EXPECT_TRUE(other.is_running());
  }
  EXPECT_EQ(leaves_within(peer, 400ms), 3u);
}

TEST(Engine, ServerDroppingUsEndsTheSession) {
  ScriptedPeer peer;
  auto engine = start_answered(peer, quiet_config(peer), {welcome()});
  ASSERT_TRUE(engine) << engine.error().render();
  // A Refused after admission acts as a disconnect; its text becomes the disconnect reason.
  peer.send(proto::Refused{"server shutting down"});
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  EXPECT_EQ(engine->disconnect_reason(), "server shutting down");
  EXPECT_EQ(engine->disconnect_reason(), "server shutting down") << "kept until the handle goes";
  engine->leave();
  // Even after the server has dropped us, an explicit leave still sends the three Leaves.
  EXPECT_EQ(leaves_within(peer, 400ms), 3u) << "leaving after the drop still says goodbye";
}

// Lets every wait in a virtual clock run freely on the way out of a test, then
// waits for the session threads (the last holders of `shared`) to end, as they
// must before the clock goes.
struct ReleaseOnExit {
  // Must be declared after the clock so that it is destroyed first, while the clock still exists.
  VirtualClock& clock;
  // Left empty when no engine was made; a default weak_ptr is already expired, so the destructor's
  // wait then passes at once.
  std::weak_ptr<SessionShared> shared{};
  ~ReleaseOnExit() {
    // Waits end without time being advanced, so threads blocked on virtual time can notice they
    // must stop and exit.
    clock.release();
    EXPECT_TRUE(eventually([&] { return shared.expired(); })) << "a session thread still runs";
  }
};

// start_answered, welcomed at once, with the session's time on `clock`.
// Engine::start's own thread keeps time by it only for the join.
Result<Engine> start_on_clock(ScriptedPeer& peer,
                              const JoinConfig& config,
                              VirtualClock& clock,
                              EnginePlatform platform = {}) {
  // The session threads take their time from the clock through the platform.
  platform.clock = &clock;
  auto pending = std::async(std::launch::async, [&] {
    auto engine = Engine::start(config, platform);
    // Stops counting the joining thread on the clock once start returns, so the clock's thread
    // count (given to its constructor) covers only the session threads.
    clock.forget_this_thread();
    return engine;
  });
  // Without a Join to answer, start would keep waiting on virtual time that never moves; releasing
  // the clock lets it finish.
  if (!peer.answer_join({welcome()})) {
    ADD_FAILURE() << "no Join arrived";
    clock.release();
  }
  return pending.get();
}

// The server admits us and then drops us without a word (a time-out, a forged
// Leave): only Pongs still come, as to anyone who pings. The session ends as
// if dropped, 5 s after it began.
TEST(Engine, ServerThatOnlyAnswersPingsEndsTheSessionAfterFiveSeconds) {
  // The clock is told how many threads keep time by it, so settle can wait for exactly those
  // threads.
  VirtualClock clock{2}; // receive and ping threads
  ReleaseOnExit release{clock};
  // An output device that the test never plays keeps the paced threads to those two.
  FakeAudioLayer layer({fake_host()});
  ScriptedPeer peer;
  JoinConfig config = quiet_config(peer);
  config.no_audio = false;
  config.listen_only = true;
  // The deadline is taken before start, since the 5 s of silence count from the session's
  // beginning.
  const uint64_t five = clock.now_us() + 5'000'000;
  auto engine = start_on_clock(peer, config, clock, {&layer, {}});
  ASSERT_TRUE(engine) << engine.error().render();
  release.shared = engine->shared();
  ASSERT_TRUE(clock.settle());

  // Every wake before 5 s is the ping thread's: each Ping gets its Pong, taken
  // in before the time moves on.
  for (;;) {
    auto ping = peer.receive_kind<proto::Ping>();
    ASSERT_TRUE(ping);
    // Each Ping is stamped with the virtual time at which the ping thread woke.
    EXPECT_EQ(ping->sent_us, clock.now_us());
    peer.send(proto::Pong{ping->sent_us, 1000});
    ASSERT_TRUE(clock.settle());
    // The next scheduled wake; the loop jumps straight to it, answering each Ping, until that wake
    // would reach the 5 s mark.
    const auto next = clock.next_wake();
    ASSERT_TRUE(next);
    if (*next >= five) {
      break;
    }
    ASSERT_TRUE(clock.advance_to(*next));
  }
  // One microsecond short of the deadline the session must still be running: Pongs alone still
  // count as received data for the ping times, yet the session must still end at 5 s.
  ASSERT_TRUE(clock.advance_to(five - 1));
  ASSERT_TRUE(clock.settle());
  EXPECT_TRUE(engine->is_running()) << "silent for just under 5 s";
  EXPECT_TRUE(engine->status().ping_ms) << "the Pongs were taken";

  // set_time jumps to the deadline; the receive thread then ends the session with the "stopped
  // answering" reason.
  clock.set_time(five);
  ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
  EXPECT_EQ(engine->disconnect_reason(), "the server stopped answering (nothing received for 5 s)");
  engine->leave();
  EXPECT_EQ(leaves_within(peer, 400ms), 3u) << "we still say goodbye";
}

// The tone, the device-less output and the pings keep the platform's time:
// while it stands, each has done its first period and no more.
TEST(Engine, PacedThreadsKeepThePlatformsTime) {
  // Four threads keep virtual time here; the tone replaces the microphone as the source of sent
  // audio.
  VirtualClock clock{4}; // receive, ping, tone and device-less output
  ReleaseOnExit release{clock};
  ScriptedPeer peer;
  JoinConfig config = quiet_config(peer);
  config.tone = 440.0f;
  const uint64_t start = clock.now_us();
  // One frame's period in microseconds; with 120-sample frames this is the same rate that gives
  // 7.5 ms for three frames.
  const uint64_t period = 2500;
  auto engine = start_on_clock(peer, config, clock);
  ASSERT_TRUE(engine) << engine.error().render();
  release.shared = engine->shared();
  ASSERT_TRUE(clock.settle());

  std::optional<uint64_t> ping_sent;
  std::vector<uint32_t> tone_frames;
  // The first Ping and the first tone frame can arrive in either order, so the loop reads until
  // both have been seen.
  while (!ping_sent || tone_frames.empty()) {
    auto got = peer.receive();
    ASSERT_TRUE(got) << "the first Ping and tone frame";
    if (const auto* ping = got->packet.get_if<proto::Ping>()) {
      ping_sent = ping->sent_us;
    } else if (const auto* audio = got->packet.get_if<proto::Audio>()) {
      tone_frames.push_back(audio->seq);
    }
  }
  EXPECT_EQ(ping_sent, start) << "the Pings carry the platform's time";
  // With time standing still, no further tone frames may arrive; waiting 100 ms of real time
  // checks that the tone thread is paced by the virtual clock.
  for (const auto& more : peer.collect<proto::Audio>(100ms)) {
    tone_frames.push_back(more.packet.get_if<proto::Audio>()->seq);
  }
  EXPECT_EQ(tone_frames, std::vector<uint32_t>{0});

  // Four frames wait in the jitter buffer (start depth 3) until the
  // device-less output plays them, one per period.
  const auto payload = proto::f32_to_pcm16(std::vector<float>(120, 0.25f));
  // Four frames are sent, one more than the start depth of 3, so that playback can begin.
  for (uint32_t seq = 0; seq < 4; ++seq) {
    peer.send(proto::Audio{0, seq, proto::CodecKind::Pcm16, payload});
  }
  ASSERT_TRUE(clock.settle());
  EngineStatus status = engine->status();
  // Nothing has played yet because no period has passed in virtual time.
  EXPECT_EQ(status.buffered, 4u);
  EXPECT_EQ(status.played, 0u);
  EXPECT_EQ(status.levels.first, 0.0f);

  // One period later the output has played one frame at the sent level of 0.25, and the tone has
  // sent its next frame.
  ASSERT_TRUE(clock.advance_to(start + period));
  status = engine->status();
  EXPECT_EQ(status.played, 1u);
  EXPECT_NEAR(status.levels.first, 0.25f, 1e-4f);
  auto next_tone = peer.receive_kind<proto::Audio>();
  ASSERT_TRUE(next_tone);
  EXPECT_EQ(next_tone->seq, 1u) << "the tone's second frame, a period on";

  // Advancing to three periods gives three frames played, one per period.
  ASSERT_TRUE(clock.advance_to(start + 3 * period));
  EXPECT_EQ(engine->status().played, 3u);
  engine->leave();
}

// The join keeps the platform's time too: a server that never answers is
// given up after 5 s of it.
TEST(Engine, JoinGivesUpAfterFiveSecondsOfThePlatformsTime) {
  VirtualClock clock;
  ScriptedPeer silent;
  EnginePlatform platform;
  platform.clock = &clock;
  const JoinConfig config = quiet_config(silent);
  // Start runs on the async thread, which keeps time by the clock during the join; no session
  // thread exists yet.
  auto pending = std::async(std::launch::async, [&] { return Engine::start(config, platform); });
  // Declared after the future, so on the way out the clock is released before the future's
  // destructor waits for start to return.
  ReleaseOnExit release{clock};
  ASSERT_TRUE(silent.receive_kind<proto::Join>());
  ASSERT_TRUE(clock.settle()) << "waiting for an answer to the Join";
  // Jumps the virtual time straight to 5 s after the clock's start, without waiting in real time.
  clock.set_time(VirtualClock::kStart + 5'000'000);
  // Two seconds of real time is far less than the 5 s timeout, so a ready future shows that
  // virtual time was used.
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "still waiting in real time";
  auto engine = pending.get();
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().render(),
            "no answer from " + silent.address().text() +
                " after 5 s (is the server running and UDP port open?)");
}

TEST(Engine, StartDepthIsCappedAt64Frames) {
  struct Case {
    unsigned jitter;
    uint64_t target;
  };
  // A jitter of 0 is raised to a depth of 1, and anything above 64, up to unsigned max, is cut to
  // 64.
  const Case cases[] = {
      {0, 1}, {64, 64}, {65, 64}, {1'000'000, 64}, {std::numeric_limits<unsigned>::max(), 64}};
  EXPECT_EQ(kMaxJitterDepth, 64u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jitter);
    ScriptedPeer peer;
    JoinConfig config = quiet_config(peer);
    config.jitter = c.jitter;
    auto engine = start_answered(peer, config, {welcome()});
    ASSERT_TRUE(engine) << engine.error().render();
    EXPECT_EQ(engine->status().target, c.target);
  }
}

TEST(CheckBitrate, RefusesWhatOpusRefuses) {
  struct Case {
    int32_t bitrate;
    bool usable;
  };
  // Positive bitrates and the two special values -1000 and -1 pass; zero and every other negative
  // value is refused, for mono and stereo alike.
  const Case cases[] = {
      {128000, true},
      {1, true},                                   // Opus raises it to its least
      {std::numeric_limits<int32_t>::max(), true}, // and lowers it to its most
      {-1000, true},                               // automatic
      {-1, true},                                  // the most
      {0, false},
      {-2, false},
      {-999, false},
      {-1001, false},
      {std::numeric_limits<int32_t>::min(), false},
  };
  for (const Case& c : cases) {
    for (bool stereo : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.bitrate << (stereo ? " stereo" : " mono"));
      auto checked = check_bitrate(c.bitrate, stereo);
      EXPECT_EQ(checked.has_value(), c.usable);
      if (!checked) {
        // The error names the refused value and the channel layout, and lists the accepted forms.
        EXPECT_EQ(checked.error().render(),
                  "Opus refuses a bitrate of " + std::to_string(c.bitrate) + " for a " +
                      (stereo ? "stereo" : "mono") +
                      " stream (use bits per second above 0, -1000 for automatic or -1 for the "
                      "most)");
      }
    }
  }
}

TEST(Engine, MixAndOwnDatagramsGoOutUnchanged) {
  ScriptedPeer peer;
  auto engine = start_answered(peer, quiet_config(peer), {welcome()});
  ASSERT_TRUE(engine) << engine.error().render();

  // Gains outside any usual range, such as 7.5 and -3.0, are sent unchanged.
  engine->set_peer_mix(9, 7.5f, -3.0f);
  auto mix = peer.receive_kind<proto::SetMix>();
  ASSERT_TRUE(mix);
  EXPECT_EQ(*mix, (proto::SetMix{9, 7.5f, -3.0f})) << "the server clamps, not the client";

  // The clone shares the session's socket, so datagrams sent through it come from the client's
  // address.
  auto clone = engine->socket_clone();
  ASSERT_TRUE(clone) << clone.error().render();
  const Packet mute = proto::SetMix{10, 0.0f, 0.0f};
  ASSERT_TRUE(clone->send(mute.encode()));
  std::optional<proto::SetMix> got;
  // The engine repeats the first SetMix for peer 9; those repeats are skipped until the clone's
  // own datagram for peer 10 arrives.
  while ((got = peer.receive_kind<proto::SetMix>()) && got->peer == 9) {
    // the first change's repeats
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (proto::SetMix{10, 0.0f, 0.0f}));
  EXPECT_EQ(*peer.client(), *clone->local_address()) << "the clone is the session socket";

  // Engine::send passes a packet straight through the session socket.
  engine->send(proto::Tempo{proto::TempoState{99.0, 0.0, 0, 4.0, 0, 0}});
  auto tempo = peer.receive_kind<proto::Tempo>();
  ASSERT_TRUE(tempo);
  EXPECT_EQ(tempo->state.bpm, 99.0);
}

TEST(Engine, StartErrors) {
  JoinConfig config;
  config.no_audio = true;
  config.no_link = true;
  // An empty or whitespace-only server address is refused before anything else is checked.
  for (const char* server : {"", "   "}) {
    config.server = server;
    auto engine = Engine::start(config, {});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().render(), "enter the server address");
  }

  // A platform edge the session needs but the program did not wire: refused
  // before anything is sent.
  struct Missing {
    bool no_audio;
    bool no_link;
    bool no_clock;
    const char* error;
  };
  // When both audio and Link are wanted but neither is wired, the missing audio layer is reported
  // first. The default platform supplies a clock, so only an explicit null triggers the clock
  // error.
  const Missing missing[] = {
      {false, true, false, "no audio device layer to open the devices with"},
      {true, false, false, "no Link to join"},
      {false, false, false, "no audio device layer to open the devices with"},
      {true, true, true, "no clock to keep the session's time"},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.error);
    ScriptedPeer quiet;
    JoinConfig wants = quiet_config(quiet);
    wants.no_audio = m.no_audio;
    wants.no_link = m.no_link;
    EnginePlatform platform;
    if (m.no_clock) {
      platform.clock = nullptr;
    }
    auto engine = Engine::start(wants, platform);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().render(), m.error);
    // Each refusal happens before any datagram is sent, so no Join reaches the peer within 200 ms.
    EXPECT_FALSE(quiet.receive_kind<proto::Join>(200ms)) << "nothing was sent";
  }

  // The server would drop the Join unanswered: refused before anything is sent.
  {
    ScriptedPeer quiet;
    JoinConfig wants = quiet_config(quiet);
    // A name that is not valid UTF-8 is refused by the client.
    wants.name = "Zo\xeb";
    auto engine = Engine::start(wants, {});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().render(), "the player name is not valid UTF-8");
    EXPECT_FALSE(quiet.receive_kind<proto::Join>(200ms)) << "nothing was sent";
  }

  ScriptedPeer peer;
  auto refused = start_answered(peer, quiet_config(peer), {proto::Refused{"session is full"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "server refused to let us in: session is full");
  // A refused join starts no threads, so no Pings follow.
  EXPECT_TRUE(peer.collect<proto::Ping>(300ms).empty()) << "nothing was started";
}

// Codec and encoder choice, seen in the Audio datagrams of a 440 Hz test tone.
TEST(Engine, CodecFollowsTheSessionFrame) {
  struct Case {
    bool opus;
    bool stereo;
    uint16_t frame;
    uint8_t welcome_channels;
    proto::CodecKind asked;
    proto::CodecKind sent;
    // PCM16 size is frame × channels × 2 bytes: 120 × 2 × 2 = 480 for stereo and 120 × 1 × 2 = 240
    // for mono.
    size_t pcm_bytes; // payload size when PCM is sent
    bool warns;
  };
  // Case 2: 480 stereo samples would make 1920 bytes of PCM16, so the engine switches to Opus and
  // warns. Case 3: stereo was asked for but the server welcomes with one channel, so the payload
  // uses the server's channel count.
  const Case cases[] = {
      {false, true, 120, 2, proto::CodecKind::Pcm16, proto::CodecKind::Pcm16, 480, false},
      {false, true, 480, 2, proto::CodecKind::Pcm16, proto::CodecKind::Opus, 0, true},
      {false, true, 120, 1, proto::CodecKind::Pcm16, proto::CodecKind::Pcm16, 240, false},
      {true, false, 240, 1, proto::CodecKind::Opus, proto::CodecKind::Opus, 0, false},
  };
  const std::string warning =
      "PCM frames would be too large for this server's frame size; using Opus";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "opus " << c.opus << ", frame " << c.frame << ", channels "
                                      << int(c.welcome_channels));
    auto& logs = LogCapture::get();
    // The warning count is taken before and after, because the log capture is shared across tests.
    const size_t warned_before = logs.count(log::Target::Engine, log::Warn, warning);
    ScriptedPeer peer;
    JoinConfig config = quiet_config(peer);
    config.opus = c.opus;
    config.stereo = c.stereo;
    config.tone = 440.0f;
    std::optional<proto::Join> asked;
    auto engine =
        start_answered(peer, config, {welcome(2, c.frame, c.welcome_channels)}, {}, &asked);
    ASSERT_TRUE(engine) << engine.error().render();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->codec, c.asked);
    // The Join asks for the configured channels, whatever the Welcome later grants.
    EXPECT_EQ(asked->channels, c.stereo ? 2 : 1);

    std::vector<uint32_t> seqs;
    for (int i = 0; i < 5; ++i) {
      auto audio = peer.receive_kind<proto::Audio>();
      ASSERT_TRUE(audio);
      EXPECT_EQ(audio->codec, c.sent);
      EXPECT_EQ(audio->peer, 0);
      if (c.sent == proto::CodecKind::Pcm16) {
        EXPECT_EQ(audio->payload.size(), c.pcm_bytes);
      } else {
        // An Opus payload is checked by decoding it into a buffer sized from the server's frame
        // and channel count.
        proto::Decoder decoder;
        std::vector<float> out(size_t{c.frame} * c.welcome_channels);
        EXPECT_TRUE(decoder.decode(proto::CodecKind::Opus, c.welcome_channels, audio->payload, out))
            << "an Opus frame of the session's size and channels";
      }
      seqs.push_back(audio->seq);
    }
    for (size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_EQ(seqs[i], i) << "sequence numbers count from 0";
    }
    EXPECT_EQ(logs.count(log::Target::Engine, log::Warn, warning),
              warned_before + (c.warns ? 1 : 0));
  }
}

std::vector<std::string> builds_and_releases(const FakeAudioLayer& layer) {
  std::vector<std::string> out;
  for (const auto& call : layer.calls) {
    // rfind with position 0 tests for a prefix: only stream builds and releases are kept from the
    // layer's call log.
    if (call.rfind("build ", 0) == 0 || call.rfind("release ", 0) == 0) {
      out.push_back(call);
    }
  }
  return out;
}

TEST(Engine, OpensTheDevicesAndClosesInputBeforeOutput) {
  struct Case {
    const char* what;
    bool listen_only;
    std::optional<float> tone;
    std::vector<std::string> expected;
  };
  // The output is built before the input and released after it. Listen-only and tone modes open no
  // input at all.
  const Case cases[] = {
      {"input and output",
       false,
       std::nullopt,
       {"build output Speakers",
        "build input Mic",
        "release input Mic",
        "release output Speakers"}},
      {"listen only", true, std::nullopt, {"build output Speakers", "release output Speakers"}},
      {"test tone", false, 440.0f, {"build output Speakers", "release output Speakers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioLayer layer({fake_host()});
    ScriptedPeer peer;
    JoinConfig config = quiet_config(peer);
    config.no_audio = false;
    config.listen_only = c.listen_only;
    config.tone = c.tone;
    auto engine = start_answered(peer, config, {welcome()}, {&layer, {}});
    ASSERT_TRUE(engine) << engine.error().render();
    if (c.tone) {
      EXPECT_TRUE(peer.receive_kind<proto::Audio>()) << "the tone is sent";
    }
    // leave is expected to have closed the devices by the time it returns, since the call log is
    // read right after.
    engine->leave();
    EXPECT_EQ(builds_and_releases(layer), c.expected);
  }
}

TEST(Engine, DeviceFailureLeavesAndReportsTheError) {
  // The speakers' stream fails to build, so start fails after the join succeeded.
  FakeAudioLayer layer({fake_host("device unplugged")});
  ScriptedPeer peer;
  JoinConfig config = quiet_config(peer);
  config.no_audio = false;
  auto engine = start_answered(peer, config, {welcome()}, {&layer, {}});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().render(), "opening output Speakers: device unplugged");
  // Because the server had already admitted us, a failed start still leaves the session.
  EXPECT_EQ(leaves_within(peer, 400ms), 3u);
  // The network threads end by themselves: the pings stop.
  peer.collect<proto::Ping>(300ms);
  EXPECT_TRUE(peer.collect<proto::Ping>(400ms).empty());
}

// A stop request (Ctrl-C in the terminal client) before or during the join
// ends the start without a session: nothing started, nothing more sent.
TEST(Engine, StopRequestEndsTheJoin) {
  // Checked twice: with the stop requested before start, and while waiting for a silent server to
  // answer.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the start" : "while joining a silent server");
    ScriptedPeer silent;
    std::stop_source stop;
    if (before) {
      stop.request_stop();
    }
    const JoinConfig config = quiet_config(silent);
    auto pending =
        std::async(std::launch::async, [&] { return Engine::start(config, {}, stop.get_token()); });
    if (!before) {
      ASSERT_TRUE(silent.receive_kind<proto::Join>());
      stop.request_stop();
    }
    // Within one read time-out of the socket (250 ms), not the join's 5 s.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    auto engine = pending.get();
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().render(), "joining was cancelled");
    // Any datagram after the failed start is a failure; in the "before" case even a Join counts.
    while (auto got = silent.receive(300ms)) {
      ADD_FAILURE() << "sent after the start ended: type " << int(got->packet.type());
    }
  }
}

// An audio layer whose one stream takes until the test lets it be built, as a
// slow device does; it notes when the stream is released.
class SlowAudioLayer final : public AudioLayer {
 public:
  // Delegates everything to the fake layer; only stream building is slowed down and observed.
  explicit SlowAudioLayer(FakeAudioLayer& layer)
      : layer_(layer) {}

  // Lets the blocked build_stream continue.
  void open() { opened_.set_value(); }
  // Waits up to 5 s of real time for the engine to enter build_stream; the promise takes one
  // value, so this layer supports a single build.
  bool building() { return building_.get_future().wait_for(5s) == std::future_status::ready; }
  bool released() const { return released_.load(); }

  std::vector<AudioHost> hosts() override { return layer_.hosts(); }
  AudioHost default_host() override { return layer_.default_host(); }
  Result<std::vector<AudioDevice>> devices(const AudioHost& host) override {
    return layer_.devices(host);
  }
  std::optional<AudioDevice> default_device(const AudioHost& host, Direction direction) override {
    return layer_.default_device(host, direction);
  }
  Result<uint16_t> default_channels(const AudioDevice& device, Direction direction) override {
    return layer_.default_channels(device, direction);
  }
  Result<std::vector<ConfigRange>> supported_configs(const AudioDevice& device,
                                                     Direction direction) override {
    return layer_.supported_configs(device, direction);
  }
  Result<std::unique_ptr<DeviceStream>> build_stream(const AudioDevice& device,
                                                     Direction direction,
                                                     const StreamRequest& request,
                                                     DataCallback data,
                                                     ErrorCallback error) override {
    // Signals the test, then blocks the engine's thread until open() is called.
    building_.set_value();
    opened_future_.wait();
    auto built = layer_.build_stream(device, direction, request, std::move(data), std::move(error));
    if (!built) {
      return built;
    }
    // Wraps the built stream so its destruction can be observed from the test.
    return std::make_unique<NotingStream>(std::move(*built), released_);
  }

 private:
  class NotingStream final : public DeviceStream {
   public:
    NotingStream(std::unique_ptr<DeviceStream> inner, std::atomic<bool>& released)
        : inner_(std::move(inner))
        , released_(released) {}
    // The inner stream is destroyed first, so released reads true only after the real stream is
    // gone.
    ~NotingStream() override {
      inner_.reset();
      released_.store(true);
    }
    Result<void> start() override { return inner_->start(); }

   private:
    std::unique_ptr<DeviceStream> inner_;
    std::atomic<bool>& released_;
  };

  FakeAudioLayer& layer_;
  std::atomic<bool> released_{false};
  std::promise<void> building_;
  std::promise<void> opened_;
  // Shared so that build_stream can wait on it while the promise stays usable through open().
  std::shared_future<void> opened_future_ = opened_.get_future().share();
};

// A stop request while the devices open ends the start at once; the session
// is left, and the engine thread closes the device it was opening once it is
// open, and ends.
TEST(Engine, StopRequestWhileTheDevicesOpenLeavesAtOnce) {
  FakeAudioLayer layer({fake_host()});
  SlowAudioLayer slow(layer);
  ScriptedPeer peer;
  JoinConfig config = quiet_config(peer);
  config.no_audio = false;
  config.listen_only = true;
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return Engine::start(config, {&slow, {}}, stop.get_token());
  });
  ASSERT_TRUE(peer.answer_join({welcome()}));
  // The engine thread is now blocked inside build_stream.
  ASSERT_TRUE(slow.building());
  stop.request_stop();
  // Start must return without waiting for the device to finish opening.
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "still waiting for the device";
  auto engine = pending.get();
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().render(), "joining was cancelled");
  EXPECT_EQ(leaves_within(peer, 400ms), 3u);

  // The late-opened stream is expected to be closed by the engine thread, which then ends.
  slow.open();
  EXPECT_TRUE(eventually([&] { return slow.released(); }))
      << "the device opened too late is closed";
  peer.collect<proto::Ping>(300ms);
  EXPECT_TRUE(peer.collect<proto::Ping>(400ms).empty()) << "the network threads ended";
}

// The SetMix datagrams that come until `expected` have (within a second), and
// any that follow within 300 ms: the repeats are 100 ms apart, so one more
// than is due would come within that.
std::vector<proto::SetMix> set_mixes(ScriptedPeer& peer, size_t expected) {
  std::vector<proto::SetMix> seen;
  // Clock is the steady clock used for real-time deadlines.
  const auto give_up = Clock::now() + 1s;
  while (seen.size() < expected && Clock::now() < give_up) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    // At least 1 ms is used, because the time left can reach zero or go negative between the loop
    // check and this line.
    if (auto got = peer.receive_kind<proto::SetMix>(std::max(left, 1ms))) {
      seen.push_back(*got);
    }
  }
  // Taken afterwards: any repeat beyond what is due would come within 300 ms, since repeats are
  // 100 ms apart.
  for (const auto& got : peer.collect<proto::SetMix>(300ms)) {
    seen.push_back(*got.packet.get_if<proto::SetMix>());
  }
  return seen;
}

// A mix change whose first SetMix is lost still reaches the server: the
// engine thread sends the latest setting for that peer twice more, and only
// that one after a quick run of changes (a slider drag).
TEST(Engine, MixChangesAreSentAgain) {
  ScriptedPeer peer;
  auto engine = start_answered(peer, quiet_config(peer), {welcome()});
  ASSERT_TRUE(engine) << engine.error().render();

  engine->set_peer_mix(9, 0.5f, 0.25f);
  auto first = peer.receive_kind<proto::SetMix>();
  ASSERT_TRUE(first) << "sent at once";
  EXPECT_EQ(*first, (proto::SetMix{9, 0.5f, 0.25f}));
  // Lost on the way: the server sees only what follows.
  EXPECT_EQ(set_mixes(peer, 2), (std::vector<proto::SetMix>(2, proto::SetMix{9, 0.5f, 0.25f})));

  // A drag: every value goes out once, the last one twice more; another
  // peer's change has repeats of its own.
  for (float gain : {0.6f, 0.7f, 0.8f}) {
    engine->set_peer_mix(9, gain, 0.0f);
  }
  engine->set_peer_mix(4, 0.0f, -1.0f);
  // Each change goes out at once: 0.6, 0.7, 0.8 for peer 9 and then peer 4. Only the latest value
  // per peer is repeated, twice each, alternating between the two peers.
  const std::vector<proto::SetMix> expected{{9, 0.6f, 0.0f},
                                            {9, 0.7f, 0.0f},
                                            {9, 0.8f, 0.0f},
                                            {4, 0.0f, -1.0f},
                                            {9, 0.8f, 0.0f},
                                            {4, 0.0f, -1.0f},
                                            {9, 0.8f, 0.0f},
                                            {4, 0.0f, -1.0f}};
  EXPECT_EQ(set_mixes(peer, expected.size()), expected);
}

// A Link session whose tempo, clock and peers the test sets.
struct FakeLink final : LinkApi {
  // An arbitrary Link clock reading in microseconds; peers() reports peer_count.
  int64_t now = 777'000'000;
  double bpm = 120.0;
  uint64_t peer_count = 2;
  std::vector<double> forced;

  int64_t clock() override { return now; }
  double tempo() override { return bpm; }
  double beat_at(int64_t, double) override { return 0.0; }
  // Records each forced tempo and adopts it, so later tempo reads return it.
  void force(double tempo, double, int64_t, double) override {
    forced.push_back(tempo);
    bpm = tempo;
  }
  uint64_t peers() override { return peer_count; }
};

// A Link made by the engine thread through the platform's factory; it notes
// its creation and destruction among the fake audio layer's calls, which only
// the engine thread appends to while the session runs.
struct NotingLink final : LinkApi {
  // Appends to the fake layer's call log, so Link creation and destruction are ordered among the
  // device builds and releases.
  explicit NotingLink(std::vector<std::string>& calls)
      : calls(calls) {}
  ~NotingLink() override { calls.push_back("destroy link"); }

  int64_t clock() override { return 0; }
  double tempo() override { return 120.0; }
  double beat_at(int64_t, double) override { return 0.0; }
  void force(double, double, int64_t, double) override {}
  uint64_t peers() override { return 4; }

  // A reference to the layer's vector; the Link must not outlive the layer.
  std::vector<std::string>& calls;
};

TEST(Engine, MakesLinkAfterTheDevicesAndDestroysItBeforeThem) {
  struct Case {
    bool no_link;
    std::optional<uint64_t> link_peers;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false,
       4,
       {"build output Speakers",
        "build input Mic",
        "make link at 120 bpm",
        "destroy link",
        "release input Mic",
        "release output Speakers"}},
      {true,
       std::nullopt,
       {"build output Speakers",
        "build input Mic",
        "release input Mic",
        "release output Speakers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_link ? "Link off" : "Link on");
    FakeAudioLayer layer({fake_host()});
    // The factory gets the starting tempo; fmt prints 120.0 as "120".
    LinkFactory make_link = [&layer](double bpm) {
      layer.calls.push_back(fmt::format("make link at {} bpm", bpm));
      return std::make_unique<NotingLink>(layer.calls);
    };
    ScriptedPeer peer;
    JoinConfig config = quiet_config(peer);
    config.no_audio = false;
    config.no_link = c.no_link;
    auto engine = start_answered(peer, config, {welcome()}, {&layer, make_link});
    ASSERT_TRUE(engine) << engine.error().render();
    // With Link on, NotingLink reports 4 peers; with Link off, link_peers stays empty.
    EXPECT_TRUE(eventually([&] { return engine->status().link_peers == c.link_peers; }))
        << "the Link step stores the peer count";
    engine->leave();
    std::vector<std::string> order;
    // Keeps only device and Link entries from the shared call log.
    for (const auto& call : layer.calls) {
      if (call.rfind("build ", 0) == 0 || call.rfind("release ", 0) == 0 ||
          call.find(" link") != std::string::npos) {
        order.push_back(call);
      }
    }
    EXPECT_EQ(order, c.expected);
  }
}

TEST(EngineLinkStep, AlignsOnlyWithTempoAndClockAndSendsLocalChanges) {
  ScriptedPeer peer;
  auto pending = std::async(std::launch::async, [&] {
    // Joins directly through Session, so the test can drive the Link step by hand, with Opus, one
    // channel and depth 3.
    return Session::join(peer.address(), "ann", proto::CodecKind::Opus, 1, 3);
  });
  peer.answer_join({welcome()});
  auto session = pending.get();
  ASSERT_TRUE(session) << session.error().render();
  SessionShared& shared = *session->shared();
  FakeLink link;
  LinkSyncState sync;
  // Starts at uint64 max so that a stored count of 2 is visible.
  std::atomic<uint64_t> peers{std::numeric_limits<uint64_t>::max()};

  // Without a server tempo there is nothing to align, yet Link's peer count is stored.
  EXPECT_FALSE(detail::link_step(*session, link, sync, peers));
  EXPECT_EQ(peers.load(), 2u) << "the peer count is stored on every step";
  {
    std::lock_guard lock(shared.tempo.mutex);
    shared.tempo.value = proto::TempoState{120.0, 0.0, 0, 4.0, 1, 0};
  }
  // A tempo is known but there is no clock offset yet, so nothing is forced on Link.
  EXPECT_FALSE(detail::link_step(*session, link, sync, peers));
  EXPECT_TRUE(link.forced.empty()) << "no alignment before the first Pong";

  // A server clock far ahead of ours.
  const uint64_t sent = proto::now_us();
  {
    std::lock_guard lock(shared.rtt.mutex);
    // A sample whose server time is 900,000 s ahead of ours, with a 2 ms round trip, gives a large
    // positive offset.
    shared.rtt.value.add_sample(sent, sent + 900'000'000'000, sent + 2000);
  }
  const int64_t offset = *shared.rtt.value.offset_us();
  EXPECT_FALSE(detail::link_step(*session, link, sync, peers));
  // With both tempo and offset known, the tempo's new version is forced into Link once.
  EXPECT_EQ(link.forced, std::vector<double>{120.0}) << "a new version is applied to Link";

  // A local tempo change in Link, to 100 bpm, must be sent to the server; the peer count dropping
  // to 0 must also be stored.
  link.bpm = 100.0;
  link.peer_count = 0;
  const uint64_t before = proto::now_us();
  auto change = detail::link_step(*session, link, sync, peers);
  const uint64_t after = proto::now_us();
  ASSERT_TRUE(change);
  EXPECT_EQ(peers.load(), 0u);
  auto sent_tempo = peer.receive_kind<proto::Tempo>();
  ASSERT_TRUE(sent_tempo);
  EXPECT_EQ(sent_tempo->state.bpm, 100.0);
  // The sent tempo has version 0 and author 0.
  EXPECT_EQ(sent_tempo->state.version, 0u);
  EXPECT_EQ(sent_tempo->state.author, 0);
  // Stamped in the server's clock: our clock plus the offset.
  EXPECT_GE(sent_tempo->state.origin_us, before + offset);
  EXPECT_LE(sent_tempo->state.origin_us, after + offset);
  EXPECT_TRUE(LogCapture::get().wait_for(
      log::Target::Engine, log::Info, "sending local tempo change tempo=100.00"));

  // Right after sending, the next step sends nothing, as local changes are limited to one per
  // second.
  EXPECT_FALSE(detail::link_step(*session, link, sync, peers)) << "at most once a second";
  EXPECT_FALSE(peer.receive_kind<proto::Tempo>(100ms));
}

} // namespace
} // namespace quorvel::client
