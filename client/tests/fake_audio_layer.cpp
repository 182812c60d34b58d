/*
 * Implements the scripted audio layer for tests. Each query reads the FakeHost and FakeDevice
 * tables given at construction, appends a text line to calls, and fails wherever the table holds
 * an error string. Host ids are indices into hosts_ and device ids are indices into a host's
 * devices, so a bad id throws from at(). build_stream keeps a shared Stream record in streams_ and
 * returns a FakeStream over that same record. start() and the stream's destructor mark the record,
 * and drive() and report_error() consult those marks to refuse streams that are not live.
 */
#include "fake_audio_layer.hpp"

#include "quorvel/client/audio_devices.hpp"

#include <fmt/format.h>
#include <utility>

namespace quorvel::client {

namespace {

// Keeps a reference to the layer's calls vector, so a FakeStream must be destroyed before the
// FakeAudioLayer that built it.
class FakeStream final : public DeviceStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioLayer::Stream> record,
             std::optional<std::string> start_error,
             std::vector<std::string>& calls)
      : record_(std::move(record))
      , start_error_(std::move(start_error))
      , calls_(calls) {}

  // The record is shared with streams_, so tests can still read the released flag and the recorded
  // request after the stream is gone.
  ~FakeStream() override {
    calls_.push_back(
        fmt::format("release {} {}", direction_name(record_->direction), record_->device));
    record_->released = true;
    // Drop the callbacks and whatever they hold, as a real layer does once the
    // stream is released.
    record_->data = nullptr;
    record_->error = nullptr;
  }

  // The call is logged even when it fails. On failure, started stays false, so drive() and
  // report_error() keep returning false for this stream.
  Result<void> start() override {
    calls_.push_back(
        fmt::format("start {} {}", direction_name(record_->direction), record_->device));
    if (start_error_) {
      return fail(*start_error_);
    }
    record_->started = true;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioLayer::Stream> record_;
  std::optional<std::string> start_error_;
  std::vector<std::string>& calls_;
};

} // namespace

ConfigRange fake_range(std::optional<DeviceSampleFormat> format,
                       uint16_t channels,
                       uint32_t min_rate,
                       uint32_t max_rate) {
  return ConfigRange{
      .channels = channels, .min_rate = min_rate, .max_rate = max_rate, .format = format};
}

FakeDirection fake_f32(uint16_t channels) {
  return FakeDirection{.ranges = {fake_range(DeviceSampleFormat::F32, channels)},
                       .default_channels = channels};
}

FakeAudioLayer::FakeAudioLayer(std::vector<FakeHost> hosts, size_t default_host)
    : hosts_(std::move(hosts))
    , default_host_(default_host)
    , enumerations_(hosts_.size(), 0) {}

std::vector<AudioHost> FakeAudioLayer::hosts() {
  std::vector<AudioHost> result;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    result.push_back(AudioHost{static_cast<unsigned>(i), hosts_[i].name});
  }
  return result;
}

AudioHost FakeAudioLayer::default_host() {
  return AudioHost{static_cast<unsigned>(default_host_), hosts_.at(default_host_).name};
}

FakeHost& FakeAudioLayer::host_of(unsigned id) {
  return hosts_.at(id);
}

Result<std::vector<AudioDevice>> FakeAudioLayer::devices(const AudioHost& host) {
  FakeHost& fake = host_of(host.id);
  calls.push_back("devices " + fake.name);
  // Only successful enumerations are counted. With devices_ok_calls = 2, the first two calls
  // succeed (counts 0 and 1) and every later call fails, because the count stays at 2. With 0, the
  // very first call fails.
  if (fake.devices_error && enumerations_[host.id] >= fake.devices_ok_calls) {
    return fail(*fake.devices_error);
  }
  ++enumerations_[host.id];
  std::vector<AudioDevice> result;
  for (size_t i = 0; i < fake.devices.size(); ++i) {
    const FakeDevice& d = fake.devices[i];
    result.push_back(AudioDevice{.host = host.id,
                                 .id = static_cast<unsigned>(i),
                                 .name = d.name,
                                 .captures = d.input.has_value(),
                                 .plays = d.output.has_value()});
  }
  return result;
}

