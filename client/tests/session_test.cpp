#include "quorvel/client/session.hpp"
#include "quorvel/proto/codec.hpp"
#include "scripted_peer.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <string>

namespace quorvel::client {
namespace {

using namespace test_support;
using proto::Packet;

[[maybe_unused]] auto* const log_capture =
    ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);

Result<Session> join(const ScriptedPeer& peer,
                     proto::CodecKind codec = proto::CodecKind::Opus,
                     uint8_t channels = 1,
                     unsigned jitter = 3,
                     const std::string& name = "ann") {
  return Session::join(peer.address(), name, codec, channels, jitter);
}

// Joins against the peer, which answers the first Join with `answers`.
Result<Session> join_answered(ScriptedPeer& peer, const std::vector<Packet>& answers) {
  auto pending = std::async(std::launch::async, [&] { return join(peer); });
  EXPECT_TRUE(peer.answer_join(answers));
  return pending.get();
}

bool ended(const std::weak_ptr<SessionShared>& shared) {
  return eventually([&] { return shared.expired(); }, 2000ms);
}

TEST(SessionJoin, ResendsEveryHalfSecondAndGivesUpAfterFiveSeconds) {
  ScriptedPeer peer;
  const auto begin = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return join(peer); });
  auto joins = peer.collect<proto::Join>(5800ms);
  auto result = pending.get();
  const auto elapsed = Clock::now() - begin;

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(),
            "no answer from " + peer.address().text() +
                " after 5 s (is the server running and UDP port open?)");
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LE(elapsed, 5900ms);
  ASSERT_GE(joins.size(), 9u);
  EXPECT_LE(joins.size(), 11u);
  for (size_t i = 1; i < joins.size(); ++i) {
    const auto gap = joins[i].at - joins[i - 1].at;
    EXPECT_GE(gap, 400ms) << "join " << i;
    EXPECT_LE(gap, 800ms) << "join " << i;
  }
  const auto* first = joins.front().packet.get_if<proto::Join>();
  EXPECT_EQ(*first, (proto::Join{proto::CodecKind::Opus, 120, 1, "ann"}));
  for (const auto& j : joins) {
    EXPECT_EQ(j.packet, joins.front().packet) << "every Join is the same datagram";
  }
}

TEST(SessionJoin, AsksForTheCodecAndChannelsGiven) {
  ScriptedPeer peer;
  auto pending = std::async(std::launch::async,
                            [&] { return join(peer, proto::CodecKind::Pcm16, 2, 3, "bob"); });
  auto asked = peer.answer_join({welcome()});
  ASSERT_TRUE(pending.get());
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, (proto::Join{proto::CodecKind::Pcm16, 120, 2, "bob"}));
}

