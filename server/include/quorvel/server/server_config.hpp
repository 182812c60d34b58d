#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>

namespace quorvel::server {

// Beats per bar a session may hold: the range every client's Link session takes.
inline constexpr double kMinQuantum = 1.0;
inline constexpr double kMaxQuantum = 64.0;
// Deepest starting jitter-buffer depth, in frames; deeper ones only delay every
// player by seconds while their buffers grow.
inline constexpr size_t kMaxJitterStart = 64;

// The configuration a Server is built from; the program fills it from its
// options. `frame` is validated and `jitter` capped when the Server is built; the
// program checks `bitrate` (check_bitrate) and `quantum` before that.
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

// The Opus bitrate of a mix with `channels` channels: 1.5 x `bitrate` for
// stereo (saturating), except Opus's automatic (-1000) and maximum (-1) values,
// which stay as they are. Thread-safe: yes. Realtime-safe: yes.
int32_t mix_bitrate(int32_t bitrate, uint8_t channels);

// Fails when Opus refuses the bitrate of a mono or a stereo mix; the error is a
// sentence naming the value. Thread-safe: yes. Realtime-safe: no (makes Opus
// encoders).
tl::expected<void, std::string> check_bitrate(int32_t bitrate);

} // namespace quorvel::server
