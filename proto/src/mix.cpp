/*
 * Stores a gain and pan for each listener and source pair, and mixes interleaved stereo sources
 * into one listener's output with them. get gives gain 1 and pan 0 for any pair never set, so mix
 * works before any set call. set clamps values before they are stored. remove drops a player both
 * as a listener and as a source. Small helpers convert between mono and stereo, soft-clip a sample
 * and bound a tempo.
 */
#include "quorvel/proto/mix.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::proto {

// A missing row and a missing entry give the same default, so has_entry is the only way to tell a
// stored default from an unset pair.
std::pair<float, float> MixSettings::get(uint16_t listener, uint16_t source) const {
  const auto row = rows_.find(listener);
  if (row == rows_.end()) {
    return {1.0f, 0.0f};
  }
  const auto entry = row->second.find(source);
  if (entry == row->second.end()) {
    return {1.0f, 0.0f};
  }
  return entry->second;
}

void MixSettings::set(uint16_t listener, uint16_t source, float gain, float pan) {
  // A non-finite value falls back to the default and a finite one is clamped: gain 7 stores 4, and
  // pan -3 stores -1.
  gain = std::isfinite(gain) ? std::clamp(gain, 0.0f, 4.0f) : 1.0f;
  pan = std::isfinite(pan) ? std::clamp(pan, -1.0f, 1.0f) : 0.0f;
  rows_[listener][source] = {gain, pan};
}

// Erasing the row first and then the column in every other row leaves no stored pair that names
// the player on either side.
void MixSettings::remove(uint16_t player) {
  rows_.erase(player);
  for (auto& [listener, row] : rows_) {
    row.erase(player);
  }
}

bool MixSettings::has_entry(uint16_t listener, uint16_t source) const {
  const auto row = rows_.find(listener);
  return row != rows_.end() && row->second.count(source) != 0;
}

void MixSettings::mix(uint16_t listener,
                      std::span<const MixSource> sources,
                      std::span<float> out) const {
  std::fill(out.begin(), out.end(), 0.0f);
  for (const MixSource& source : sources) {
    // A listener never hears its own source.
    if (source.id == listener) {
      continue;
    }
    const auto [gain, pan] = get(listener, source.id);
    // Linear balance: the centre keeps full gain on both sides.
    const float left = pan > 0.0f ? gain * (1.0f - pan) : gain;
    // Pan 0.5 gives left = gain × 0.5 and right = gain; pan -0.25 gives left = gain and right =
    // gain × 0.75.
    const float right = pan < 0.0f ? gain * (1.0f + pan) : gain;
    // Only a fully silent source is skipped; since the mix only adds, skipping it changes nothing.
    if (left == 0.0f && right == 0.0f) {
      continue;
    }
    // Only whole left/right pairs present in both buffers are summed. A trailing odd sample in out
    // stays at the zero written above.
    const size_t pairs = std::min(source.samples.size() / 2, out.size() / 2);
    for (size_t i = 0; i < pairs; ++i) {
      out[2 * i] += source.samples[2 * i] * left;
      out[2 * i + 1] += source.samples[2 * i + 1] * right;
    }
  }
  // Clipping runs once on the finished sum, not per source.
  for (float& x : out) {
    x = soft_clip(x);
  }
}

float soft_clip(float x) {
  const float magnitude = std::fabs(x);
  if (magnitude <= 0.7f) {
    return x;
  }
  // The curve is continuous at 0.7 and keeps the magnitude below 1.0. For example, an input of 1.0
  // gives 0.7 + 0.3 × tanh(1) ≈ 0.928, and the sign is kept.
  return std::copysign(0.7f + 0.3f * std::tanh((magnitude - 0.7f) / 0.3f), x);
}

void mono_to_stereo(std::span<const float> mono, std::span<float> stereo) {
  // The count is capped by the shorter side, so neither span is overrun.
  const size_t n = std::min(mono.size(), stereo.size() / 2);
  for (size_t i = 0; i < n; ++i) {
    stereo[2 * i] = mono[i];
    stereo[2 * i + 1] = mono[i];
  }
}

void stereo_to_mono(std::span<const float> stereo, std::span<float> mono) {
  const size_t n = std::min(stereo.size() / 2, mono.size());
  for (size_t i = 0; i < n; ++i) {
    // Each mono sample is the mean of its pair, so a full-scale left with a silent right gives
    // 0.5.
    mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
  }
}

// NaN and infinities give 120; any other value is clamped to 20..999.
double clamp_bpm(double bpm) {
  if (!std::isfinite(bpm)) {
    return 120.0;
  }
  return std::clamp(bpm, 20.0, 999.0);
}

} // namespace quorvel::proto
