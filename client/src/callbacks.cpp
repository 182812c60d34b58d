/*
 * Converts samples between float and the devices' int32/int16 formats, measures left/right RMS
 * levels, and runs the real-time output and input callbacks. The output callback fills a scratch
 * buffer from the shared playback state under a try-lock, clamps it, publishes its levels, then
 * spreads it over the device's interleaved channels. The input callback takes the session's
 * channels from each device frame, starting at first_channel, and gathers them into pending. Each
 * full frame goes to the capture sender, and spare storage takes its place. Both callbacks share
 * one SessionShared with the rest of the session.
 */
#include "quorvel/client/callbacks.hpp"

#include "quorvel/common/log.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace quorvel::client {

namespace {

// Samples reserved for the output scratch at construction, so the callback's resize allocates only
// when periods times session channels exceeds 8192.
constexpr size_t kScratchRoom = 8192;

// Picks the float-to-device conversion by sample type: float passes through, and the integer types
// go through the clamping converters below.
template <class Sample>
Sample to_device(float x);
template <>
float to_device<float>(float x) {
  return x;
}
template <>
int32_t to_device<int32_t>(float x) {
  return f32_to_i32_sample(x);
}
template <>
int16_t to_device<int16_t>(float x) {
  return f32_to_i16_sample(x);
}

template <class Sample>
float from_device(Sample s);
template <>
float from_device<float>(float s) {
  return s;
}
template <>
float from_device<int32_t>(int32_t s) {
  return i32_to_f32_sample(s);
}
template <>
float from_device<int16_t>(int16_t s) {
  return i16_to_f32_sample(s);
}

} // namespace

// Takes interleaved samples with `channels` per frame; a channel count of 0 is treated as 1, and a
// trailing partial frame is ignored. Mono copies its level to the right side; with more than two
// channels only the first two are read. Example: mono {0.5, -0.5, 0.5, -0.5} sums to 1.0 over 4
// frames, giving sqrt(0.25) = 0.5 on both sides.
std::pair<float, float> rms_levels(std::span<const float> samples, unsigned channels) {
  const size_t stride = std::max(channels, 1u);
  const size_t frames = samples.size() / stride;
  float sum_l = 0.0f;
  float sum_r = 0.0f;
  if (channels < 2) {
    for (size_t f = 0; f < frames; ++f) {
      const float s = samples[f * stride];
      sum_l += s * s;
    }
    sum_r = sum_l;
  } else {
    for (size_t f = 0; f < frames; ++f) {
      const float l = samples[f * stride];
      const float r = samples[f * stride + 1];
      sum_l += l * l;
      sum_r += r * r;
    }
  }
  // Dividing by at least 1 makes empty input yield {0, 0} rather than NaN.
  const float m = static_cast<float>(std::max<size_t>(frames, 1));
  return {std::sqrt(sum_l / m), std::sqrt(sum_r / m)};
}

// The range is checked in float before casting, because casting an out-of-range float to int32 is
// undefined. For x = 1.0, v reaches the upper bound and returns the maximum; for x = -1.0, v
// equals the lower bound, is not below it, and casts to exactly the minimum.
int32_t f32_to_i32_sample(float x) {
  const float v = x * 2147483648.0f;
  if (std::isnan(v)) {
    return 0;
  }
  if (v >= 2147483648.0f) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v < -2147483648.0f) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

