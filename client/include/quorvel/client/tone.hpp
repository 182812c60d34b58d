#pragma once

#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_clock.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/common/error.hpp"

#include <cstdint>
#include <memory>

namespace quorvel::client {

// The next frame of the test sine (0.2 amplitude, the same value in every
// channel); phase in [0, 1) carries on from frame to frame.
// Thread-safe: yes (on its own arguments). Realtime-safe: no (out grows to
// the frame when it has less room).
void tone_frame(
    float frequency, float& phase, uint16_t frame_size, unsigned channels, CaptureFrame& out);

// Thread bodies of "quorvel-tone" and "quorvel-null-out": one frame per period
// (proto::frame_period_us) on fixed deadlines of `clock` from their start (late
// frames are caught up back to back), until running is found cleared.
// spawn_tone and spawn_null_out run them on detached threads; tests also run
// them directly.
// Thread-safe: yes (each thread its own queue end). Realtime-safe: no: the tone
// makes a new frame each period, the device-less output waits for the
// playback and levels locks.
void tone_thread(CaptureSender frames,
                 uint64_t period_us,
                 std::shared_ptr<SessionShared> shared,
                 uint16_t frame_size,
                 unsigned channels,
                 float frequency,
                 SessionClock& clock = steady_session_clock());
void null_out_thread(uint16_t frame_size,
                     std::shared_ptr<SessionShared> shared,
                     uint64_t period_us,
                     SessionClock& clock = steady_session_clock());

// Starts the detached thread "quorvel-tone": a test sine into the capture queue
// at the pace of `clock` (real time by default), until running is cleared.
// The clock must outlive the thread.
// Thread-safe: yes. Realtime-safe: no (starts a thread).
Result<void> spawn_tone(std::shared_ptr<SessionShared> shared,
                        CaptureSender frames,
                        float frequency,
                        SessionClock& clock = steady_session_clock());

// Starts the detached thread "quorvel-null-out": drains the playback at the
// pace of `clock` (real time by default) and keeps the levels, when no device
// is opened. The clock must outlive the thread.
// Thread-safe: yes. Realtime-safe: no (starts a thread).
Result<void> spawn_null_out(std::shared_ptr<SessionShared> shared,
                            SessionClock& clock = steady_session_clock());

} // namespace quorvel::client
