/*
 * Converts float audio to and from little-endian signed 16-bit PCM, and wraps libopus states
 * behind Encoder and Decoder, which either pass PCM through or call Opus depending on the codec
 * kind. Failures become CodecError values whose text is built only when asked for. The decoder
 * creates its Opus state on the first Opus frame and recreates it when the channel count changes.
 * It remembers each decoded frame so that conceal can fade that frame out when Opus cannot
 * conceal.
 */
#include "quorvel/proto/codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <opus/opus.h>
#include <string_view>

namespace quorvel::proto {

namespace {

// libopus names its codes down to OPUS_ALLOC_FAIL (-7); this is its "unknown error".
constexpr int kOpusUnknownError = -8;

// operation must be a string literal: the error keeps the pointer.
CodecError opus_error(const char* operation, int code) {
  // Codes below the lowest named one are folded into the unknown error, so each stored code is
  // either named or unknown.
  if (code < OPUS_ALLOC_FAIL) {
    code = kOpusUnknownError;
  }
  return CodecError{CodecError::Kind::Opus, 0, operation, code};
}

std::string_view or_empty(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

tl::unexpected<CodecError> bad_channels(uint8_t channels) {
  return tl::unexpected(CodecError{CodecError::Kind::BadChannels, channels});
}

bool valid_channels(uint8_t channels) {
  return channels == 1 || channels == 2;
}

OpusEncoder* as_encoder(void* state) {
  return static_cast<OpusEncoder*>(state);
}
OpusDecoder* as_decoder(void* state) {
  return static_cast<OpusDecoder*>(state);
}

int16_t to_pcm16(float sample) {
  // NaN would pass std::clamp unchanged, so it becomes silence here.
  if (std::isnan(sample)) {
    return 0;
  }
  // The product is exact in double, so halves are decided on the true value.
  const double scaled = static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32767.0;
  // Example: 0.5 scales to 16383.5, which std::round takes away from zero to 16384. -1.0 gives
  // -32767, so -32768 is never produced.
  return static_cast<int16_t>(std::round(scaled));
}

} // namespace

std::string CodecError::text() const {
  switch (kind) {
  case Kind::BadFrameSize:
    return fmt::format("frame size {} not supported (use 120, 240 or 480)", value);
  case Kind::BadChannels:
    return fmt::format("{} channels not supported (use 1 or 2)", value);
  case Kind::Opus:
    break;
  }
  return fmt::format("opus: {}: {}", or_empty(operation), opus_strerror(opus_code));
}

// Operations are compared as text rather than as pointers, so equal literals at different
// addresses match, and null equals empty.
bool CodecError::operator==(const CodecError& other) const {
  return kind == other.kind && value == other.value && opus_code == other.opus_code &&
         or_empty(operation) == or_empty(other.operation);
}

tl::expected<void, CodecError> check_frame_samples(uint16_t frame_samples) {
  if (frame_samples == 120 || frame_samples == 240 || frame_samples == 480) {
    return {};
  }
  return tl::unexpected(CodecError{CodecError::Kind::BadFrameSize, frame_samples});
}

// Appends, keeping out's existing bytes, then writes two bytes per sample, low byte first.
void f32_to_pcm16(std::span<const float> samples, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + 2 * samples.size());
  uint8_t* bytes = out.data() + start;
  for (const float sample : samples) {
    const auto value = static_cast<uint16_t>(to_pcm16(sample));
    *bytes++ = static_cast<uint8_t>(value & 0xff);
    *bytes++ = static_cast<uint8_t>(value >> 8);
  }
}

std::vector<uint8_t> f32_to_pcm16(std::span<const float> samples) {
  std::vector<uint8_t> out;
  f32_to_pcm16(samples, out);
  return out;
}

// Converts only whole byte pairs that fit in out: an odd trailing byte and samples beyond out are
// ignored. Because it divides by 32767, -32768 lands slightly below -1.
size_t pcm16_to_f32(std::span<const uint8_t> bytes, std::span<float> out) {
  const size_t count = std::min(bytes.size() / 2, out.size());
  for (size_t i = 0; i < count; ++i) {
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                            static_cast<uint16_t>(bytes[2 * i + 1] << 8));
    out[i] = static_cast<float>(value / 32767.0);
  }
  return count;
}

void detail::OpusEncoderDeleter::operator()(void* state) const {
  opus_encoder_destroy(as_encoder(state));
}

void detail::OpusDecoderDeleter::operator()(void* state) const {
  opus_decoder_destroy(as_decoder(state));
}

