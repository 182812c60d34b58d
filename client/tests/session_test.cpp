/*
 * Exercises Session: the join handshake against a ScriptedPeer on loopback, then the receive, ping
 * and send threads once joined. Timing rules run on a VirtualClock that the test steps with
 * settle, advance_to, run_until and set_time, reading next_wake to see when a thread will act
 * next. These rules are Join resends every 0.5 s, give-up at 5 s, pings every 50 ms then every 250
 * ms, and a 5 s silence limit. Other tests run on the steady clock and poll with eventually. Log
 * lines are read back through the shared LogCapture, which the fixture clears so each test's
 * counts stay its own.
 */
#include "quorvel/client/session.hpp"
#include "quorvel/proto/codec.hpp"
#include "scripted_peer.hpp"
#include "virtual_clock.hpp"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace quorvel::client {
namespace {

using namespace test_support;
using proto::Packet;

// Registering at static initialization attaches the capture before any test starts a thread; the
// pointer is kept only so that the call happens.
[[maybe_unused]] auto* const log_capture =
    ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);

// The defaults give the Join most tests expect: Opus, mono, jitter target 3 and the name ann.
Result<Session> join(const ScriptedPeer& peer,
                     proto::CodecKind codec = proto::CodecKind::Opus,
                     uint8_t channels = 1,
                     unsigned jitter = 3,
                     const std::string& name = "ann") {
  return Session::join(peer.address(), name, codec, channels, jitter);
}

// The same join on a caller's clock, so a VirtualClock decides when the resend and give-up times
// come.
Result<Session> join_by(const ScriptedPeer& peer, SessionClock& clock) {
  return Session::join(peer.address(), "ann", proto::CodecKind::Opus, 1, 3, clock);
}

// Lets a join on the virtual clock run freely when a test stops early, so that
// its future does not wait for time that never comes.
struct ReleaseOnExit {
  VirtualClock& clock;
  // Runs on every exit, a failed ASSERT included, so a join blocked on virtual time can finish and
  // its future does not hang.
  ~ReleaseOnExit() { clock.release(); }
};

bool is_done(const std::future<Result<Session>>& pending) {
  return pending.wait_for(0ms) == std::future_status::ready;
}

// Joins against the peer, which answers the first Join with `answers`.
Result<Session> join_answered(ScriptedPeer& peer, const std::vector<Packet>& answers) {
  // The join blocks until an answer, so it runs on another thread; the peer answers only after
  // seeing the Join, which gives it the client's address to send to.
  auto pending = std::async(std::launch::async, [&] { return join(peer); });
  EXPECT_TRUE(peer.answer_join(answers));
  return pending.get();
}

bool ended(const std::weak_ptr<SessionShared>& shared) {
  // True once every owner of the shared state, the session threads included, has let go within 2
  // s; tests use it to show the threads ended.
  return eventually([&] { return shared.expired(); }, 2000ms);
}

// Tempos of a broken or hostile server, of the stored version or a new one,
// with a field Link could not hold.
std::vector<proto::TempoState> unusable_tempos(const proto::TempoState& base) {
  // Each of three fields gets each of four bad values at the base version and at the next one: 3 ×
  // 4 × 2 = 24 tempos, covering both a repeat of the stored version and a newer one.
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<proto::TempoState> out;
  for (double proto::TempoState::*field :
       {&proto::TempoState::bpm, &proto::TempoState::beat, &proto::TempoState::quantum}) {
    for (double value : {kNaN, kInf, -kInf, 1e300}) {
      for (uint32_t version : {base.version, base.version + 1}) {
        proto::TempoState t = base;
        t.*field = value;
        t.version = version;
        out.push_back(t);
      }
    }
  }
  return out;
}

constexpr const char* kUnusableTempo = "ignoring an unusable session tempo from the server";