// Clamps after scaling, then truncates toward zero: x = 1.0 gives 32768, clamped to 32767, and x =
// 0.5 gives 16384.
int16_t f32_to_i16_sample(float x) {
  const float v = x * 32768.0f;
  if (std::isnan(v)) {
    return 0;
  }
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

float i32_to_f32_sample(int32_t s) {
  return static_cast<float>(s) * 4.656612873077393e-10f;
}

float i16_to_f32_sample(int16_t s) {
  return static_cast<float>(s) * 3.0517578125e-05f;
}

// The parameter `shared` is moved-from by the time session_channels is initialised, so the member
// this->shared must be used.
OutputCallbackState::OutputCallbackState(std::shared_ptr<SessionShared> shared,
                                         unsigned device_channels)
    : shared(std::move(shared))
    , device_channels(device_channels)
    , session_channels(this->shared->channels) {
  assert(this->device_channels >= 1);
  scratch.reserve(kScratchRoom);
}

// frame_len counts interleaved samples per frame; for example, a frame size of 480 in stereo gives
// 960.
InputCallbackState::InputCallbackState(CaptureSender frames,
                                       std::shared_ptr<SessionShared> shared,
                                       unsigned device_channels,
                                       unsigned first_channel)
    : frames(std::move(frames))
    , shared(std::move(shared))
    , device_channels(device_channels)
    , session_channels(this->shared->channels)
    , first_channel(first_channel)
    , frame_len(size_t{this->shared->frame_size} * this->shared->channels) {
  // Precondition: the session's channels, counted from first_channel, fit within each device
  // frame.
  assert(this->first_channel + session_channels <= this->device_channels);
  pending.reserve(frame_len);
  // Every frame that can be on its way at once: queued, being encoded, and the
  // one coming back.
  this->frames.prepare_spares(CaptureQueue::kCapacity + 2, frame_len);
}

// Periods is the device buffer length divided by device channels; any leftover samples past the
// last whole period are left untouched.
template <class Sample>
void output_callback(OutputCallbackState& state, std::span<Sample> buffer) {
  const size_t device_channels = state.device_channels;
  const size_t session_channels = state.session_channels;
  const size_t periods = buffer.size() / device_channels;
  std::vector<float>& scratch = state.scratch;
  // Grows only past the room reserved at construction.
  scratch.resize(periods * session_channels);

  SessionShared& shared = *state.shared;
  {
    // try_to_lock keeps the audio thread from ever blocking; when another thread holds the
    // playback state, this callback plays silence instead.
    std::unique_lock lock(shared.playback.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      shared.playback.value.fill(scratch);
    } else {
      std::fill(scratch.begin(), scratch.end(), 0.0f);
    }
  }
  // No device is handed a sample beyond full scale, and the meter shows what is played.
  for (float& x : scratch) {
    x = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
  }
  // The playback lock is released before the levels lock is tried.
  const std::pair<float, float> levels =
      rms_levels(scratch, static_cast<unsigned>(session_channels));
  {
    // When the levels lock is busy, this update is dropped and the previous levels stay.
    std::unique_lock lock(shared.levels.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      shared.levels.value = levels;
    }
  }

  for (size_t p = 0; p < periods; ++p) {
    float l;
    float r;
    if (session_channels == 2) {
      l = scratch[2 * p];
      r = scratch[2 * p + 1];
    } else {
      l = scratch[p];
      r = l;
    }
    Sample* out = buffer.data() + p * device_channels;
    // A mono device gets the average of both sides: l = 0.8 and r = -0.2 give 0.3. Wider devices
    // get left on even and right on odd channels, so four channels read L R L R.
    if (device_channels == 1) {
      out[0] = to_device<Sample>((l + r) * 0.5f);
    } else {
      const Sample left = to_device<Sample>(l);
      const Sample right = to_device<Sample>(r);
      for (size_t k = 0; k < device_channels; ++k) {
        out[k] = (k % 2 == 0) ? left : right;
      }
    }
  }
}

template <class Sample>
void input_callback(InputCallbackState& state, std::span<const Sample> buffer) {
  // Once the session stops, input is ignored, and whatever is in pending stays there.
  if (!state.shared->running.load(std::memory_order_relaxed)) {
    return;
  }
  const size_t device_channels = state.device_channels;
  const size_t frames = buffer.size() / device_channels;
  for (size_t f = 0; f < frames; ++f) {
    const Sample* in = buffer.data() + f * device_channels + state.first_channel;
    for (size_t c = 0; c < state.session_channels; ++c) {
      state.pending.push_back(from_device<Sample>(in[c]));
    }
    // Each frame adds session_channels samples, and frame_len is a multiple of that, so pending
    // reaches frame_len exactly rather than overshooting it.
    if (state.pending.size() >= state.frame_len) {
      // The full frame moves to the send thread and spare storage, recycled by
      // it, takes its place; a frame the queue refuses keeps its storage.
      if (!state.frames.try_send(std::move(state.pending))) {
        state.pending.clear();
      } else if (!state.frames.take_spare(state.pending)) {
        state.pending.reserve(state.frame_len); // only when no storage came back
      }
    }
  }
}

// Explicit instantiations for the three sample types, so callers that see only the declarations
// can link.
template void output_callback<float>(OutputCallbackState&, std::span<float>);
template void output_callback<int32_t>(OutputCallbackState&, std::span<int32_t>);
template void output_callback<int16_t>(OutputCallbackState&, std::span<int16_t>);
template void input_callback<float>(InputCallbackState&, std::span<const float>);
template void input_callback<int32_t>(InputCallbackState&, std::span<const int32_t>);
template void input_callback<int16_t>(InputCallbackState&, std::span<const int16_t>);

// Stream errors are only logged to the audio target; the session keeps running.
void output_stream_error(std::string_view error) {
  log::error(log::Target::Audio, log::message("output stream error: {}", error));
}

void input_stream_error(std::string_view error) {
  log::error(log::Target::Audio, log::message("input stream error: {}", error));
}

} // namespace quorvel::client