std::optional<AudioDevice> FakeAudioLayer::default_device(const AudioHost& host,
                                                          Direction direction) {
  calls.push_back(fmt::format("default {}", direction_name(direction)));
  FakeHost& fake = host_of(host.id);
  // A host with no default index for the direction yields nullopt. An index past the end of
  // devices throws from at().
  const auto index = direction == Direction::Input ? fake.default_input : fake.default_output;
  if (!index) {
    return std::nullopt;
  }
  const FakeDevice& d = fake.devices.at(*index);
  return AudioDevice{.host = host.id,
                     .id = static_cast<unsigned>(*index),
                     .name = d.name,
                     .captures = d.input.has_value(),
                     .plays = d.output.has_value()};
}

const FakeDirection* FakeAudioLayer::side(const AudioDevice& device, Direction direction) {
  const FakeDevice& d = host_of(device.host).devices.at(device.id);
  const auto& dir = direction == Direction::Input ? d.input : d.output;
  // Returns nullptr when the device lacks that direction. Callers turn this into an error, or into
  // an empty list for supported_configs.
  return dir ? &*dir : nullptr;
}

Result<uint16_t> FakeAudioLayer::default_channels(const AudioDevice& device, Direction direction) {
  calls.push_back(fmt::format("default channels {} {}", direction_name(direction), device.name));
  const FakeDirection* dir = side(device, direction);
  if (dir == nullptr || !dir->default_channels) {
    return fail("no default configuration");
  }
  return *dir->default_channels;
}

Result<std::vector<ConfigRange>> FakeAudioLayer::supported_configs(const AudioDevice& device,
                                                                   Direction direction) {
  calls.push_back(fmt::format("configs {} {}", direction_name(direction), device.name));
  const FakeDirection* dir = side(device, direction);
  if (dir == nullptr) {
    // A missing direction is checked before config_error, so it gives an empty range list rather
    // than a failure.
    return std::vector<ConfigRange>{};
  }
  if (dir->config_error) {
    return fail(*dir->config_error);
  }
  return dir->ranges;
}

Result<std::unique_ptr<DeviceStream>> FakeAudioLayer::build_stream(const AudioDevice& device,
                                                                   Direction direction,
                                                                   const StreamRequest& request,
                                                                   DataCallback data,
                                                                   ErrorCallback error) {
  calls.push_back(fmt::format("build {} {}", direction_name(direction), device.name));
  const FakeDirection* dir = side(device, direction);
  if (dir == nullptr) {
    return fail("device has no such direction");
  }
  if (dir->build_error) {
    return fail(*dir->build_error);
  }
  // The record starts with started and released both false. The data and error callbacks are moved
  // into it, so they live only as long as the record keeps them.
  auto record = std::make_shared<Stream>(Stream{.device = device.name,
                                                .direction = direction,
                                                .request = request,
                                                .data = std::move(data),
                                                .error = std::move(error)});
  // A stream's position in streams_ is the index that drive() and report_error() take. The first
  // stream built is 0.
  streams_.push_back(record);
  // start_error is copied out of the direction here, so later edits to the FakeDirection do not
  // affect streams that are already built.
  return std::unique_ptr<DeviceStream>(
      std::make_unique<FakeStream>(std::move(record), dir->start_error, calls));
}

bool FakeAudioLayer::drive(size_t stream, SampleBuffer buffer) {
  Stream& s = *streams_.at(stream);
  // After release the destructor has cleared data, and a stream built with an empty callback also
  // fails this check. In both cases nothing is called.
  if (!s.started || s.released || !s.data) {
    return false;
  }
  s.data(buffer);
  return true;
}

bool FakeAudioLayer::report_error(size_t stream, std::string_view text) {
  Stream& s = *streams_.at(stream);
  // Uses the same gate as drive(), applied to the error callback.
  if (!s.started || s.released || !s.error) {
    return false;
  }
  s.error(text);
  return true;
}

} // namespace quorvel::client