// Counts only WARN lines of the session target; callers compare before and after because earlier
// lines may still be in the capture.
size_t unusable_tempo_warnings() {
  size_t n = 0;
  for (const auto& line : LogCapture::get().starting_with(kUnusableTempo)) {
    n += line.target == log::Target::Session && line.level == log::Warn ? 1 : 0;
  }
  return n;
}

TEST(SessionJoin, ResendsEveryHalfSecondAndGivesUpAfterFiveSeconds) {
  ScriptedPeer peer;
  VirtualClock clock;
  const uint64_t start = clock.now_us();
  // Virtual time is in microseconds; five is the give-up moment.
  const uint64_t five = start + 5'000'000;
  auto pending = std::async(std::launch::async, [&] { return join_by(peer, clock); });
  ReleaseOnExit release{clock};
  ASSERT_TRUE(clock.settle());

  // Exactly one Join at the start and at each wake before 5 s: when each went
  // out, in microseconds from the start.
  std::vector<uint64_t> sent_at;
  // Each pass takes one Join, records the virtual time it went out and jumps to the join's next
  // wake. A wake at or past 5 s ends the loop, so ten Joins are expected, at 0, 0.5, … 4.5 s.
  for (;;) {
    auto j = peer.receive_kind<proto::Join>();
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, (proto::Join{proto::CodecKind::Opus, 120, 1, "ann"}));
    sent_at.push_back(clock.now_us() - start);
    const auto next = clock.next_wake();
    ASSERT_TRUE(next);
    if (*next >= five) {
      break;
    }
    ASSERT_TRUE(clock.advance_to(*next));
  }
  // At 1 µs before 5 s the join must still be pending; only setting the time to exactly 5 s makes
  // it give up.
  ASSERT_TRUE(clock.advance_to(five - 1));
  EXPECT_FALSE(is_done(pending)) << "still asking just before 5 s";
  clock.set_time(five);
  auto result = pending.get();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(),
            "no answer from " + peer.address().text() +
                " after 5 s (is the server running and UDP port open?)");
  EXPECT_EQ(sent_at,
            (std::vector<uint64_t>{0,
                                   500'000,
                                   1'000'000,
                                   1'500'000,
                                   2'000'000,
                                   2'500'000,
                                   3'000'000,
                                   3'500'000,
                                   4'000'000,
                                   4'500'000}));
  // A 50 ms window with no Join shows that none went out at the give-up itself.
  EXPECT_TRUE(peer.collect<proto::Join>(50ms).empty()) << "no more Joins, none at the give-up";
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
  // A Refused answer ends the join at once instead of waiting out the resends; 1.5 s leaves slack
  // on the real clock.
  EXPECT_LT(Clock::now() - begin, 1500ms);
}

TEST(SessionJoin, WelcomeBuildsTheSharedState) {
  struct Case {
    uint8_t welcome_channels;
    uint8_t session_channels;
  };
  // The join asked for 1 channel, yet a Welcome with 2 gives stereo. The server's count is kept
  // but held to 1..2: 0 becomes 1 and 5 becomes 2.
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
    // The playback frame holds frame_size samples per channel, e.g. 240 × 2 = 480 for a stereo
    // Welcome.
    EXPECT_EQ(shared.playback.value.frame.size(), 240u * c.session_channels);
  }
}

TEST(SessionJoin, WelcomeWithAnUnusableFrameSizeLeavesAndFails) {
  // The session takes only 120, 240 or 480; for 0, 100 and 960 it sends three Leave datagrams and
  // fails.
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
  // The peer must see the Join before it can send. Noise, two Tempos and a Roster then come ahead
  // of the Welcome.
  ASSERT_TRUE(peer.receive_kind<proto::Join>());
  peer.send_bytes({0x01, 0x02, 0x03});
  peer.send(proto::Pong{1, 2});
  peer.send(proto::Tempo{first});
  peer.send(proto::Roster{{{1, "zed"}}});
  peer.send(proto::Tempo{second});
  peer.send(welcome());
  auto session = pending.get();
  ASSERT_TRUE(session) << session.error().render();
  // The last usable Tempo before the Welcome seeds the session tempo, while the early Roster is
  // dropped.
  EXPECT_EQ(session->shared()->tempo.value, second);
  EXPECT_TRUE(session->shared()->roster.value.empty()) << "the roster is the receive thread's";
}