tl::expected<Encoder, CodecError>
Encoder::create(CodecKind kind, int32_t bitrate, uint8_t channels) {
  // Channels are checked first, so a Pcm16 encoder with a bad count fails too; Pcm16 needs no
  // library state.
  if (!valid_channels(channels)) {
    return bad_channels(channels);
  }
  Encoder encoder(kind, channels);
  if (kind == CodecKind::Pcm16) {
    return encoder;
  }
  int error = OPUS_OK;
  OpusEncoder* state =
      opus_encoder_create(SAMPLE_RATE, channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (state == nullptr || error != OPUS_OK) {
    if (state != nullptr) {
      opus_encoder_destroy(state);
    }
    return tl::unexpected(opus_error("opus_encoder_create", error));
  }
  // Owned from here on, so the early return after a failed bitrate control still frees the state.
  encoder.opus_.reset(state);
  const int result = opus_encoder_ctl(state, OPUS_SET_BITRATE(bitrate));
  if (result < 0) {
    return tl::unexpected(opus_error("opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", result));
  }
  return encoder;
}

tl::expected<void, CodecError> Encoder::encode_into(std::span<const float> frame,
                                                    std::vector<uint8_t>& payload) {
  // Cleared first because the PCM conversion appends; without this the previous payload would stay
  // in front.
  payload.clear();
  if (kind_ == CodecKind::Pcm16) {
    f32_to_pcm16(frame, payload);
    return {};
  }
  // Room for the largest packet once, so that no later packet grows it.
  payload.reserve(MAX_OPUS_PAYLOAD);
  std::array<unsigned char, MAX_OPUS_PAYLOAD> packet;
  // The frame is interleaved, so dividing by channels gives samples per channel.
  const int result = opus_encode_float(as_encoder(opus_.get()),
                                       frame.data(),
                                       static_cast<int>(frame.size() / channels_),
                                       packet.data(),
                                       static_cast<opus_int32>(packet.size()));
  if (result < 0) {
    return tl::unexpected(opus_error("opus_encode_float", result));
  }
  payload.assign(packet.begin(), packet.begin() + result);
  return {};
}

tl::expected<std::vector<uint8_t>, CodecError> Encoder::encode(std::span<const float> frame) {
  std::vector<uint8_t> payload;
  auto encoded = encode_into(frame, payload);
  if (!encoded) {
    return tl::unexpected(encoded.error());
  }
  return payload;
}

tl::expected<void, CodecError> Decoder::decode(CodecKind kind,
                                               uint8_t channels,
                                               std::span<const uint8_t> payload,
                                               std::span<float> out) {
  if (!valid_channels(channels)) {
    return bad_channels(channels);
  }
  if (kind == CodecKind::Opus) {
    // The soft-clip memory is reset along with the state, since it belongs to the old stream.
    if (!opus_ || opus_channels_ != channels) {
      int error = OPUS_OK;
      OpusDecoder* state = opus_decoder_create(SAMPLE_RATE, channels, &error);
      if (state == nullptr || error != OPUS_OK) {
        if (state != nullptr) {
          opus_decoder_destroy(state);
        }
        return tl::unexpected(opus_error("opus_decoder_create", error));
      }
      opus_.reset(state);
      opus_channels_ = channels;
      softclip_mem_ = {};
    }
    // An empty payload is no packet: libopus conceals.
    const int result = opus_decode_float(as_decoder(opus_.get()),
                                         payload.empty() ? nullptr : payload.data(),
                                         static_cast<opus_int32>(payload.size()),
                                         out.data(),
                                         static_cast<int>(out.size() / channels),
                                         0);
    if (result < 0) {
      return tl::unexpected(opus_error("opus_decode_float", result));
    }
    // result counts samples per channel. Example: stereo out of 480 floats with result 120 keeps
    // 240 samples and zeroes the other 240.
    const size_t produced = std::min(out.size(), static_cast<size_t>(result) * channels);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end(), 0.0f);
    bound_to_full_scale(out, channels);
  } else {
    // Zeroed first because pcm16_to_f32 writes only as many samples as the payload holds, so a
    // short payload leaves a silent tail.
    std::fill(out.begin(), out.end(), 0.0f);
    pcm16_to_f32(payload, out);
  }
  // assign keeps the storage once it is large enough.
  last_frame_.assign(out.begin(), out.end());
  return {};
}

void Decoder::bound_to_full_scale(std::span<float> out, uint8_t channels) {
  opus_pcm_soft_clip(
      out.data(), static_cast<int>(out.size() / channels), channels, softclip_mem_.data());
}

// Tries Opus concealment first. With no decoder, a size that is not a whole number of frames, or a
// libopus error, it repeats the last frame at half amplitude; with no frame of matching size it
// writes silence.
void Decoder::conceal(std::span<float> out) {
  if (opus_ && out.size() % opus_channels_ == 0) {
    const int result = opus_decode_float(as_decoder(opus_.get()),
                                         nullptr,
                                         0,
                                         out.data(),
                                         static_cast<int>(out.size() / opus_channels_),
                                         0);
    if (result >= 0) {
      bound_to_full_scale(out, opus_channels_);
      return;
    }
  }
  if (last_frame_.size() == out.size()) {
    // last_frame_ itself is halved, so successive concealments fall to 0.5, 0.25, 0.125 of the
    // last decoded frame.
    for (float& sample : last_frame_) {
      sample *= 0.5f;
    }
    std::copy(last_frame_.begin(), last_frame_.end(), out.begin());
    return;
  }
  std::fill(out.begin(), out.end(), 0.0f);
}

} // namespace quorvel::proto
