/*
 * Works out the Opus bitrate each mix is encoded at from the configured one, and checks it when
 * the server is set up. mix_bitrate gives stereo mixes half again the configured rate and passes
 * mono mixes and the two sentinel values through unchanged. check_bitrate runs that derivation for
 * one and for two channels and reports the first result the Opus check refuses.
 */
#include "quorvel/server/server_config.hpp"

#include "quorvel/proto/bitrate.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace quorvel::server {

int32_t mix_bitrate(int32_t bitrate, uint8_t channels) {
  if (channels != 2 || bitrate == proto::kOpusAutoBitrate || bitrate == proto::kOpusMaxBitrate) {
    return bitrate;
  }
  // 64-bit, so a huge bitrate saturates instead of wrapping.
  const int64_t stereo = int64_t{bitrate} * 3 / 2;
  // For example, 64000 becomes 96000, and INT32_MAX becomes 3221225470, which is clamped back to
  // INT32_MAX.
  return static_cast<int32_t>(std::clamp<int64_t>(
      stereo, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

tl::expected<void, std::string> check_bitrate(int32_t bitrate) {
  // Both channel counts are checked because a player may join as either.
  for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
    const int32_t asked = mix_bitrate(bitrate, channels);
    if (!proto::check_opus_bitrate(asked, channels)) {
      return tl::unexpected(fmt::format("Opus refuses a bitrate of {} for {} mixes (use bits per "
                                        "second above 0, -1000 for automatic or -1 for the most)",
                                        asked,
                                        channels == 2 ? "stereo" : "mono"));
    }
  }
  return {};
}

} // namespace quorvel::server
