#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::server {

// The configuration a Server is built from; the program fills it from its
// options. No value but `frame` is validated.
struct ServerConfig {
  size_t max_clients = 16;         // most players at once (above 65535 counts as 65535)
  size_t jitter = 3;               // starting jitter-buffer depth per player, frames
  size_t jitter_max = 16;          // deepest a player's jitter buffer may adapt to, frames
  uint64_t timeout_us = 5'000'000; // silence after which a player is dropped
  double tempo = 120.0;            // session tempo at start, BPM (clamped when built)
  double quantum = 4.0;            // beats per bar at start, taken unchanged
  int32_t bitrate = 128000;        // Opus bitrate of mono mixes, bit/s (stereo gets 1.5x)
  uint16_t frame = 120;            // samples per channel per network frame: 120, 240 or 480
};

} // namespace quorvel::server