TEST(SessionJoin, UnusableTempoBeforeWelcomeSeedsNothing) {
  const proto::TempoState usable{100.0, 0.0, 5, 4.0, 1, 0};
  for (bool first_usable : {false, true}) {
    SCOPED_TRACE(first_usable ? "after a usable one" : "alone");
    ScriptedPeer peer;
    auto pending = std::async(std::launch::async, [&] { return join(peer); });
    ASSERT_TRUE(peer.receive_kind<proto::Join>());
    if (first_usable) {
      peer.send(proto::Tempo{usable});
    }
    // All 24 unusable tempos follow, yet the seed stays the usable one, or stays empty.
    for (const proto::TempoState& bad : unusable_tempos(usable)) {
      peer.send(proto::Tempo{bad});
    }
    peer.send(welcome());
    auto session = pending.get();
    ASSERT_TRUE(session) << session.error().render();
    EXPECT_EQ(session->shared()->tempo.value,
              first_usable ? std::optional(usable) : std::optional<proto::TempoState>());
  }
}

// A stop request ends the join within one read time-out (250 ms) of real time,
// not at the 5 s give-up; requested before, no Join goes out at all.
TEST(SessionJoin, StopRequestEndsTheJoin) {
  // Run twice: with the stop requested before the join starts, and after the first Join is out.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the join" : "while waiting for an answer");
    ScriptedPeer silent;
    std::stop_source stop;
    if (before) {
      stop.request_stop();
    }
    auto pending = std::async(std::launch::async, [&] {
      return Session::join(silent.address(),
                           "ann",
                           proto::CodecKind::Opus,
                           1,
                           3,
                           steady_session_clock(),
                           stop.get_token());
    });
    if (!before) {
      ASSERT_TRUE(silent.receive_kind<proto::Join>());
      stop.request_stop();
    }
    // A 2 s bound on the real wait, far below the 5 s give-up.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), kJoinCancelled);
    if (before) {
      // With the stop requested up front, no Join reaches the peer within 200 ms.
      EXPECT_FALSE(silent.receive_kind<proto::Join>(200ms));
    }
  }
}

