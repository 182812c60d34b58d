#pragma once

#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::client {

// RMS of the first channel (left) and the second (right; = left for mono) over
// the whole frames of the buffer. Thread-safe: yes. Realtime-safe: yes.
std::pair<float, float> rms_levels(std::span<const float> samples, unsigned channels);

// Device sample conversions (f32 engine samples <-> device samples).
// Thread-safe: yes. Realtime-safe: yes.
int32_t f32_to_i32_sample(float x);
int16_t f32_to_i16_sample(float x);
float i32_to_f32_sample(int32_t s);
float i16_to_f32_sample(int16_t s);

// State of the output stream's data callback. Made before the stream starts
// (the constructor allocates), used only by that callback.
struct OutputCallbackState {
  OutputCallbackState(std::shared_ptr<SessionShared> shared, unsigned device_channels);
  std::vector<float> scratch; // room for 8192 samples from the start
  std::shared_ptr<SessionShared> shared;
  unsigned device_channels;
  unsigned session_channels;
};

// State of the input stream's data callback. Made before the stream starts
// (the constructor allocates the spare frames), used only by that callback.
struct InputCallbackState {
  InputCallbackState(CaptureSender frames,
                     std::shared_ptr<SessionShared> shared,
                     unsigned device_channels,
                     unsigned first_channel);
  CaptureSender frames;
  std::vector<float> pending;
  std::shared_ptr<SessionShared> shared;
  unsigned device_channels;
  unsigned session_channels;
  unsigned first_channel; // counted from 0
  size_t frame_len;
};

// Data callbacks for Sample = float (F32), int32_t (I32) or int16_t (I16): the
// buffer holds interleaved device samples of one device period.
// Thread-safe: one stream thread each. Realtime-safe: yes: try-locks only, no
// logging, no allocation in an ordinary period. The output callback allocates
// for a period of more than 8192 samples and on the first frame decoded (the
// decoder's state), not on a frame that fails to decode; the input callback when
// no spare frame has come back from the send thread. Handing a frame to an idle
// send thread wakes it with one system call.
template <class Sample>
void output_callback(OutputCallbackState& state, std::span<Sample> buffer);
template <class Sample>
void input_callback(InputCallbackState& state, std::span<const Sample> buffer);

// Stream error callbacks: log ERROR "output stream error: {e}" / "input stream error: {e}".
// Thread-safe: yes. Realtime-safe: no (they log).
void output_stream_error(std::string_view error);
void input_stream_error(std::string_view error);

} // namespace quorvel::client
