#pragma once

#include "quorvel/client/audio_layer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::client {

// What a fake device offers in one direction, and how its calls fail.
struct FakeDirection {
  std::vector<ConfigRange> ranges{};
  std::optional<uint16_t> default_channels{}; // absent: the default configuration cannot be read
  std::optional<std::string> config_error{};  // the supported-configuration query fails
  std::optional<std::string> build_error{};
  std::optional<std::string> start_error{};
};

struct FakeDevice {
  std::string name{};
  std::optional<FakeDirection> input{};  // present: a capture device
  std::optional<FakeDirection> output{}; // present: a playback device
};

struct FakeHost {
  std::string name{};
  std::vector<FakeDevice> devices{};
  std::optional<size_t> default_input{}; // index into devices
  std::optional<size_t> default_output{};
  // Enumerations fail with devices_error once devices_ok_calls have succeeded.
  std::optional<std::string> devices_error{};
  unsigned devices_ok_calls = 0;
};

// A 48 kHz-only range unless rates are given.
ConfigRange fake_range(std::optional<DeviceSampleFormat> format,
                       uint16_t channels,
                       uint32_t min_rate = 48000,
                       uint32_t max_rate = 48000);
// One 48 kHz F32 range with that many channels, which is also the default.
FakeDirection fake_f32(uint16_t channels);

// A scripted audio device layer: hosts, devices, ranges and failures come from
// the test; built streams are recorded and their callbacks are driven by the
// test through drive() and report_error().
// Thread-safe: no.
class FakeAudioLayer final : public AudioLayer {
 public:
  struct Stream {
    std::string device{};
    Direction direction = Direction::Output;
    StreamRequest request{};
    bool started = false;
    bool released = false;
    DataCallback data{};
    ErrorCallback error{};
  };

  explicit FakeAudioLayer(std::vector<FakeHost> hosts, size_t default_host = 0);

  std::vector<AudioHost> hosts() override;
  AudioHost default_host() override;
  Result<std::vector<AudioDevice>> devices(const AudioHost& host) override;
  std::optional<AudioDevice> default_device(const AudioHost& host, Direction direction) override;
  Result<uint16_t> default_channels(const AudioDevice& device, Direction direction) override;
  Result<std::vector<ConfigRange>> supported_configs(const AudioDevice& device,
                                                     Direction direction) override;
  Result<std::unique_ptr<DeviceStream>> build_stream(const AudioDevice& device,
                                                     Direction direction,
                                                     const StreamRequest& request,
                                                     DataCallback data,
                                                     ErrorCallback error) override;

  // Every stream built so far, released ones included, in build order.
  const std::vector<std::shared_ptr<Stream>>& streams() const { return streams_; }
  // Runs the data callback of a started, unreleased stream as its thread would;
  // false (nothing called) for any other stream.
  bool drive(size_t stream, SampleBuffer buffer);
  bool report_error(size_t stream, std::string_view text);

  // The calls made, in order: "devices {host}", "default {direction}",
  // "default channels {direction} {device}", "configs {direction} {device}",
  // "build {direction} {device}", "start {direction} {device}",
  // "release {direction} {device}".
  std::vector<std::string> calls;

 private:
  FakeHost& host_of(unsigned id);
  const FakeDirection* side(const AudioDevice& device, Direction direction);

  std::vector<FakeHost> hosts_;
  size_t default_host_;
  std::vector<unsigned> enumerations_; // per host
  std::vector<std::shared_ptr<Stream>> streams_;
};

} // namespace quorvel::client
