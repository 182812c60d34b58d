#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>

namespace quorvel::proto {

// One source of a mix: a player's id and its stereo frame (borrowed).
struct MixSource {
  uint16_t id = 0;
  std::span<const float> samples;
};

// Per listener and source, a gain (0 to 4, default 1) and a pan (-1 to 1,
// default 0). Thread-safe: no. Realtime-safe: the const functions yes (lookups
// only, no allocation).
class MixSettings {
 public:
  MixSettings() = default;

  // (gain, pan); (1.0, 0.0) when unset.
  std::pair<float, float> get(uint16_t listener, uint16_t source) const;
  // Stores the sanitised pair: a non-finite gain is 1.0, a non-finite pan 0.0,
  // then gain is clamped to 0..4 and pan to -1..1.
  // Realtime-safe: no (allocates a new row or entry).
  void set(uint16_t listener, uint16_t source, float gain, float pan);
  // Forgets the player as a listener and as a source. Realtime-safe: no (frees).
  void remove(uint16_t player);

  // Writes the listener's mix of the sources into the stereo output: linear pan,
  // the listener's own stream left out, muted sources skipped, soft-clipped.
  // Realtime-safe: yes (no allocation).
  void mix(uint16_t listener, std::span<const MixSource> sources, std::span<float> out) const;

  bool has_row(uint16_t listener) const { return rows_.count(listener) != 0; }
  bool has_entry(uint16_t listener, uint16_t source) const;

 private:
  std::unordered_map<uint16_t, std::unordered_map<uint16_t, std::pair<float, float>>> rows_;
};

// The free functions below: Thread-safe: yes. Realtime-safe: yes.

// |x| <= 0.7 unchanged, else 0.7 + 0.3 tanh((|x| - 0.7) / 0.3) with the sign of x.
float soft_clip(float x);

void mono_to_stereo(std::span<const float> mono, std::span<float> stereo);
void stereo_to_mono(std::span<const float> stereo, std::span<float> mono);

// NaN and infinities give 120; otherwise clamped to 20..999.
double clamp_bpm(double bpm);

} // namespace quorvel::proto
