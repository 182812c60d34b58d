#pragma once

#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/common/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::client {

// The only device sample formats the engine uses.
enum class DeviceSampleFormat { F32, I32, I16 };

// "F32", "I32" or "I16". Thread-safe: yes. Realtime-safe: yes.
std::string_view format_name(DeviceSampleFormat format);

struct DeviceInfo {
  std::string name{};
  uint16_t channels = 0; // of the default configuration; 0 when unknown
  bool has_48k = false;
  bool operator==(const DeviceInfo&) const = default;
};

struct DeviceLists {
  std::vector<DeviceInfo> inputs{};
  std::vector<DeviceInfo> outputs{};
};

struct AudioOptions {
  std::optional<std::string> host{};
  std::optional<std::string> input{};
  std::optional<std::string> output{};
  std::optional<uint32_t> buffer{};
  uint16_t input_channel = 1; // counted from 1; 0 counts as 1
  bool no_input = false;
};

// A running device stream; destroying it stops the stream, and no callback of
// it runs afterwards. Thread-safe: no (the engine thread owns it).
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

struct AudioStreams {
  std::unique_ptr<AudioStream> output{};
  std::unique_ptr<AudioStream> input{}; // absent with no_input
};

class AudioLayer;

// The functions below: Thread-safe: yes, as the AudioLayer they query (a front
// end may list while the engine thread opens). Realtime-safe: no.

// Host names of the layer, in its order.
std::vector<std::string> list_hosts(AudioLayer& layer);

// The capture and playback devices of a host (the default host when none).
Result<DeviceLists> list_devices(AudioLayer& layer, const std::optional<std::string>& host);

// Opens the output stream and, unless no_input, the input stream of a session.
// Releases whatever it built when a later step fails.
Result<AudioStreams> open_audio(AudioLayer& layer,
                                const AudioOptions& options,
                                std::shared_ptr<SessionShared> shared,
                                CaptureSender frames);

} // namespace quorvel::client
