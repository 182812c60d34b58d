#include "quorvel/client/link.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/testing/log_capture.hpp"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::client {
namespace {

// A Link session under the test's control: the clock, tempo and beat are set
// by hand; every force is recorded and moves the fake's tempo and beat.
struct FakeLink final : LinkApi {
  struct Force {
    double bpm;
    double beat;
    int64_t time_us;
    double quantum;
  };

  int64_t now = 0;
  double bpm = 120.0;
  double beat = 0.0;
  std::vector<Force> forces;
  int clock_calls = 0;
  int tempo_calls = 0;
  int beat_calls = 0;

  int64_t clock() override {
    ++clock_calls;
    return now;
  }
  double tempo() override {
    ++tempo_calls;
    return bpm;
  }
  double beat_at(int64_t, double) override {
    ++beat_calls;
    return beat;
  }
  void force(double new_bpm, double new_beat, int64_t time_us, double quantum) override {
    forces.push_back({new_bpm, new_beat, time_us, quantum});
    bpm = new_bpm;
    beat = new_beat;
  }
  uint64_t peers() override { return 0; }
  int calls() const {
    return clock_calls + tempo_calls + beat_calls + static_cast<int>(forces.size());
  }
};

// Link clock minus server clock.
constexpr int64_t kB = 1'000'000'000;
constexpr int64_t kStep = 10'000;

proto::TempoState session_tempo(double bpm = 120.0, uint32_t version = 3) {
  proto::TempoState t;
  t.bpm = bpm;
  t.beat = 8.0;
  t.origin_us = 5'000'000;
  t.quantum = 4.0;
  t.version = version;
  t.author = 2;
  return t;
}

// The session's beat at Link time h.
double session_beat_at(const proto::TempoState& t, int64_t h) {
  return t.beat +
         static_cast<double>(h - kB - static_cast<int64_t>(t.origin_us)) * t.bpm / 60'000'000.0;
}

// Link time half a second after the session's origin.
constexpr int64_t kStart = kB + 5'000'000 + 500'000;

// Collects the messages of the Link log target at DEBUG while alive.
struct LinkLogCapture : test::LogCapture {
  LinkLogCapture()
      : test::LogCapture({.targets = {log::Target::Link}, .level = log::Debug}) {}
  std::vector<std::string> messages() const { return texts(); }
};

TEST(LinkSync, DoesNothingWithoutTempoOrClockOffset) {
  struct Case {
    const char* name;
    std::optional<proto::TempoState> tempo;
    bool offset;
  };
  const Case cases[] = {
      {"no Tempo yet", std::nullopt, true},
      {"no Pong yet", session_tempo(), false},
      {"neither", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.now = kStart;
    LinkSyncState state;
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(link_sync(state, link, c.tempo, c.offset, kB), std::nullopt);
      link.now += kStep;
    }
    EXPECT_EQ(link.calls(), 0);
    EXPECT_EQ(state, LinkSyncState{});
  }
}

TEST(LinkSync, NewVersionForcesTempoAndBeatOnce) {
  FakeLink link;
  link.now = kStart;
  // Already on the session's tempo and phase: the first version forces anyway.
  proto::TempoState tempo = session_tempo();
  link.beat = session_beat_at(tempo, kStart);
  LinkSyncState state;

  EXPECT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
  ASSERT_EQ(link.forces.size(), 1u);
  EXPECT_DOUBLE_EQ(link.forces[0].bpm, 120.0);
  EXPECT_DOUBLE_EQ(link.forces[0].beat, 9.0); // 8 + half a second at 120 BPM
  EXPECT_EQ(link.forces[0].time_us, kStart);
  EXPECT_DOUBLE_EQ(link.forces[0].quantum, 4.0);
  EXPECT_TRUE(state.has_version);
  EXPECT_EQ(state.version, 3u);
  EXPECT_TRUE(state.has_bpm);
  EXPECT_DOUBLE_EQ(state.last_bpm, 120.0);
  EXPECT_FALSE(state.sent);
  EXPECT_EQ(state.last_check, kStart);

  // The same version again changes nothing.
  for (int i = 0; i < 50; ++i) {
    link.now += kStep;
    link.beat = session_beat_at(tempo, link.now);
    EXPECT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
  }
  EXPECT_EQ(link.forces.size(), 1u);

  // A new version is applied at once, even right after the previous one.
  const proto::TempoState next = session_tempo(97.0, 4);
  link.now += kStep;
  EXPECT_EQ(link_sync(state, link, next, true, kB), std::nullopt);
  ASSERT_EQ(link.forces.size(), 2u);
  EXPECT_DOUBLE_EQ(link.forces[1].bpm, 97.0);
  EXPECT_DOUBLE_EQ(link.forces[1].beat, session_beat_at(next, link.now));
  EXPECT_EQ(state.version, 4u);
  EXPECT_EQ(state.last_check, link.now);
}

TEST(LinkSync, ReportsLocalTempoBeyondTolerance) {
  struct Case {
    double link_bpm;
    bool reported;
  };
  const Case cases[] = {
      {120.004, false},
      {119.996, false},
      {120.006, true},
      {119.994, true},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_bpm);
    FakeLink link;
    link.now = kStart;
    const proto::TempoState tempo = session_tempo();
    LinkSyncState state;
    ASSERT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);

