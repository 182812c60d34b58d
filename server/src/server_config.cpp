#include "quorvel/server/server_config.hpp"

#include "quorvel/proto/codec.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace quorvel::server {
namespace {

// Opus's OPUS_AUTO and OPUS_BITRATE_MAX: requests, not numbers of bits.
constexpr int32_t kOpusAuto = -1000;
constexpr int32_t kOpusBitrateMax = -1;

} // namespace

int32_t mix_bitrate(int32_t bitrate, uint8_t channels) {
  if (channels != 2 || bitrate == kOpusAuto || bitrate == kOpusBitrateMax) {
    return bitrate;
  }
  // 64-bit, so a huge bitrate saturates instead of wrapping.
  const int64_t stereo = int64_t{bitrate} * 3 / 2;
  return static_cast<int32_t>(std::clamp<int64_t>(
      stereo, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

tl::expected<void, std::string> check_bitrate(int32_t bitrate) {
  for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
    const int32_t asked = mix_bitrate(bitrate, channels);
    if (!proto::Encoder::create(proto::CodecKind::Opus, asked, channels)) {
      return tl::unexpected(fmt::format("Opus refuses a bitrate of {} for {} mixes (use bits per "
                                        "second above 0, -1000 for automatic or -1 for the most)",
                                        asked,
                                        channels == 2 ? "stereo" : "mono"));
    }
  }
  return {};
}

} // namespace quorvel::server
