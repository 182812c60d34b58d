#pragma once

#include "quorvel/app/settings.hpp"
#include "quorvel/client/audio.hpp"
#include "quorvel/client/engine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the screens show, worked out without the GUI toolkit.
namespace quorvel::app {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kGrey{160, 160, 160};
inline constexpr Rgb kGreen{80, 180, 90};
inline constexpr Rgb kAmber{220, 160, 40};
inline constexpr Rgb kRed{220, 70, 70};

// "Driver default", or "{n} samples ({ms} ms)".
std::string buffer_text(std::optional<uint32_t> buffer);

// "Centre", "{n}% left" or "{n}% right".
std::string pan_text(float pan);

// The volume slider's hover text: the gain as a percentage.
std::string volume_text(float gain);

// A device_combo entry: "{name}  ({channels} ch)", with a note when the device
// has no 48 kHz mode.
std::string device_label(const client::DeviceInfo& device);

// The input channel row of the Audio grid.
struct ChannelPicker {
  std::string label;                     // "Input channel" or "Input channels"
  uint16_t max = 1;                      // the picker's range is 1 to max
  std::optional<std::string> pair_label; // stereo: "and {c}  (left and right)"
};
ChannelPicker channel_picker(const Settings& settings,
                             const std::vector<client::DeviceInfo>& inputs);

struct StatCell {
  std::string label;
  std::string value;
  Rgb colour;
  bool operator==(const StatCell&) const = default;
};

// Ping, Buffer, Lost, Tempo and Ableton Link, in that order.
std::array<StatCell, 5> stat_cells(const client::EngineStatus& status);

struct Meter {
  float fill = 0.0f; // 0 to 1
  std::string text;  // "silent" or "{dB} dB"
};
Meter level_meter_value(float level);

} // namespace quorvel::app
