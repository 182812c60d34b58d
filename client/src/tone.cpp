/*
 * Produces audio without a sound device: a tone thread writes sine frames into the capture queue
 * once per frame period, and a null-output thread has the playback state fill a buffer that is
 * never played, then publishes that buffer's RMS levels. Both threads run detached and pace
 * themselves against absolute deadlines counted from their own start, so a late wake-up does not
 * push back every later frame. They loop until shared->running is cleared. spawn_tone and
 * spawn_null_out read frame size and channels from the shared state, derive the period from the
 * frame size, and report a failure to start the thread as an error result.
 */
#include "quorvel/client/tone.hpp"

#include "quorvel/client/callbacks.hpp"
#include "quorvel/common/realtime.hpp"
#include "quorvel/common/thread_name.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/frame_period.hpp"

#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::client {

namespace {

// Sleeps until start + n periods unless that time has passed already. The
// counter is 64-bit so the deadlines never wrap back to the start.
void pace(SessionClock& clock, uint64_t start_us, uint64_t n, uint64_t period_us) {
  // Deadlines are counted from the start, not from the last wake-up, so lateness is made up on the
  // next frame. Example: start 1000 µs, period 2500 µs, n = 3 gives a wake-up at 8500 µs.
  clock.sleep_until_us(start_us + n * period_us);
}

template <class Body>
Result<void> spawn_detached(Body body) {
  try {
    // std::thread reports a failure to start as std::system_error. Once detached, nothing joins
    // the thread, so everything the body uses must be owned by it or outlive it.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // The OS error code from the exception becomes the failure text.
    return fail(os_error_text(e.code().value()));
  }
  return {};
}

} // namespace

void tone_frame(
    float frequency, float& phase, uint16_t frame_size, unsigned channels, CaptureFrame& out) {
  out.clear();
  out.reserve(size_t{frame_size} * channels);
  // Step is the fraction of a sine cycle per sample: frequency divided by the sample rate.
  const float step = frequency / static_cast<float>(proto::SAMPLE_RATE);
  for (uint16_t i = 0; i < frame_size; ++i) {
    // The phase advances before each sample: the first sample is not 0.
    phase = phase + step;
    // Keeps the phase in [0, 1) so float precision does not degrade as the tone runs.
    phase = phase - std::floor(phase);
    // 6.2831855f is 2π in float precision, and 0.2 sets the amplitude.
    const float s = std::sin(phase * 6.2831855f) * 0.2f;
    // The same value goes into every channel, so frames are interleaved and out ends with
    // frame_size × channels samples.
    out.insert(out.end(), channels, s);
  }
}

void tone_thread(CaptureSender frames,
                 uint64_t period_us,
                 std::shared_ptr<SessionShared> shared,
                 uint16_t frame_size,
                 unsigned channels,
                 float frequency,
                 SessionClock& clock) {
  // The start is read once, and every later deadline is an offset from it.
  const uint64_t start = clock.now_us();
  float phase = 0.0f;
  uint64_t n = 0;
  // The flag only signals stop and publishes no other data, so a relaxed load is enough.
  while (shared->running.load(std::memory_order_relaxed)) {
    CaptureFrame frame;
    tone_frame(frequency, phase, frame_size, channels, frame);
    // A full queue drops the frame; the tone never waits for the send thread.
    frames.try_send(std::move(frame));
    // n is incremented before pacing, so the first wait ends one period after start.
    ++n;
    pace(clock, start, n, period_us);
  }
}

void null_out_thread(uint16_t frame_size,
                     std::shared_ptr<SessionShared> shared,
                     uint64_t period_us,
                     SessionClock& clock) {
  const uint64_t start = clock.now_us();
  const unsigned channels = shared->channels;
  // The buffer is allocated once and reused every period, sized frame_size × channels.
  std::vector<float> buffer(size_t{frame_size} * channels, 0.0f);
  uint64_t n = 0;
  while (shared->running.load(std::memory_order_relaxed)) {
    {
      // The playback lock is held only while filling, and the RMS below is computed after it is
      // released.
      std::lock_guard lock(shared->playback.mutex);
      shared->playback.value.fill(buffer);
    }
    const std::pair<float, float> levels = rms_levels(buffer, channels);
    {
      // The levels have their own lock, separate from playback.
      std::lock_guard lock(shared->levels.mutex);
      shared->levels.value = levels;
    }
    ++n;
    pace(clock, start, n, period_us);
  }
}

Result<void> spawn_tone(std::shared_ptr<SessionShared> shared,
                        CaptureSender frames,
                        float frequency,
                        SessionClock& clock) {
  // These are read before the lambda below moves shared away.
  const uint16_t frame_size = shared->frame_size;
  const unsigned channels = shared->channels;
  const uint64_t period = proto::frame_period_us(frame_size);
  // Detached; owns its queue end and shared reference, ends when running is cleared.
  return spawn_detached([frames = std::move(frames),
                         shared = std::move(shared),
                         period,
                         frame_size,
                         channels,
                         frequency,
                         &clock]() mutable {
    set_current_thread_name("quorvel-tone");
    request_realtime(log::Target::Audio);
    tone_thread(
        std::move(frames), period, std::move(shared), frame_size, channels, frequency, clock);
  });
}

Result<void> spawn_null_out(std::shared_ptr<SessionShared> shared, SessionClock& clock) {
  const uint16_t frame_size = shared->frame_size;
  const uint64_t period = proto::frame_period_us(frame_size);
  // Detached; owns its shared reference, ends when running is cleared.
  return spawn_detached([shared = std::move(shared), frame_size, period, &clock]() mutable {
    set_current_thread_name("quorvel-null-out");
    request_realtime(log::Target::Audio);
    null_out_thread(frame_size, std::move(shared), period, clock);
  });
}

} // namespace quorvel::client
