/*
 * Keeps a Link session's tempo and phase in line with the server's session tempo, and reports
 * local tempo changes back. link_sync is called again and again with the same LinkSyncState. Each
 * call projects the session beat to Link's clock through the offset b. A new version forces Link.
 * A drift of Link's tempo from the applied tempo returns a report, at most once per interval.
 * Otherwise, phase is re-forced at most once per interval when it strays past the tolerance.
 */
#include "quorvel/client/link.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/proto/mix.hpp"

#include <cmath>

namespace quorvel::client {

namespace {

constexpr double kTempoTolerance = 0.005;
constexpr int64_t kIntervalUs = 1'000'000;
constexpr double kPhaseToleranceUs = 3000.0;
constexpr double kMicrosPerMinute = 60'000'000.0;
constexpr double kMaxBeat = 1e9;
constexpr double kMinQuantum = 1.0;
constexpr double kMaxQuantum = 64.0;

// a - b on the 64-bit circle, read as signed.
int64_t wrapping_sub(int64_t a, int64_t b) {
  // Unsigned subtraction wraps instead of overflowing.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

void warn_unusable(const proto::TempoState& session, double beat_now) {
  log::warn(log::Target::Link,
            "session tempo out of Link's range; not applied to Link",
            log::field("tempo", session.bpm),
            log::field("beat", beat_now),
            log::field("quantum", session.quantum),
            log::field("version", session.version));
}

} // namespace

bool link_can_hold_quantum(double quantum) {
  // Written so that NaN fails.
  return quantum >= kMinQuantum && quantum <= kMaxQuantum;
}

bool link_can_hold(double bpm, double beat, double quantum) {
  // clamp_bpm changes every bpm outside the clamp, NaN and infinities included.
  return proto::clamp_bpm(bpm) == bpm && std::isfinite(beat) && std::abs(beat) <= kMaxBeat &&
         link_can_hold_quantum(quantum);
}

bool usable_session_tempo(const proto::TempoState& tempo) {
  return link_can_hold(tempo.bpm, tempo.beat, tempo.quantum);
}

double link_phase_error_us(double link_beat, double session_beat, double quantum, double bpm) {
  // The beat difference is folded into [-quantum/2, quantum/2) beats and then turned into
  // microseconds, e.g. link 4.1, session 4.0, quantum 4, 120 bpm: fmod(2.1, 4) = 2.1, minus 2 is
  // 0.1 beat, times 60e6/120 gives 50000 µs.
  double x = std::fmod(link_beat - session_beat + quantum / 2.0, quantum);
  // fmod keeps the dividend's sign, so a negative remainder is moved up by one quantum.
  if (x < 0.0) {
    x += std::abs(quantum);
  }
  return (x - quantum / 2.0) * kMicrosPerMinute / bpm;
}

std::optional<proto::TempoState> link_sync(LinkSyncState& state,
                                           LinkApi& link,
                                           const std::optional<proto::TempoState>& tempo,
                                           bool offset_present,
                                           int64_t b) {
  if (!tempo || !offset_present) {
    return std::nullopt;
  }
  const proto::TempoState& session = *tempo;
  const int64_t h = link.clock();
  // Server time at Link time h is h - b.
  const int64_t server_now = wrapping_sub(h, b);
  const int64_t elapsed = wrapping_sub(server_now, static_cast<int64_t>(session.origin_us));
  // For example, 120 bpm and 500000 µs elapsed add one beat.
  const double beat_now =
      session.beat + static_cast<double>(elapsed) * session.bpm / kMicrosPerMinute;

  // Before anything else reads or changes Link, whatever the version: a Tempo
  // of the version already applied may carry anything, and the beat now grows
  // with time. What was applied last stays in place.
  if (!usable_session_tempo(session) || !link_can_hold(session.bpm, beat_now, session.quantum)) {
    // The warning is logged only on the first call of a run of unusable tempos.
    if (!state.unusable) {
      warn_unusable(session, beat_now);
    }
    state.unusable = true;
    return std::nullopt;
  }
  state.unusable = false;

  // A new version is forced at once and resets both timers; no report is returned on this call.
  if (!state.has_version || state.version != session.version) {
    state.has_version = true;
    state.version = session.version;
    state.sent = false;
    state.last_check = h;
    link.force(session.bpm, beat_now, h, session.quantum);
    state.has_bpm = true;
    state.last_bpm = session.bpm;
    return std::nullopt;
  }

  const double local = link.tempo();
  // With no bpm recorded, the session tempo itself is the reference.
  const double applied = state.has_bpm ? state.last_bpm : session.bpm;
  if (std::abs(local - applied) > kTempoTolerance) {
    // While the drift persists, a report goes out at most once per interval.
    if (state.sent && wrapping_sub(h, state.sent_at) < kIntervalUs) {
      return std::nullopt;
    }
    state.sent = true;
    state.sent_at = h;
    proto::TempoState report;
    report.bpm = local;
    report.beat = beat_now;
    // origin_us is unsigned, so a negative server time becomes 0.
    report.origin_us = server_now > 0 ? static_cast<uint64_t>(server_now) : 0;
    report.quantum = session.quantum;
    report.version = 0;
    report.author = 0;
    return report;
  }

  // Phase is checked at most once per interval.
  if (wrapping_sub(h, state.last_check) < kIntervalUs) {
    return std::nullopt;
  }
  state.last_check = h;
  const double quantum = session.quantum;
  const double link_beat = link.beat_at(h, quantum);
  const double err_us = link_phase_error_us(link_beat, beat_now, quantum, session.bpm);
  if (std::abs(err_us) > kPhaseToleranceUs) {
    log::debug(log::Target::Link, "re-aligning Link phase", log::field("err_us", err_us));
    link.force(session.bpm, beat_now, h, quantum);
  }
  return std::nullopt;
}

} // namespace quorvel::client