TEST(SessionJoin, RefusedBeforeWelcomeEndsAtOnce) {
  ScriptedPeer peer;
  const auto begin = Clock::now();
  auto result = join_answered(peer, {proto::Refused{"session is full"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "server refused to let us in: session is full");
  EXPECT_LT(Clock::now() - begin, 1500ms);
}

TEST(SessionJoin, WelcomeBuildsTheSharedState) {
  struct Case {
    uint8_t welcome_channels;
    uint8_t session_channels;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{5, 2}}) {
    SCOPED_TRACE(::testing::Message() << "Welcome.channels " << int(c.welcome_channels));
    ScriptedPeer peer;
    auto pending =
        std::async(std::launch::async, [&] { return join(peer, proto::CodecKind::Opus, 1, 4); });
    peer.answer_join({welcome(42, 240, c.welcome_channels)});
    auto session = pending.get();
    ASSERT_TRUE(session) << session.error().render();
    const SessionShared& shared = *session->shared();
    EXPECT_EQ(shared.own_id, 42);
    EXPECT_EQ(shared.frame_size, 240);
    EXPECT_EQ(shared.channels, c.session_channels);
    EXPECT_TRUE(shared.running);
    EXPECT_FALSE(shared.tempo.value);
    EXPECT_TRUE(shared.roster.value.empty());
    EXPECT_EQ(shared.playback.value.jitter.target(), 4u);
    EXPECT_EQ(shared.playback.value.frame.size(), 240u * c.session_channels);
  }
}

TEST(SessionJoin, WelcomeWithAnUnusableFrameSizeLeavesAndFails) {
  for (uint16_t frame : {uint16_t{0}, uint16_t{100}, uint16_t{960}}) {
    SCOPED_TRACE(frame);
    ScriptedPeer peer;
    auto result = join_answered(peer, {welcome(7, frame, 1)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "the server's frame size is unusable: frame size " + std::to_string(frame) +
                  " not supported (use 120, 240 or 480)");
    EXPECT_EQ(peer.collect<proto::Leave>(300ms).size(), 3u);
  }
}

TEST(SessionJoin, TempoBeforeWelcomeSeedsTheSessionTempo) {
  proto::TempoState first{100.0, 0.0, 5, 4.0, 1, 0};
  proto::TempoState second{133.5, 2.0, 9, 3.0, 2, 4};
  ScriptedPeer peer;
  // Noise the handshake must step over: an undecodable datagram and kinds it
  // does not expect.
  auto pending = std::async(std::launch::async, [&] { return join(peer); });
  ASSERT_TRUE(peer.receive_kind<proto::Join>());
  peer.send_bytes({0x01, 0x02, 0x03});
  peer.send(proto::Pong{1, 2});
  peer.send(proto::Tempo{first});
  peer.send(proto::Roster{{{1, "zed"}}});
  peer.send(proto::Tempo{second});
  peer.send(welcome());
  auto session = pending.get();
  ASSERT_TRUE(session) << session.error().render();
  EXPECT_EQ(session->shared()->tempo.value, second);
  EXPECT_TRUE(session->shared()->roster.value.empty()) << "the roster is the receive thread's";
}

TEST(SessionJoin, LateWelcomeAfterSeveralJoinsStillJoins) {
  ScriptedPeer peer;
  auto pending = std::async(std::launch::async, [&] { return join(peer); });
  ASSERT_TRUE(peer.receive_kind<proto::Join>());
  ASSERT_TRUE(peer.receive_kind<proto::Join>(1500ms)) << "the Join is sent again";
  peer.send(welcome(3));
  auto session = pending.get();
  ASSERT_TRUE(session) << session.error().render();
  EXPECT_EQ(session->shared()->own_id, 3);
}

class SessionThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto joined = join_answered(peer_, {welcome(7, 120, 2)});
    ASSERT_TRUE(joined) << joined.error().render();
    session_.emplace(std::move(*joined));
    shared_ = session_->shared();
  }
  void TearDown() override {
    if (session_) {
      session_->leave();
    }
  }

  ScriptedPeer peer_;
  std::optional<Session> session_;
  std::shared_ptr<SessionShared> shared_;
};

TEST_F(SessionThreads, ReceiveThreadStoresWhatTheServerSends) {
  ASSERT_TRUE(session_->spawn_receiver());

  peer_.send(proto::Audio{0, 0, proto::CodecKind::Pcm16, {1, 2, 3, 4}});
  peer_.send(proto::Audio{9, 1, proto::CodecKind::Opus, {5}});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->playback.mutex);
    return shared_->playback.value.jitter.buffered() == 2;
  })) << "Audio from any peer id goes into the one jitter buffer";

  auto ping = peer_.receive_kind<proto::Ping>();
  ASSERT_TRUE(ping);
  peer_.send(proto::Pong{ping->sent_us, 123456});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->rtt.mutex);
    return shared_->rtt.value.size() == 1;
  }));

  peer_.send(proto::Roster{{{7, "ann"}, {8, "bob"}}});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->roster.mutex);
    return shared_->roster.value == std::vector<proto::RosterEntry>{{7, "ann"}, {8, "bob"}};
  }));
  EXPECT_TRUE(
      LogCapture::get().wait_for(log::Target::Session, log::Info, "in the session: ann, bob"));

  peer_.send(proto::Roster{});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->roster.mutex);
    return shared_->roster.value.empty();
  }));
  EXPECT_TRUE(LogCapture::get().wait_for(log::Target::Session, log::Info, "in the session: "));

  // Undecodable datagrams and kinds a client does not expect change nothing.
  peer_.send_bytes({0x51, 0x56, 0x09, 0x01});
  peer_.send(proto::Join{});
  peer_.send(welcome(99));
  peer_.send(proto::Leave{});
  peer_.send(proto::Audio{0, 2, proto::CodecKind::Opus, {}});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->playback.mutex);
    return shared_->playback.value.jitter.buffered() == 3;
  })) << "the thread goes on after them";
  EXPECT_TRUE(shared_->running);
}

