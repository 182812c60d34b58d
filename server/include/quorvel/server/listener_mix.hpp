#pragma once

#include "quorvel/proto/mix.hpp"

#include <cstdint>
#include <span>

namespace quorvel::server {

// One listener's personal mix, exactly as proto::MixSettings::mix computes it
// (same sums in the same order, so the same bits), but with the per-source
// accumulation done four samples at a time and the settings row looked up once
// per listener. The tick runs it once per listener over every other player, so
// it is the server's O(N^2) inner loop.
// Thread-safe: no. Realtime-safe: yes (no allocation, no lock, no log) after
// the first call, which reads the processor's features once.
void mix_for_listener(const proto::MixSettings& settings,
                      uint16_t listener,
                      std::span<const proto::MixSource> sources,
                      std::span<float> out);

} // namespace quorvel::server
