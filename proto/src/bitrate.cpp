/*
 * Checks an Opus bitrate and channel count by building a throwaway Opus encoder and passing on any
 * creation error.
 */
#include "quorvel/proto/bitrate.hpp"

namespace quorvel::proto {

tl::expected<void, CodecError> check_opus_bitrate(int32_t bitrate, uint8_t channels) {
  auto encoder = Encoder::create(CodecKind::Opus, bitrate, channels);
  if (!encoder) {
    return tl::unexpected(std::move(encoder.error()));
  }
  return {};
}

} // namespace quorvel::proto