TEST_F(SessionThreads, TempoIsLoggedOncePerVersion) {
  ASSERT_TRUE(session_->spawn_receiver());
  const proto::TempoState v5{97.125, 1.0, 100, 4.0, 5, 3};
  proto::TempoState v5_again = v5;
  v5_again.beat = 9.0;
  const proto::TempoState v6{64.0, 0.0, 200, 4.0, 6, 0};

  peer_.send(proto::Tempo{v5});
  peer_.send(proto::Tempo{v5_again});
  peer_.send(proto::Tempo{v6});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->tempo.mutex);
    return shared_->tempo.value == v6;
  }));
  auto& logs = LogCapture::get();
  EXPECT_EQ(logs.count(log::Target::Session, log::Info, "session tempo tempo=97.12 by=3"), 1u);
  EXPECT_EQ(logs.count(log::Target::Session, log::Info, "session tempo tempo=64.00 by=0"), 1u);

  peer_.send(proto::Tempo{v5_again});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->tempo.mutex);
    return shared_->tempo.value == v5_again;
  })) << "an older version is stored too";
}

TEST_F(SessionThreads, RefusedDuringTheSessionEndsIt) {
  ASSERT_TRUE(session_->spawn_receiver());
  std::weak_ptr<SessionShared> weak = shared_;
  peer_.send(proto::Refused{"kicked for testing"});
  EXPECT_TRUE(eventually([&] { return !shared_->running.load(); }));
  {
    std::lock_guard lock(shared_->disconnect_reason.mutex);
    EXPECT_EQ(shared_->disconnect_reason.value, "kicked for testing");
  }
  EXPECT_TRUE(LogCapture::get().wait_for(
      log::Target::Session, log::Error, "server dropped us: kicked for testing"));

  session_.reset();
  shared_.reset();
  EXPECT_TRUE(ended(weak)) << "the receive and ping threads end by themselves";
}

TEST_F(SessionThreads, RemoteTextIsLoggedEscapedAndStoredAsSent) {
  ASSERT_TRUE(session_->spawn_receiver());
  const std::string retitle = "\x1b]0;owned\aann";
  const std::string clear = "bob\x1b[2J\nforged line";
  peer_.send(proto::Roster{{{7, retitle}, {8, clear}}});
  EXPECT_TRUE(LogCapture::get().wait_for(
      log::Target::Session,
      log::Info,
      "in the session: \\u{1b}]0;owned\\u{7}ann, bob\\u{1b}[2J\\nforged line"));
  {
    std::lock_guard lock(shared_->roster.mutex);
    EXPECT_EQ(shared_->roster.value, (std::vector<proto::RosterEntry>{{7, retitle}, {8, clear}}));
  }

  const std::string reason = "bye\n\x1b[31mfake error\u202e";
  peer_.send(proto::Refused{reason});
  EXPECT_TRUE(LogCapture::get().wait_for(
      log::Target::Session, log::Error, "server dropped us: bye\\n\\u{1b}[31mfake error\\u{202e}"));
  std::lock_guard lock(shared_->disconnect_reason.mutex);
  EXPECT_EQ(shared_->disconnect_reason.value, reason) << "the front end escapes where it prints";
}

// 16 players with names of 255 bytes: a roster of about 4 kB in one datagram.
TEST_F(SessionThreads, RosterOfTheLongestNamesArrivesWhole) {
  ASSERT_TRUE(session_->spawn_receiver());
  std::vector<proto::RosterEntry> players;
  for (uint16_t id = 1; id <= 16; ++id) {
    players.push_back({id, std::string(255, static_cast<char>('a' + id))});
  }
  const Packet roster = proto::Roster{players};
  ASSERT_GT(roster.encode().size(), 4000u);
  peer_.send(roster);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->roster.mutex);
    return shared_->roster.value == players;
  }));
}

// The receive thread's clock, moved by hand; ahead of the real clock that
// stamps the Pings, so that a Pong counts as a round trip.
std::atomic<uint64_t> fake_now_us{1'000'000'000'000};
uint64_t fake_clock() {
  return fake_now_us.load();
}

