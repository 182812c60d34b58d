#pragma once

#include "quorvel/proto/packet.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::proto {

inline constexpr uint32_t SAMPLE_RATE = 48000;
// PCM is used only while frame samples x channels is at most this.
inline constexpr size_t MAX_PCM_SAMPLES = 650;
inline constexpr size_t MAX_OPUS_PAYLOAD = 1275;

// Holds no text, so that a failed decode in a device callback or a server tick
// allocates nothing; text() writes it out when someone wants to read it.
// Thread-safe: yes (a value). Realtime-safe: yes, except text() (allocates).
struct CodecError {
  enum class Kind { BadFrameSize, BadChannels, Opus };
  Kind kind = Kind::Opus;
  uint32_t value = 0; // the frame size or channel count
  // For Kind::Opus: the libopus call that failed (a string literal) and its code.
  const char* operation = nullptr;
  int opus_code = 0;

  // "frame size {n} not supported (use 120, 240 or 480)",
  // "{n} channels not supported (use 1 or 2)",
  // "opus: {operation}: {libopus description}".
  std::string text() const;
  // Operations compare by their characters, not their addresses.
  bool operator==(const CodecError& other) const;
};

// Accepts 120, 240 and 480. Thread-safe: yes. Realtime-safe: yes.
tl::expected<void, CodecError> check_frame_samples(uint16_t frame_samples);

// Appends each sample as little-endian i16: clamped to -1..1, times 32767,
// rounded half away from zero, NaN as 0. Thread-safe: yes. Realtime-safe: no
// (the first grows out unless it has the room, the second allocates).
void f32_to_pcm16(std::span<const float> samples, std::vector<uint8_t>& out);
std::vector<uint8_t> f32_to_pcm16(std::span<const float> samples);
// Converts min(bytes / 2, out.size()) samples (each i16 / 32767.0) and returns
// how many; the rest of out is left as it is. Thread-safe: yes. Realtime-safe: yes.
size_t pcm16_to_f32(std::span<const uint8_t> bytes, std::span<float> out);

namespace detail {
struct OpusEncoderDeleter {
  void operator()(void* state) const;
};
struct OpusDecoderDeleter {
  void operator()(void* state) const;
};
} // namespace detail

// Encodes one sending stream. Move-only; owned by the one thread that encodes.
// Thread-safe: no.
class Encoder {
 public:
  // BadChannels unless channels is 1 or 2; Opus errors of creation or of the
  // bitrate request. The bitrate is used only for Opus. Realtime-safe: no.
  static tl::expected<Encoder, CodecError>
  create(CodecKind kind, int32_t bitrate, uint8_t channels);

  // One interleaved frame into `payload`, in place of its contents; on an
  // error payload is left empty. The storage is reused: PCM needs 2 bytes a
  // sample, Opus always takes room for MAX_OPUS_PAYLOAD.
  // Realtime-safe: yes once payload has held a frame of this size and codec.
  tl::expected<void, CodecError> encode_into(std::span<const float> frame,
                                             std::vector<uint8_t>& payload);
  // The same into a new payload. Realtime-safe: no (allocates the payload).
  tl::expected<std::vector<uint8_t>, CodecError> encode(std::span<const float> frame);

  CodecKind kind() const { return kind_; }
  uint8_t channels() const { return channels_; }

 private:
  Encoder(CodecKind kind, uint8_t channels)
      : kind_(kind)
      , channels_(channels) {}
  CodecKind kind_;
  uint8_t channels_;
  std::unique_ptr<void, detail::OpusEncoderDeleter> opus_;
};

// Decodes one receiving stream and conceals frames that never came. Opus
// output is soft-clipped into -1..1 (libopus's own soft clip, with its state
// carried from frame to frame): after a lost frame the decoder's prediction
// parts from the encoder's, and on a loud mix the frames that follow overshoot
// full scale many times over.
// Thread-safe: no. Realtime-safe: decode yes once a frame of the stream's size
// and channels has been decoded (the first Opus frame makes the Opus state),
// failed decodes included; conceal yes.
class Decoder {
 public:
  Decoder() = default;

  // Fills all of out from the payload.
  tl::expected<void, CodecError>
  decode(CodecKind kind, uint8_t channels, std::span<const uint8_t> payload, std::span<float> out);
  // Fills out in place of a missing frame: libopus concealment, else the last
  // frame faded by half, else silence.
  void conceal(std::span<float> out);

  const std::vector<float>& last_frame() const { return last_frame_; }
  bool has_opus_state() const { return opus_ != nullptr; }
  uint8_t opus_channels() const { return opus_channels_; }

 private:
  void bound_to_full_scale(std::span<float> out, uint8_t channels);

  std::vector<float> last_frame_;
  std::array<float, 2> softclip_mem_{}; // per channel
  std::unique_ptr<void, detail::OpusDecoderDeleter> opus_;
  uint8_t opus_channels_ = 0;
};

} // namespace quorvel::proto
