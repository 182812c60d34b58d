#pragma once

#include "quorvel/proto/packet.hpp"

#include <cstdint>
#include <optional>

namespace quorvel::client {

// The Ableton Link operations the engine uses; the Link adapter (LinkHandle)
// is the real one, tests use a fake session with settable tempo, beat and clock.
// Thread-safe: no (the engine thread alone calls it). Realtime-safe: not
// required; the Link adapter's are not.
class LinkApi {
 public:
  virtual ~LinkApi() = default;
  virtual int64_t clock() = 0;                                 // Link clock, microseconds
  virtual double tempo() = 0;                                  // capture, tempo
  virtual double beat_at(int64_t time_us, double quantum) = 0; // capture, beat at time
  // capture; set tempo (bpm, time); force beat at time (beat, time, quantum); commit.
  virtual void force(double bpm, double beat, int64_t time_us, double quantum) = 0;
  virtual uint64_t peers() = 0;
};

// Whether Link can hold a tempo, beat and quantum: bpm within the session's
// tempo clamp (20 to 999), beat finite and at most 1e9 in magnitude, quantum
// within 1 to 64. Link counts beats in whole microbeats of 64 bits, so a
// larger or non-finite value overflows its arithmetic.
// Thread-safe: yes. Realtime-safe: yes.
bool link_can_hold(double bpm, double beat, double quantum);
// The quantum part of link_can_hold: 1 to 64 beats.
bool link_can_hold_quantum(double quantum);

// Whether a received session tempo is usable: Link can hold its bpm, beat and
// quantum (the real server sends no other). The session keeps none that is
// not, whatever its version, so none reaches Link or the status.
// Thread-safe: yes. Realtime-safe: yes.
bool usable_session_tempo(const proto::TempoState& tempo);

struct LinkSyncState {
  bool has_bpm = false;
  double last_bpm = 0.0;
  bool sent = false;
  int64_t sent_at = 0;
  bool has_version = false;
  uint32_t version = 0;
  int64_t last_check = 0;
  bool unusable = false; // the session tempo last seen is not applied to Link
  bool operator==(const LinkSyncState&) const = default;
};

// Link's lead over the session phase in microseconds at one instant: the beat
// difference folded into half a bar either way (exactly half a bar counts as
// behind), at the session bpm. Not a number when quantum is 0.
// Thread-safe: yes. Realtime-safe: yes.
double link_phase_error_us(double link_beat, double session_beat, double quantum, double bpm);

// One alignment step (every 10 ms on the engine thread): applies a new session
// version to Link, reports a local tempo change (returned, to be sent as Tempo),
// or checks the phase once a second. b = Link clock - server clock (wrapping).
// Every call first checks the session tempo, whatever its version: one Link
// cannot hold (link_can_hold, also for the beat now, which grows with time)
// reaches no Link call and changes nothing of what was applied; one WARN when
// the tempo turns unusable, and the next usable one goes on from there.
// Thread-safe: no (the engine thread). Realtime-safe: no (logs; calls Link).
std::optional<proto::TempoState> link_sync(LinkSyncState& state,
                                           LinkApi& link,
                                           const std::optional<proto::TempoState>& tempo,
                                           bool offset_present,
                                           int64_t b);

} // namespace quorvel::client