// Five seconds without a datagram that shows we are still a player end the
// session as a Refused would.
TEST_F(SessionThreads, SilentServerEndsTheSessionAfterFiveSeconds) {
  constexpr uint64_t kFive = 5'000'000;
  const uint64_t start = fake_now_us.load();
  ASSERT_TRUE(session_->spawn_receiver(fake_clock));
  // The thread reads the clock first: give it time to start.
  ASSERT_TRUE(peer_.receive_kind<proto::Ping>());
  const auto pass = 600ms; // more than two read time-outs

  fake_now_us = start + kFive - 1;
  std::this_thread::sleep_for(pass);
  EXPECT_TRUE(shared_->running) << "silent for just under 5 s";

  // Any datagram at all counts as an answer, one that does not decode too; its
  // DEBUG line shows that it has been read at this instant of the clock.
  auto& session_log = log::logger(log::Target::Session);
  const log::Level level = session_log.level();
  session_log.set_level(log::Debug);
  auto bad_packets = [] {
    size_t n = 0;
    for (const auto& line : LogCapture::get().lines()) {
      n += line.level == log::Debug && line.text.starts_with("bad packet: ");
    }
    return n;
  };
  const size_t bad_before = bad_packets();
  peer_.send_bytes({0x01, 0x02, 0x03});
  const bool read = eventually([&] { return bad_packets() > bad_before; });
  session_log.set_level(level);
  ASSERT_TRUE(read);
  fake_now_us = start + 2 * kFive - 2;
  std::this_thread::sleep_for(pass);
  EXPECT_TRUE(shared_->running) << "5 s after the start but not after the last datagram";

  // The server answers anyone's Ping, players or not: a Pong shows nothing.
  auto ping = peer_.receive_kind<proto::Ping>();
  ASSERT_TRUE(ping);
  peer_.send(proto::Pong{ping->sent_us, 42});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->rtt.mutex);
    return shared_->rtt.value.size() == 1;
  }));

  fake_now_us = start + 2 * kFive;
  EXPECT_TRUE(eventually([&] { return !shared_->running.load(); }));
  {
    std::lock_guard lock(shared_->disconnect_reason.mutex);
    EXPECT_EQ(shared_->disconnect_reason.value,
              "the server stopped answering (nothing received for 5 s)");
  }
  EXPECT_TRUE(LogCapture::get().wait_for(
      log::Target::Session, log::Error, "the server stopped answering (nothing received for 5 s)"));
}

TEST_F(SessionThreads, PingsFastTwentyTimesThenSlowly) {
  ASSERT_TRUE(session_->spawn_receiver());
  auto pings = peer_.collect<proto::Ping>(2300ms);
  ASSERT_GE(pings.size(), 21u);
  const auto t0 = pings.front().at;
  auto count_between = [&](auto from, auto to) {
    return std::count_if(pings.begin(), pings.end(), [&](const auto& p) {
      return p.at - t0 >= from && p.at - t0 < to;
    });
  };
  EXPECT_GE(count_between(0ms, 1000ms), 15);
  EXPECT_LE(count_between(0ms, 1000ms), 21);
  EXPECT_GE(pings[20].at - pings[19].at, 200ms) << "the 21st ping follows the 20th after 250 ms";
  EXPECT_GE(count_between(1300ms, 2300ms), 3);
  EXPECT_LE(count_between(1300ms, 2300ms), 5);
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GT(pings[i].packet.get_if<proto::Ping>()->sent_us,
              pings[i - 1].packet.get_if<proto::Ping>()->sent_us)
        << "each ping carries the clock";
  }
}

TEST_F(SessionThreads, LeaveSendsThreeLeavesAndStopsTheThreads) {
  ASSERT_TRUE(session_->spawn_receiver());
  auto queue = CaptureQueue::create();
  CaptureSender& frames = queue.first;
  CaptureReceiver& frames_out = queue.second;
  auto encoder = proto::Encoder::create(proto::CodecKind::Pcm16, 128000, 2);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(session_->spawn_sender(std::move(frames_out), std::move(*encoder)));
  ASSERT_TRUE(peer_.receive_kind<proto::Ping>());

  std::weak_ptr<SessionShared> weak = shared_;
  session_->leave();
  EXPECT_FALSE(shared_->running);
  EXPECT_EQ(peer_.collect<proto::Leave>(500ms).size(), 3u);

  session_.reset();
  shared_.reset();
  frames.reset();
  EXPECT_TRUE(ended(weak)) << "receive, ping and send threads end by themselves";
  EXPECT_TRUE(peer_.collect<proto::Ping>(300ms).empty());
}

