#pragma once

#include "quorvel/proto/codec.hpp"

#include <cstdint>
#include <tl/expected.hpp>

namespace quorvel::proto {

// Opus's OPUS_AUTO and OPUS_BITRATE_MAX as bitrates: requests, not numbers of bits.
inline constexpr int32_t kOpusAutoBitrate = -1000;
inline constexpr int32_t kOpusMaxBitrate = -1;

// Succeeds when libopus takes `bitrate` (bit/s, or one of the requests above)
// for an Opus encoder of `channels` channels, found out by making one; else the
// encoder's error. Each program words the refusal itself.
// Thread-safe: yes. Realtime-safe: no (makes and frees an Opus encoder).
tl::expected<void, CodecError> check_opus_bitrate(int32_t bitrate, uint8_t channels);

} // namespace quorvel::proto