TEST(SessionJoin, LateWelcomeAfterSeveralJoinsStillJoins) {
  ScriptedPeer peer;
  VirtualClock clock;
  auto pending = std::async(std::launch::async, [&] { return join_by(peer, clock); });
  ReleaseOnExit release{clock};
  ASSERT_TRUE(peer.receive_kind<proto::Join>());
  ASSERT_TRUE(clock.settle()) << "waiting for the Welcome";
  // The first Join went out at kStart, so the resend is due 500'000 µs later.
  EXPECT_EQ(clock.next_wake(), VirtualClock::kStart + 500'000);
  // At 1 µs before the resend no second Join appears; setting exactly 500'000 sends it, and a
  // Welcome after that still completes the join with id 3.
  ASSERT_TRUE(clock.advance_to(VirtualClock::kStart + 499'999));
  EXPECT_TRUE(peer.collect<proto::Join>(30ms).empty());
  clock.set_time(VirtualClock::kStart + 500'000);
  ASSERT_TRUE(peer.receive_kind<proto::Join>()) << "the Join is sent again";
  peer.send(welcome(3));
  auto session = pending.get();
  ASSERT_TRUE(session) << session.error().render();
  EXPECT_EQ(session->shared()->own_id, 3);
}

class SessionThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts of log lines are of this test alone, also when tests repeat.
    LogCapture::get().clear();
    // Each fixture test starts joined on the steady clock, with a stereo 120-sample Welcome and id
    // 7; starting threads is left to each test.
    auto joined = join_answered(peer_, {welcome(7, 120, 2)});
    ASSERT_TRUE(joined) << joined.error().render();
    session_.emplace(std::move(*joined));
    shared_ = session_->shared();
  }
  // Leave first, then release the virtual clock so threads blocked on it can run out. Dropping
  // every local owner then lets ended see the shared state freed, which is checked only when the
  // virtual clock was used.
  void TearDown() override {
    if (session_) {
      session_->leave();
    }
    // Threads on the virtual clock must be gone before it is.
    clock_.release();
    std::weak_ptr<SessionShared> weak = shared_;
    session_.reset();
    shared_.reset();
    frames_.reset();
    if (on_virtual_clock_) {
      EXPECT_TRUE(ended(weak));
    }
  }

  // The receive and ping threads, keeping time by clock_.
  void spawn_on_virtual_clock() {
    on_virtual_clock_ = true;
    ASSERT_TRUE(session_->spawn_receiver(clock_));
    ASSERT_TRUE(clock_.settle());
  }

  // The send thread, reading frames_.
  void spawn_sender(proto::CodecKind codec = proto::CodecKind::Pcm16) {
    // frames_ keeps the sending end of the capture queue for the test; the receiving end and the
    // encoder go to the send thread. Resetting frames_ drops the queue's last sender, which ends
    // that thread.
    auto [frames, frames_out] = CaptureQueue::create();
    frames_ = std::move(frames);
    auto encoder = proto::Encoder::create(codec, 128000, 2);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(session_->spawn_sender(std::move(frames_out), std::move(*encoder)));
  }

  ScriptedPeer peer_;
  VirtualClock clock_{2}; // receive and ping threads
  bool on_virtual_clock_ = false;
  std::optional<Session> session_;
  std::shared_ptr<SessionShared> shared_;
  CaptureSender frames_;
};

TEST_F(SessionThreads, ReceiveThreadStoresWhatTheServerSends) {
  ASSERT_TRUE(session_->spawn_receiver());

  // Audio is buffered whatever its peer id and codec: seq 0 and 1 from ids 0 and 9 give 2 buffered
  // frames.
  peer_.send(proto::Audio{0, 0, proto::CodecKind::Pcm16, {1, 2, 3, 4}});
  peer_.send(proto::Audio{9, 1, proto::CodecKind::Opus, {5}});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->playback.mutex);
    return shared_->playback.value.jitter.buffered() == 2;
  })) << "Audio from any peer id goes into the one jitter buffer";

  auto ping = peer_.receive_kind<proto::Ping>();
  ASSERT_TRUE(ping);
  // Echoing the ping's sent_us makes one round-trip sample.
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
  // The same roster again (the server repeats it in case one was lost) is no
  // news; the Pong behind it shows that it has been handled.
  peer_.send(proto::Roster{{{7, "ann"}, {8, "bob"}}});
  peer_.send(proto::Pong{ping->sent_us, 123457});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->rtt.mutex);
    return shared_->rtt.value.size() == 2;
  }));
  EXPECT_EQ(LogCapture::get().count(log::Target::Session, log::Info, "in the session: ann, bob"),
            1u);

  // An empty roster clears the list and logs the prefix with no names after it.
  peer_.send(proto::Roster{});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->roster.mutex);
    return shared_->roster.value.empty();
  }));
  EXPECT_TRUE(LogCapture::get().wait_for(log::Target::Session, log::Info, "in the session: "));

  // Undecodable datagrams and kinds a client does not expect change nothing.
  peer_.send_bytes({0x51, 0x56, 0x09, 0x01});
  // Join, Welcome and Leave are kinds the running thread drops; the empty-payload Audio after them
  // is still buffered, making 3.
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

  // v5_again differs from v5 only in beat, at the same version, so just two info lines appear, one
  // per version; 97.125 is logged with two decimals as 97.12.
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

  // Version 5 sent after 6 still replaces the stored value, so storing is not gated by version.
  peer_.send(proto::Tempo{v5_again});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->tempo.mutex);
    return shared_->tempo.value == v5_again;
  })) << "an older version is stored too";
}

