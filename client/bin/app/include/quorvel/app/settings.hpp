#pragma once

#include "quorvel/common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::app {

class Storage;

// The listening level this player set for another player.
struct Level {
  float gain = 1.0f;
  float pan = 0.0f;
  bool muted = false;
  bool operator==(const Level&) const = default;
};

// Everything the desktop client remembers between runs. A default-constructed
// Settings holds the defaults.
struct Settings {
  std::string server;
  std::string name;
  bool stereo = true;
  std::optional<std::string> host;
  std::optional<std::string> input;
  std::optional<std::string> output;
  uint16_t input_channel = 1;
  std::optional<uint32_t> buffer;
  bool pcm = false;
  uint64_t jitter = 3;
  bool link = true;
  bool listen_only = false;
  std::unordered_map<std::string, Level> levels; // keyed by player name
  bool operator==(const Settings&) const = default;
};

// The storage key of the settings text.
inline constexpr std::string_view kSettingsKey = "app";

// The one-line stored text of the record. Never fails.
std::string settings_to_text(const Settings& settings);

// Reads a stored text back; the error carries the reader's message.
Result<Settings> settings_from_text(std::string_view text);

// The stored settings, or nothing when none are stored or the text does not read
// (logged at DEBUG).
std::optional<Settings> load_settings(const Storage& storage);

void store_settings(Storage& storage, const Settings& settings);

} // namespace quorvel::app