    link.bpm = c.link_bpm;
    link.now += kStep;
    const std::optional<proto::TempoState> report = link_sync(state, link, tempo, true, kB);
    ASSERT_EQ(report.has_value(), c.reported);
    EXPECT_EQ(state.sent, c.reported);
    if (!c.reported) {
      continue;
    }
    EXPECT_DOUBLE_EQ(report->bpm, c.link_bpm);
    EXPECT_DOUBLE_EQ(report->beat, session_beat_at(tempo, link.now));
    EXPECT_EQ(report->origin_us, static_cast<uint64_t>(link.now - kB)); // server time now
    EXPECT_DOUBLE_EQ(report->quantum, 4.0);
    EXPECT_EQ(report->version, 0u);
    EXPECT_EQ(report->author, 0u);
    EXPECT_EQ(state.sent_at, link.now);
  }
}

TEST(LinkSync, ReportOriginIsZeroBeforeServerTimeZero) {
  FakeLink link;
  link.now = 1'000;
  proto::TempoState tempo = session_tempo();
  tempo.origin_us = 0;
  LinkSyncState state;
  // b larger than the Link clock: the server time h - b is negative.
  const int64_t b = 5'000'000;
  ASSERT_EQ(link_sync(state, link, tempo, true, b), std::nullopt);
  link.bpm = 130.0;
  link.now += kStep;
  const std::optional<proto::TempoState> report = link_sync(state, link, tempo, true, b);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->origin_us, 0u);
}