// None of them ever becomes the session tempo: the usable one stored before
// stays, one WARN says so, and a usable Tempo afterwards is stored as usual.
TEST_F(SessionThreads, UnusableTempoIsNeverStored) {
  ASSERT_TRUE(session_->spawn_receiver());
  const proto::TempoState v5{97.125, 1.0, 100, 4.0, 5, 3};
  peer_.send(proto::Tempo{v5});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->tempo.mutex);
    return shared_->tempo.value == v5;
  }));
  const size_t warned = unusable_tempo_warnings();

  for (const proto::TempoState& bad : unusable_tempos(v5)) {
    peer_.send(proto::Tempo{bad});
  }
  // Datagrams are taken in order: once the roster is there, so were the Tempos.
  peer_.send(proto::Roster{{{7, "ann"}}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->roster.mutex);
    return !shared_->roster.value.empty();
  }));
  {
    std::lock_guard lock(shared_->tempo.mutex);
    EXPECT_EQ(shared_->tempo.value, v5);
  }
  // Twenty-four bad tempos give a single WARN, not one each.
  EXPECT_EQ(unusable_tempo_warnings(), warned + 1);

  const proto::TempoState v6{64.0, 0.0, 200, 4.0, 6, 0};
  peer_.send(proto::Tempo{v6});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared_->tempo.mutex);
    return shared_->tempo.value == v6;
  }));
}

