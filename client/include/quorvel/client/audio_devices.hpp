#pragma once

#include "quorvel/client/audio.hpp"
#include "quorvel/client/audio_layer.hpp"
#include "quorvel/common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Choosing a host, device and configuration. Thread-safe: yes, as the
// AudioLayer they query. Realtime-safe: no (they allocate), direction_name yes.
namespace quorvel::client {

// "input" or "output".
std::string_view direction_name(Direction direction);

// The stream configuration chosen for a device and direction.
struct ChosenConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 48000;
  DeviceSampleFormat sample_format = DeviceSampleFormat::F32;
  bool operator==(const ChosenConfig&) const = default;
};

// No name: the layer's default host. A name: the available host of that name,
// compared ASCII-case-insensitively.
Result<AudioHost> find_host(AudioLayer& layer, const std::optional<std::string>& name);

// No name: the default device of the direction. A name: among the host's devices
// of the direction, the first whose display name equals it, else the first that
// contains it, both compared after full Unicode lower-casing.
Result<AudioDevice> find_device(AudioLayer& layer,
                                const AudioHost& host,
                                const std::optional<std::string>& name,
                                Direction direction);

// A 48 kHz configuration with at least min_channels channels in F32, I32 or
// I16: F32 first, then the fewest channels, then the earliest range.
Result<ChosenConfig> find_config(AudioLayer& layer,
                                 const AudioDevice& device,
                                 Direction direction,
                                 uint32_t min_channels);

// "no default {direction} device"
Error no_default_device_error(Direction direction);

// "device {name} has no 48 kHz mode with {n}+ channels; set it to 48 kHz in your
// audio settings"
Error no_48k_error(const AudioDevice& device, uint32_t min_channels);

} // namespace quorvel::client