TEST_F(SessionThreads, SendThreadNumbersFramesFromZero) {
  auto queue = CaptureQueue::create();
  CaptureSender& frames = queue.first;
  CaptureReceiver& frames_out = queue.second;
  auto encoder = proto::Encoder::create(proto::CodecKind::Pcm16, 128000, 2);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(session_->spawn_sender(std::move(frames_out), std::move(*encoder)));

  std::vector<CaptureFrame> sent;
  for (int i = 0; i < 20; ++i) {
    CaptureFrame frame(240, 0.0f);
    frame[0] = static_cast<float>(i) / 100.0f;
    sent.push_back(frame);
    // The queue holds 8: pace the frames as a device would.
    ASSERT_TRUE(eventually([&] { return frames.try_send(CaptureFrame(frame)); }));
  }
  for (uint32_t i = 0; i < sent.size(); ++i) {
    auto audio = peer_.receive_kind<proto::Audio>();
    ASSERT_TRUE(audio) << "frame " << i;
    EXPECT_EQ(audio->peer, 0);
    EXPECT_EQ(audio->seq, i);
    EXPECT_EQ(audio->codec, proto::CodecKind::Pcm16);
    EXPECT_EQ(audio->payload, proto::f32_to_pcm16(sent[i]));
  }
  std::weak_ptr<SessionShared> weak = shared_;
  frames.reset();
  session_.reset();
  shared_.reset();
  EXPECT_TRUE(ended(weak)) << "the send thread ends when the queue loses its senders";
}

TEST_F(SessionThreads, EncodeFailureSkipsTheFrameNotTheNumber) {
  auto queue = CaptureQueue::create();
  CaptureSender& frames = queue.first;
  CaptureReceiver& frames_out = queue.second;
  auto encoder = proto::Encoder::create(proto::CodecKind::Opus, 128000, 2);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(session_->spawn_sender(std::move(frames_out), std::move(*encoder)));

  // 7 samples per channel is no Opus frame size.
  ASSERT_TRUE(frames.try_send(CaptureFrame(240, 0.1f)));
  ASSERT_TRUE(frames.try_send(CaptureFrame(14, 0.1f)));
  ASSERT_TRUE(frames.try_send(CaptureFrame(240, 0.1f)));
  auto first = peer_.receive_kind<proto::Audio>();
  auto second = peer_.receive_kind<proto::Audio>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(second->codec, proto::CodecKind::Opus);
  EXPECT_TRUE(peer_.collect<proto::Audio>(200ms).empty());
  bool warned = false;
  for (const auto& line : LogCapture::get().lines()) {
    warned |= line.level == log::Warn && line.text.rfind("encode: opus: ", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(SessionThreads, SendThreadDropsFramesAfterRunningIsCleared) {
  auto queue = CaptureQueue::create();
  CaptureSender& frames = queue.first;
  CaptureReceiver& frames_out = queue.second;
  auto encoder = proto::Encoder::create(proto::CodecKind::Pcm16, 128000, 2);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(session_->spawn_sender(std::move(frames_out), std::move(*encoder)));
  ASSERT_TRUE(frames.try_send(CaptureFrame(240, 0.0f)));
  ASSERT_TRUE(peer_.receive_kind<proto::Audio>());

  shared_->running = false;
  frames.try_send(CaptureFrame(240, 0.0f));
  EXPECT_TRUE(peer_.collect<proto::Audio>(300ms).empty());
  std::weak_ptr<SessionShared> weak = shared_;
  session_.reset();
  shared_.reset();
  EXPECT_TRUE(ended(weak)) << "the send thread ends on the first frame after the flag";
  frames.reset();
}

TEST_F(SessionThreads, SocketCloneSendsFromTheSessionPort) {
  auto clone = session_->socket_clone();
  ASSERT_TRUE(clone) << clone.error().render();
  const Packet mix = proto::SetMix{8, 0.5f, -1.0f};
  ASSERT_TRUE(clone->send(mix.encode()));
  auto got = peer_.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->packet, mix);
  EXPECT_EQ(got->from, *peer_.client());

  session_->send(proto::Ping{77});
  auto ping = peer_.receive_kind<proto::Ping>();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->sent_us, 77u);
}

} // namespace
} // namespace quorvel::client