TEST_F(SessionThreads, RefusedDuringTheSessionEndsIt) {
  ASSERT_TRUE(session_->spawn_receiver());
  std::weak_ptr<SessionShared> weak = shared_;
  peer_.send(proto::Refused{"kicked for testing"});
  // Refused clears running and keeps the reason for the front end.
  EXPECT_TRUE(eventually([&] { return !shared_->running.load(); }));
  {
    std::lock_guard lock(shared_->disconnect_reason.mutex);
    EXPECT_EQ(shared_->disconnect_reason.value, "kicked for testing");
  }
  EXPECT_TRUE(LogCapture::get().wait_for(
      log::Target::Session, log::Error, "server dropped us: kicked for testing"));

  // Once the test's owners are gone, the threads must drop theirs by themselves after running went
  // false.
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
    // Each name is 255 copies of one letter, so the names alone take 16 × 255 = 4080 bytes and the
    // encoded roster exceeds 4000 bytes.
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

// Five seconds without a datagram that shows we are still a player end the
// session as a Refused would.
TEST_F(SessionThreads, SilentServerEndsTheSessionAfterFiveSeconds) {
  constexpr uint64_t kFive = 5'000'000;
  const uint64_t start = clock_.now_us();
  ASSERT_NO_FATAL_FAILURE(spawn_on_virtual_clock());

  // The run stops 1 µs short of 5 s of silence, so running must still be set.
  ASSERT_TRUE(clock_.run_until(start + kFive - 1));
  EXPECT_TRUE(shared_->running) << "silent for just under 5 s";

  // Any datagram at all counts as an answer, one that does not decode too.
  peer_.send_bytes({0x01, 0x02, 0x03});
  ASSERT_TRUE(clock_.settle());
  // The datagram came at start + kFive − 1, so the silence limit now falls at start + 2 × kFive −
  // 1; the run stops 1 µs before that.
  ASSERT_TRUE(clock_.run_until(start + 2 * kFive - 2));
  EXPECT_TRUE(shared_->running) << "5 s after the start but not after the last datagram";

  // The server answers anyone's Ping, players or not: a Pong shows nothing.
  auto ping = peer_.receive_kind<proto::Ping>();
  ASSERT_TRUE(ping);
  peer_.send(proto::Pong{ping->sent_us, 42});
  // The Pong is stored as one round-trip sample but does not move the deadline.
  ASSERT_TRUE(clock_.settle());
  {
    std::lock_guard lock(shared_->rtt.mutex);
    EXPECT_EQ(shared_->rtt.value.size(), 1u);
  }
  EXPECT_TRUE(shared_->running);

  // Exactly 5 s after the last counted datagram the session ends with the silence reason.
  clock_.set_time(start + 2 * kFive - 1);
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
  const uint64_t start = clock_.now_us();
  ASSERT_NO_FATAL_FAILURE(spawn_on_virtual_clock());
  // 2.2 s of virtual time: 20 fast pings every 50 ms from 0 to 950 ms, then one every 250 ms from
  // 1.2 s, so the next wake is at 2.45 s.
  ASSERT_TRUE(clock_.run_until(start + 2'200'000));

  // Each ping carries the clock at its sending.
  std::vector<uint64_t> sent_at;
  for (const auto& p : peer_.collect<proto::Ping>(100ms)) {
    sent_at.push_back(p.packet.get_if<proto::Ping>()->sent_us - start);
  }
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i < 20; ++i) {
    expected.push_back(i * 50'000);
  }
  for (uint64_t t : {1'200'000, 1'450'000, 1'700'000, 1'950'000, 2'200'000}) {
    expected.push_back(t);
  }
  EXPECT_EQ(sent_at, expected);
  EXPECT_EQ(clock_.next_wake(), start + 2'450'000);
}

// The same threads on the steady clock.
TEST_F(SessionThreads, PingsOnTheSteadyClock) {
  const auto begin = Clock::now();
  ASSERT_TRUE(session_->spawn_receiver());
  auto pings = peer_.collect<proto::Ping>(200ms);
  // On the real clock a 200 ms window holds 2 to 5 pings; gaps of at least 40 ms leave slack for
  // timer jitter.
  ASSERT_GE(pings.size(), 2u);
  EXPECT_LE(pings.size(), 5u);
  EXPECT_LT(pings.front().at - begin, 100ms) << "the first ping goes at once";
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i].at - pings[i - 1].at, 40ms);
    EXPECT_GT(pings[i].packet.get_if<proto::Ping>()->sent_us,
              pings[i - 1].packet.get_if<proto::Ping>()->sent_us);
  }
}

TEST_F(SessionThreads, LeaveSendsThreeLeavesAndStopsTheThreads) {
  ASSERT_TRUE(session_->spawn_receiver());
  ASSERT_NO_FATAL_FAILURE(spawn_sender());
  ASSERT_TRUE(peer_.receive_kind<proto::Ping>());

  std::weak_ptr<SessionShared> weak = shared_;
  // leave clears running before it returns and sends three Leave datagrams.
  session_->leave();
  EXPECT_FALSE(shared_->running);
  EXPECT_EQ(peer_.collect<proto::Leave>(500ms).size(), 3u);

  session_.reset();
  shared_.reset();
  frames_.reset();
  EXPECT_TRUE(ended(weak)) << "receive, ping and send threads end by themselves";
  // No Ping after the threads have ended shows that the ping thread stopped.
  EXPECT_TRUE(peer_.collect<proto::Ping>(300ms).empty());
}