TEST(LinkSync, RepeatsReportsOncePerSecondWithoutPhaseChecks) {
  FakeLink link;
  link.now = kStart;
  const proto::TempoState tempo = session_tempo();
  LinkSyncState state;
  ASSERT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
  const int64_t applied_at = link.now;

  // Link stays at 125 BPM and the server never answers with a new version.
  link.bpm = 125.0;
  std::vector<int64_t> reported_at;
  for (int i = 0; i < 350; ++i) {
    link.now += kStep;
    if (auto report = link_sync(state, link, tempo, true, kB)) {
      EXPECT_DOUBLE_EQ(report->bpm, 125.0);
      reported_at.push_back(link.now - applied_at);
    }
  }
  EXPECT_EQ(reported_at, (std::vector<int64_t>{10'000, 1'010'000, 2'010'000, 3'010'000}));
  EXPECT_EQ(link.beat_calls, 0);
  EXPECT_EQ(link.forces.size(), 1u);

  // Back within tolerance: the overdue phase check runs at once.
  link.bpm = 120.003;
  link.now += kStep;
  EXPECT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
  EXPECT_EQ(link.beat_calls, 1);

  // The server's answer (a new version at Link's tempo) ends the reporting.
  link.bpm = 125.0;
  const proto::TempoState accepted = session_tempo(125.0, 4);
  link.now += kStep;
  EXPECT_EQ(link_sync(state, link, accepted, true, kB), std::nullopt);
  EXPECT_FALSE(state.sent);
  for (int i = 0; i < 150; ++i) {
    link.now += kStep;
    EXPECT_EQ(link_sync(state, link, accepted, true, kB), std::nullopt);
  }
}

TEST(LinkSync, ChecksPhaseOncePerSecondAfterVersion) {
  FakeLink link;
  link.now = kStart;
  const proto::TempoState tempo = session_tempo();
  LinkSyncState state;
  ASSERT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);

  // The fake's beat stands still, so Link falls behind and every check re-aligns.
  std::vector<int> checks_at;
  for (int i = 1; i <= 350; ++i) {
    link.now += kStep;
    const int before = link.beat_calls;
    EXPECT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
    if (link.beat_calls != before) {
      checks_at.push_back(i);
    }
  }
  EXPECT_EQ(checks_at, (std::vector<int>{100, 200, 300}));
  ASSERT_EQ(link.forces.size(), 4u);
  for (size_t i = 1; i < link.forces.size(); ++i) {
    EXPECT_DOUBLE_EQ(link.forces[i].beat, session_beat_at(tempo, link.forces[i].time_us));
    EXPECT_DOUBLE_EQ(link.forces[i].bpm, 120.0);
  }
}

TEST(LinkSync, PhaseErrorFoldsIntoHalfABar) {
  struct Case {
    double lead_beats;
    double quantum;
    double bpm;
    double err_us;
  };
  const Case cases[] = {
      {1.9, 4.0, 120.0, 950'000.0},
      {3.9, 4.0, 120.0, -50'000.0}, // 0.1 beat behind
      {2.0, 4.0, 120.0, -1'000'000.0},
      {-2.0, 4.0, 120.0, -1'000'000.0},
      {-0.1, 4.0, 120.0, -50'000.0},
      {-1.9, 4.0, 120.0, -950'000.0},
      {0.0, 4.0, 120.0, 0.0},
      {4.25, 4.0, 60.0, 250'000.0}, // whole bars fall away
      {0.5, 3.0, 90.0, 333'333.333333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lead_beats << " beats, quantum " << c.quantum);
    const double session = 17.0;
    EXPECT_NEAR(
        link_phase_error_us(session + c.lead_beats, session, c.quantum, c.bpm), c.err_us, 1e-3);
  }
  EXPECT_TRUE(std::isnan(link_phase_error_us(18.0, 17.0, 0.0, 120.0)));
}

TEST(LinkSync, ReAlignsOnlyBeyondThreeMilliseconds) {
  // At 78.125 BPM a beat is 768 000 us, so 2^-8 beat is exactly 3000 us and the
  // check two beats after the version sees an exactly representable session beat.
  struct Case {
    const char* name;
    double lead_beats;
    double quantum;
    bool realigns;
  };
  const Case cases[] = {
      {"exactly 3000 us ahead", 0x1p-8, 4.0, false},
      {"exactly 3000 us behind", -0x1p-8, 4.0, false},
      {"just over 3000 us ahead", 0x1p-8 + 0x1p-20, 4.0, true},
      {"just over 3000 us behind", -0x1p-8 - 0x1p-20, 4.0, true},
      {"a whole bar ahead", 4.0, 4.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    proto::TempoState tempo = session_tempo(78.125);
    tempo.quantum = c.quantum;
    link.now = kB + static_cast<int64_t>(tempo.origin_us); // session beat 8 exactly
    LinkSyncState state;
    ASSERT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
    ASSERT_EQ(link.forces.size(), 1u);

    link.now += 1'536'000; // two beats later
    link.bpm = 78.125;
    link.beat = 10.0 + c.lead_beats;
    EXPECT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
    EXPECT_EQ(link.beat_calls, 1);
    EXPECT_EQ(state.last_check, link.now);
    ASSERT_EQ(link.forces.size(), c.realigns ? 2u : 1u);
    if (c.realigns) {
      EXPECT_DOUBLE_EQ(link.forces[1].beat, 10.0);
      EXPECT_EQ(link.forces[1].time_us, link.now);
    }
  }
}

TEST(LinkSync, LogsReAlignmentWithError) {
  LinkLogCapture capture;
  FakeLink link;
  link.now = kStart;
  const proto::TempoState tempo = session_tempo();
  LinkSyncState state;
  ASSERT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);

  link.now += 1'000'000;
  link.beat = session_beat_at(tempo, link.now) + 1.9;
  EXPECT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
  ASSERT_EQ(link.forces.size(), 2u);

  const std::vector<std::string> messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string prefix = "re-aligning Link phase err_us=";
  ASSERT_EQ(messages[0].rfind(prefix, 0), 0u) << messages[0];
  EXPECT_NEAR(std::stod(messages[0].substr(prefix.size())), 950'000.0, 1e-3);
}

TEST(LinkSync, LinkHoldsOnlyTempoBeatAndQuantumInItsRange) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double bpm;
    double beat;
    double quantum;
    bool holds;
  };
  const Case cases[] = {
      {120.0, 8.0, 4.0, true},
      {20.0, 1e9, 1.0, true},
      {999.0, -1e9, 64.0, true},
      {19.999, 0.0, 4.0, false},
      {999.001, 0.0, 4.0, false},
      {0.0, 0.0, 4.0, false},
      {kNaN, 0.0, 4.0, false},
      {kInf, 0.0, 4.0, false},
      {120.0, std::nextafter(1e9, kInf), 4.0, false},
      {120.0, std::nextafter(-1e9, -kInf), 4.0, false},
      {120.0, 1e300, 4.0, false},
      {120.0, kNaN, 4.0, false},
      {120.0, -kInf, 4.0, false},
      {120.0, 0.0, std::nextafter(1.0, 0.0), false},
      {120.0, 0.0, std::nextafter(64.0, kInf), false},
      {120.0, 0.0, 0.0, false},
      {120.0, 0.0, -4.0, false},
      {120.0, 0.0, kNaN, false},
      {120.0, 0.0, kInf, false},
      {120.0, 0.0, 1e300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bpm << " bpm, beat " << c.beat << ", quantum " << c.quantum);
    EXPECT_EQ(link_can_hold(c.bpm, c.beat, c.quantum), c.holds);
  }
}

// A session tempo Link cannot hold never reaches it: not when the version
// arrives, not at the phase checks, and no local tempo change is reported
// against it. The next usable version is applied as usual.
TEST(LinkSync, LeavesATempoLinkCannotHoldAloneWithOneWarning) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double bpm;
    double beat;
    double quantum;
    uint64_t origin_us;
  };
  const Case cases[] = {
      {"beat 1e300", 120.0, 1e300, 4.0, 5'000'000},
      {"beat -1e300", 120.0, -1e300, 4.0, 5'000'000},
      {"beat NaN", 120.0, kNaN, 4.0, 5'000'000},
      {"beat infinite", 120.0, kInf, 4.0, 5'000'000},
      {"bpm NaN", kNaN, 8.0, 4.0, 5'000'000},
      {"bpm 5000", 5000.0, 8.0, 4.0, 5'000'000},
      {"bpm 1", 1.0, 8.0, 4.0, 5'000'000},
      {"quantum NaN", 120.0, 8.0, kNaN, 5'000'000},
      {"quantum 1e300", 120.0, 8.0, 1e300, 5'000'000},
      {"quantum 0", 120.0, 8.0, 0.0, 5'000'000},
      // A far origin puts the beat now some 9e12 beats back.
      {"beat now beyond 1e9", 120.0, 8.0, 4.0, uint64_t{1} << 62},
  };
  const std::string warning = "session tempo out of Link's range; not applied to Link";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkLogCapture capture;
    FakeLink link;
    link.now = kStart;
    proto::TempoState bad = session_tempo();
    bad.bpm = c.bpm;
    bad.beat = c.beat;
    bad.quantum = c.quantum;
    bad.origin_us = c.origin_us;
    LinkSyncState state;
    for (int i = 0; i < 300; ++i) {
      // Link's own tempo moves away too: no report goes out against this version.
      link.bpm = i < 150 ? 120.0 : 131.0;
      EXPECT_EQ(link_sync(state, link, bad, true, kB), std::nullopt);
      link.now += kStep;
    }
    EXPECT_TRUE(link.forces.empty());
    EXPECT_EQ(link.beat_calls, 0);
    EXPECT_EQ(link.tempo_calls, 0);
    EXPECT_TRUE(state.unusable);
    EXPECT_FALSE(state.has_version) << "nothing was applied";
    size_t warnings = 0;
    for (const std::string& m : capture.messages()) {
      warnings += m.rfind(warning, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u);

    const proto::TempoState good = session_tempo(97.0, 4);
    EXPECT_EQ(link_sync(state, link, good, true, kB), std::nullopt);
    ASSERT_EQ(link.forces.size(), 1u);
    EXPECT_DOUBLE_EQ(link.forces[0].bpm, 97.0);
    EXPECT_DOUBLE_EQ(link.forces[0].beat, session_beat_at(good, link.now));
    EXPECT_FALSE(state.unusable);
  }
}

// A broken or hostile server sends a Tempo of the version already applied
// with one field Link cannot hold. None of it reaches Link (not even a read of
// Link's tempo or beat), nothing is reported against it, one WARN says so, and
// what was applied stays: the usable Tempo again goes on from there.
TEST(LinkSync, SameVersionTempoWithAnUnusableFieldNeverReachesLink) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    proto::TempoState tempo;
  };
  std::vector<Case> cases;
  const std::pair<const char*, double proto::TempoState::*> fields[] = {
      {"bpm", &proto::TempoState::bpm},
      {"beat", &proto::TempoState::beat},
      {"quantum", &proto::TempoState::quantum},
  };
  for (const auto& [field, member] : fields) {
    for (double value : {kNaN, kInf, -kInf, 1e300, -1e300}) {
      proto::TempoState t = session_tempo();
      t.*member = value;
      cases.push_back({fmt::format("{} {}", field, value), t});
    }
  }
  // The origin is a whole number of microseconds: a far one puts the beat now
  // beyond Link's range.
  for (uint64_t origin : {uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0} >> 1}) {
    proto::TempoState t = session_tempo();
    t.origin_us = origin;
    cases.push_back({"origin " + std::to_string(origin), t});
  }
  const std::string warning = "session tempo out of Link's range; not applied to Link";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkLogCapture capture;
    FakeLink link;
    link.now = kStart;
    const proto::TempoState good = session_tempo();
    link.beat = session_beat_at(good, kStart);
    LinkSyncState state;
    ASSERT_EQ(link_sync(state, link, good, true, kB), std::nullopt);
    ASSERT_EQ(link.forces.size(), 1u);
    const LinkSyncState applied = state;
    const int tempo_calls = link.tempo_calls;
    const int beat_calls = link.beat_calls;

    // Three seconds of it, phase checks due and Link's own tempo moved away.
    link.bpm = 131.0;
    for (int i = 0; i < 300; ++i) {
      link.now += kStep;
      EXPECT_EQ(link_sync(state, link, c.tempo, true, kB), std::nullopt);
    }
    EXPECT_EQ(link.forces.size(), 1u);
    EXPECT_EQ(link.tempo_calls, tempo_calls);
    EXPECT_EQ(link.beat_calls, beat_calls);
    LinkSyncState unusable = applied;
    unusable.unusable = true;
    EXPECT_EQ(state, unusable) << "what was applied stays";
    size_t warnings = 0;
    for (const std::string& m : capture.messages()) {
      warnings += m.rfind(warning, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u);

    auto report = link_sync(state, link, good, true, kB);
    ASSERT_TRUE(report) << "the local tempo change, against the tempo applied";
    EXPECT_EQ(report->bpm, 131.0);
    EXPECT_EQ(report->quantum, 4.0);
    EXPECT_FALSE(state.unusable);
    EXPECT_EQ(link.forces.size(), 1u) << "the same version is not applied again";
  }
}

TEST(LinkSync, StopsReAligningWhenTheBeatOutgrowsLink) {
  LinkLogCapture capture;
  FakeLink link;
  // Just within range when the version arrives; a second later beyond it.
  proto::TempoState tempo = session_tempo();
  tempo.beat = 1e9 - 1.0;
  link.now = kB + static_cast<int64_t>(tempo.origin_us);
  LinkSyncState state;
  ASSERT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
  ASSERT_EQ(link.forces.size(), 1u);
  for (int i = 0; i < 300; ++i) {
    link.now += kStep;
    EXPECT_EQ(link_sync(state, link, tempo, true, kB), std::nullopt);
  }
  EXPECT_EQ(link.forces.size(), 1u) << "the stalled fake would be re-aligned every second";
  EXPECT_EQ(link.beat_calls, 0) << "Link is not read once the beat is beyond range";
  size_t warnings = 0;
  for (const std::string& m : capture.messages()) {
    warnings += m.rfind("session tempo out of Link's range", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1u);
}

} // namespace
} // namespace quorvel::client
