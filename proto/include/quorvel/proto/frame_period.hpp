#pragma once

#include "quorvel/proto/codec.hpp"

#include <cstdint>

namespace quorvel::proto {

// frame_samples x 1 000 000 / SAMPLE_RATE whole microseconds, truncated: 2500,
// 5000 and 10 000 for 120, 240 and 480 samples.
// Thread-safe: yes. Realtime-safe: yes.
constexpr uint64_t frame_period_us(uint16_t frame_samples) {
  return uint64_t{frame_samples} * 1'000'000 / SAMPLE_RATE;
}

} // namespace quorvel::proto
