#pragma once

#include "quorvel/client/audio.hpp"
#include "quorvel/common/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::client {

// Capture (input) or playback (output).
enum class Direction { Input, Output };

// A host (driver API) the layer offers, known by the layer's own id.
struct AudioHost {
  unsigned id = 0;
  std::string name{};
  bool operator==(const AudioHost&) const = default;
};

// One device of a host, as enumerated. `id` is the layer's id within the host;
// `name` is the only text used for listing, matching and messages.
struct AudioDevice {
  unsigned host = 0; // AudioHost::id
  unsigned id = 0;
  std::string name{};
  bool captures = false; // listed and searched as an input
  bool plays = false;    // listed and searched as an output
  bool operator==(const AudioDevice&) const = default;
};

// One supported stream configuration range of a device and direction.
struct ConfigRange {
  uint16_t channels = 0;
  uint32_t min_rate = 0;
  uint32_t max_rate = 0;
  // Absent for a format the engine never uses (8/24-bit, f64, unsigned, ...).
  std::optional<DeviceSampleFormat> format{};
  bool operator==(const ConfigRange&) const = default;
};

struct StreamRequest {
  uint16_t channels = 0;
  uint32_t sample_rate = 48000;
  std::optional<uint32_t> buffer{}; // frames per channel; absent = the driver's default
  DeviceSampleFormat format = DeviceSampleFormat::F32;
  bool operator==(const StreamRequest&) const = default;
};

// One device period of interleaved samples, always in the stream's requested
// format: written by an output callback, read by an input callback.
using SampleBuffer = std::variant<std::span<float>, std::span<int32_t>, std::span<int16_t>>;

// Called on the layer's stream thread, once per device period. Must be
// realtime-safe: no allocation in an ordinary period, no waiting lock (try-lock
// only), no blocking system call, no logging. The RtAudio
// adapter adds neither an allocation nor a lock around the call.
using DataCallback = std::function<void(SampleBuffer)>;
// Called where the layer notices a stream error, with its text: on the stream
// thread or on a thread of the audio API. Errors are rare, so it need not be
// realtime-safe (the engine's logs), but it must not wait for the stream.
using ErrorCallback = std::function<void(std::string_view)>;

// A built device stream. Destroying it stops the stream: once the destructor
// has returned, neither of its callbacks runs again.
// Thread-safe: no (one owner thread). Realtime-safe: no (start and the
// destructor talk to the audio API).
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  virtual Result<void> start() = 0;
};

// The audio device layer: the one seam between the engine and the platform's
// audio API. Implementations: the RtAudio adapter (quorvel/client/rtaudio_layer.hpp)
// and a scripted fake in tests.
// Thread-safe: yes (listing from a front end may run while the engine thread
// opens streams). Realtime-safe: no (every function may allocate, lock and
// probe devices).
class AudioLayer {
 public:
  virtual ~AudioLayer() = default;

  // The hosts that can be used, in the layer's order.
  virtual std::vector<AudioHost> hosts() = 0;
  // Always succeeds.
  virtual AudioHost default_host() = 0;
  // The host's devices in a stable order.
  virtual Result<std::vector<AudioDevice>> devices(const AudioHost& host) = 0;
  virtual std::optional<AudioDevice> default_device(const AudioHost& host, Direction direction) = 0;
  // Channel count of the device's default configuration for the direction.
  virtual Result<uint16_t> default_channels(const AudioDevice& device, Direction direction) = 0;
  virtual Result<std::vector<ConfigRange>> supported_configs(const AudioDevice& device,
                                                             Direction direction) = 0;
  // A stopped stream; `data` is called only with buffers of request.format.
  virtual Result<std::unique_ptr<DeviceStream>> build_stream(const AudioDevice& device,
                                                             Direction direction,
                                                             const StreamRequest& request,
                                                             DataCallback data,
                                                             ErrorCallback error) = 0;
};

} // namespace quorvel::client
