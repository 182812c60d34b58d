#pragma once

#include "quorvel/app/settings.hpp"
#include "quorvel/client/audio.hpp"
#include "quorvel/client/engine.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The characters a font of the window holds, as zero-ended lists of inclusive
// (first, last) pairs in the form ImGui takes. Remote text (player names,
// server addresses, device names, errors) needs Latin, Greek and Cyrillic with
// their combining accents, punctuation and common symbols (✓ is in Dingbats);
// the fixed labels of the other sizes need Latin-1 and punctuation.
const uint16_t* remote_text_glyphs();
const uint16_t* label_glyphs();

// The width of a text as the window draws it, in pixels.
using TextWidth = std::function<float(std::string_view)>;

// The text shortened at its end to fit max_width, the ellipsis after the cut.
// Cuts fall between characters as a reader sees them (a letter keeps its
// combining accents), and white space before the ellipsis is dropped. The text
// itself when it fits; the ellipsis alone when nothing more does.
std::string
fit_text(std::string_view text, float max_width, const TextWidth& width, std::string_view ellipsis);

// A line shortened to fit max_width inside its part from cut_from on (a path),
// which keeps its end: "Kept as …/data/storage.kv.unreadable". When even the
// part before cut_from does not fit with the ellipsis, or cut_from is past the
// end, it is shortened at its end as fit_text does.
std::string fit_line(std::string_view text,
                     size_t cut_from,
                     float max_width,
                     const TextWidth& width,
                     std::string_view ellipsis);

// A remote name (a player's) as a row of the window draws it.
struct ShownName {
  std::string text;     // the drawn text, on one line
  bool tooltip = false; // the drawn text is not the name: the tooltip shows the name in full
  bool operator==(const ShownName&) const = default;
};

// The name on one line, its controls shown as the terminal shows them
// (text::printable), shortened to fit max_width together with the suffix drawn
// after it (" (you)"). Cuts fall between characters and between whole escapes.
// Thread-safe: yes. Realtime-safe: no (allocates).
ShownName shown_name(std::string_view name,
                     float max_width,
                     const TextWidth& width,
                     std::string_view ellipsis,
                     std::string_view suffix = {});

// The width of the name drawn in full on one line.
float shown_name_width(std::string_view name, const TextWidth& width);

// The room of one players mixer row, in pixels.
struct MixerSpace {
  float available = 0.0f;   // the row's width
  float fixed = 0.0f;       // the mute button and the padding of the cells
  float widest_name = 0.0f; // the widest name as it would be drawn in full
  float name_min = 0.0f;    // the name room kept before the sliders shrink
  float slider = 0.0f;      // the sliders' width when there is room
  float slider_min = 0.0f;  // the narrowest sliders
};

struct MixerWidths {
  float name = 0.0f; // the most a name may take; longer ones are shortened
  float slider = 0.0f;
  bool operator==(const MixerWidths&) const = default;
};

// The sliders keep their width while the names keep name_min (or less, when
// every name is narrower), then shrink to slider_min; the names get the rest,
// up to the widest.
MixerWidths mixer_widths(const MixerSpace& space);

} // namespace quorvel::app
