#pragma once

#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/common/error.hpp"

#include <cstdint>
#include <memory>

namespace quorvel::client {

// frame_size x 1 000 000 / 48 000 whole microseconds (2500, 5000, 10000).
uint64_t frame_period_us(uint16_t frame_size);

// The next frame of the test sine (0.2 amplitude, the same value in every
// channel); phase in [0, 1) carries on from frame to frame.
void tone_frame(
    float frequency, float& phase, uint16_t frame_size, unsigned channels, CaptureFrame& out);

// Thread bodies of "quorvel-tone" and "quorvel-null-out": one frame per period
// on fixed deadlines from their start (late frames are caught up back to back),
// until running is found cleared. spawn_tone and spawn_null_out run them on
// detached threads; tests run them directly.
void tone_thread(CaptureSender frames,
                 uint64_t period_us,
                 std::shared_ptr<SessionShared> shared,
                 uint16_t frame_size,
                 unsigned channels,
                 float frequency);
void null_out_thread(uint16_t frame_size,
                     std::shared_ptr<SessionShared> shared,
                     uint64_t period_us);

// Starts the detached thread "quorvel-tone": a test sine into the capture queue
// at real-time pace, until running is cleared.
Result<void>
spawn_tone(std::shared_ptr<SessionShared> shared, CaptureSender frames, float frequency);

// Starts the detached thread "quorvel-null-out": drains the playback at
// real-time pace and keeps the levels, when no device is opened.
Result<void> spawn_null_out(std::shared_ptr<SessionShared> shared);

} // namespace quorvel::client