TEST_F(SessionThreads, SendThreadNumbersFramesFromZero) {
  ASSERT_NO_FATAL_FAILURE(spawn_sender());

  std::vector<CaptureFrame> sent;
  for (int i = 0; i < 20; ++i) {
    CaptureFrame frame(240, 0.0f);
    // Each frame differs in its first sample, i/100, so each payload can be matched to its frame.
    frame[0] = static_cast<float>(i) / 100.0f;
    sent.push_back(frame);
    // The queue holds 8: pace the frames as a device would.
    ASSERT_TRUE(eventually([&] { return frames_.try_send(CaptureFrame(frame)); }));
  }
  for (uint32_t i = 0; i < sent.size(); ++i) {
    auto audio = peer_.receive_kind<proto::Audio>();
    ASSERT_TRUE(audio) << "frame " << i;
    // Frames go out with peer 0 and seq counting from 0 in queue order, and the payload is the
    // frame's PCM16 encoding.
    EXPECT_EQ(audio->peer, 0);
    EXPECT_EQ(audio->seq, i);
    EXPECT_EQ(audio->codec, proto::CodecKind::Pcm16);
    EXPECT_EQ(audio->payload, proto::f32_to_pcm16(sent[i]));
  }
  std::weak_ptr<SessionShared> weak = shared_;
  frames_.reset();
  session_.reset();
  shared_.reset();
  EXPECT_TRUE(ended(weak)) << "the send thread ends when the queue loses its senders";
}

TEST_F(SessionThreads, EncodeFailureSkipsTheFrameNotTheNumber) {
  ASSERT_NO_FATAL_FAILURE(spawn_sender(proto::CodecKind::Opus));

  // 7 samples per channel is no Opus frame size.
  ASSERT_TRUE(frames_.try_send(CaptureFrame(240, 0.1f)));
  ASSERT_TRUE(frames_.try_send(CaptureFrame(14, 0.1f)));
  ASSERT_TRUE(frames_.try_send(CaptureFrame(240, 0.1f)));
  // Only the two good frames arrive, numbered 0 and 1, so the frame that failed to encode took no
  // sequence number; a WARN starting "encode: opus: " records it.
  auto first = peer_.receive_kind<proto::Audio>();
  auto second = peer_.receive_kind<proto::Audio>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(second->codec, proto::CodecKind::Opus);
  EXPECT_TRUE(peer_.collect<proto::Audio>(200ms).empty());
  const auto encode_errors = LogCapture::get().starting_with("encode: opus: ");
  EXPECT_TRUE(std::any_of(encode_errors.begin(), encode_errors.end(), [](const auto& line) {
    return line.level == log::Warn;
  }));
}

TEST_F(SessionThreads, SendThreadDropsFramesAfterRunningIsCleared) {
  ASSERT_NO_FATAL_FAILURE(spawn_sender());
  ASSERT_TRUE(frames_.try_send(CaptureFrame(240, 0.0f)));
  ASSERT_TRUE(peer_.receive_kind<proto::Audio>());

  // With running cleared directly, the next frame taken from the queue is not sent, and the send
  // thread ends on it.
  shared_->running = false;
  frames_.try_send(CaptureFrame(240, 0.0f));
  EXPECT_TRUE(peer_.collect<proto::Audio>(300ms).empty());
  std::weak_ptr<SessionShared> weak = shared_;
  session_.reset();
  shared_.reset();
  EXPECT_TRUE(ended(weak)) << "the send thread ends on the first frame after the flag";
  // ended already held while frames_ still fed the queue, so the flag alone stopped the thread.
  frames_.reset();
}

TEST_F(SessionThreads, SocketCloneSendsFromTheSessionPort) {
  auto clone = session_->socket_clone();
  ASSERT_TRUE(clone) << clone.error().render();
  const Packet mix = proto::SetMix{8, 0.5f, -1.0f};
  // The clone sends from the session's local port: the peer sees the SetMix arrive from the same
  // address as the client's earlier datagrams.
  ASSERT_TRUE(clone->send(mix.encode()));
  auto got = peer_.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->packet, mix);
  EXPECT_EQ(got->from, *peer_.client());

  // Session::send goes out from the same port, and the sent_us given is kept as is.
  session_->send(proto::Ping{77});
  auto ping = peer_.receive_kind<proto::Ping>();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->sent_us, 77u);
}

} // namespace
} // namespace quorvel::client
