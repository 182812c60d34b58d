/*
 * Chooses an audio host, devices and a configuration at the protocol rate through an AudioLayer,
 * then opens the session's output and input streams with them. Host names match ignoring ASCII
 * case; device names match exactly first, then by substring, both after text::to_lower.
 * find_config keeps one qualifying range per device, preferring F32 and then fewer channels.
 * open_audio opens and starts the output before the input, and wraps each device stream with its
 * callback state in a SessionStream, so the state outlives the stream that calls into it.
 */
#include "quorvel/client/audio_devices.hpp"

#include "quorvel/client/audio.hpp"
#include "quorvel/client/callbacks.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/text.hpp"
#include "quorvel/proto/codec.hpp"

#include <fmt/format.h>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::client {

namespace {

// Every stream is opened at this rate; find_config rejects ranges that do not include it.
constexpr uint32_t kSampleRate = proto::SAMPLE_RATE;

// Only A to Z are folded; every other byte compares as it is.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Used for host names; strings of different length fail at once.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool has_direction(const AudioDevice& device, Direction direction) {
  return direction == Direction::Input ? device.captures : device.plays;
}

// A range counts only with a known format, at least min_channels channels, and kSampleRate within
// its bounds; a 2-channel range qualifies for min_channels 2 but not 3.
bool qualifies(const ConfigRange& range, uint32_t min_channels) {
  return range.format.has_value() && range.channels >= min_channels &&
         range.min_rate <= kSampleRate && range.max_rate >= kSampleRate;
}

// A later range beats the choice when it brings F32 to an integer choice, or
// keeps the format with strictly fewer channels.
bool replaces(const ConfigRange& candidate, const ConfigRange& choice) {
  // F32 beats any integer format whatever the channels: F32 with 8 channels replaces I16 with 2.
  if (candidate.format == DeviceSampleFormat::F32 && choice.format != DeviceSampleFormat::F32) {
    return true;
  }
  // Two different integer formats never replace each other, so the first seen stays: I16 listed
  // before I32 keeps I16.
  return candidate.format == choice.format && candidate.channels < choice.channels;
}

// An opened device stream together with the state its data callback works on.
// The layer's stream is declared last so that it stops before the state goes.
template <class State>
class SessionStream final : public AudioStream {
 public:
  explicit SessionStream(std::unique_ptr<State> state)
      : state_(std::move(state)) {}
  // The data callback binds to this reference, so the state must stay at this address for the life
  // of the stream.
  State& state() { return *state_; }
  // Called once after build_stream succeeds; until then stream_ is empty and device_stream must
  // not be used.
  void attach(std::unique_ptr<DeviceStream> stream) { stream_ = std::move(stream); }
  DeviceStream& device_stream() { return *stream_; }

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<DeviceStream> stream_;
};

// The lambda holds a reference to state, so the SessionStream owning it must outlive the device
// stream; std::visit picks the output_callback for the span type the device delivers.
DataCallback output_data(OutputCallbackState& state) {
  return [&state](SampleBuffer buffer) {
    std::visit([&state](auto samples) { output_callback(state, samples); }, buffer);
  };
}

// The device span is viewed as const before reaching input_callback, with the sample type taken
// from the span alternative chosen at open.
DataCallback input_data(InputCallbackState& state) {
  return [&state](SampleBuffer buffer) {
    std::visit(
        [&state](auto samples) {
          using Sample = typename decltype(samples)::element_type;
          input_callback<Sample>(state, std::span<const Sample>(samples));
        },
        buffer);
  };
}

// The state is placed in its SessionStream before the layer builds the stream, so the data
// callback binds to its final address. Build errors gain an opening direction-and-name context;
// start errors pass through unchanged, and the unstarted stream is destroyed on return.
template <class State>
Result<std::unique_ptr<AudioStream>> build_and_start(AudioLayer& layer,
                                                     const AudioDevice& device,
                                                     Direction direction,
                                                     const StreamRequest& request,
                                                     std::unique_ptr<State> state,
                                                     DataCallback (*data)(State&),
                                                     void (*error)(std::string_view)) {
  auto stream = std::make_unique<SessionStream<State>>(std::move(state));
  auto built = layer.build_stream(device, direction, request, data(stream->state()), error);
  if (!built) {
    return fail(std::move(built.error())
                    .context(fmt::format("opening {} {}", direction_name(direction), device.name)));
  }
  stream->attach(std::move(*built));
  if (auto started = stream->device_stream().start(); !started) {
    return fail(std::move(started.error()));
  }
  return std::unique_ptr<AudioStream>(std::move(stream));
}

} // namespace

std::string_view format_name(DeviceSampleFormat format) {
  switch (format) {
  case DeviceSampleFormat::F32:
    return "F32";
  case DeviceSampleFormat::I32:
    return "I32";
  case DeviceSampleFormat::I16:
    return "I16";
  }
  // Reached only for values outside the enum.
  return "F32";
}

std::string_view direction_name(Direction direction) {
  return direction == Direction::Input ? "input" : "output";
}

Error no_default_device_error(Direction direction) {
  return Error(fmt::format("no default {} device", direction_name(direction)));
}

Error no_48k_error(const AudioDevice& device, uint32_t min_channels) {
  return Error(fmt::format(
      "device {} has no 48 kHz mode with {}+ channels; set it to 48 kHz in your audio settings",
      device.name,
      min_channels));
}

// No name means the layer's default host; otherwise the first host whose name matches ignoring
// ASCII case, and failing that an error listing every available host name.
Result<AudioHost> find_host(AudioLayer& layer, const std::optional<std::string>& name) {
  if (!name) {
    return layer.default_host();
  }
  const std::vector<AudioHost> hosts = layer.hosts();
  for (const AudioHost& host : hosts) {
    if (equals_ascii_ci(host.name, *name)) {
      return host;
    }
  }
  std::vector<std::string> names;
  for (const AudioHost& host : hosts) {
    names.push_back(host.name);
  }
  return fail(fmt::format("audio host {} not available; choose one of: {}",
                          text::quoted(*name),
                          fmt::join(names, ", ")));
}

Result<AudioDevice> find_device(AudioLayer& layer,
                                const AudioHost& host,
                                const std::optional<std::string>& name,
                                Direction direction) {
  if (!name) {
    if (auto device = layer.default_device(host, direction)) {
      return std::move(*device);
    }
    return fail(no_default_device_error(direction));
  }
  // Device names are lowered with the same text::to_lower as the wish before comparing.
  const std::string wanted = text::to_lower(*name);
  auto devices = layer.devices(host);
  if (!devices) {
    return fail(std::move(devices.error()));
  }
  std::vector<std::pair<std::string, const AudioDevice*>> candidates;
  for (const AudioDevice& device : *devices) {
    if (has_direction(device, direction)) {
      candidates.emplace_back(text::to_lower(device.name), &device);
    }
  }
  // An exact match wins over any substring match, even one listed earlier: asking for "usb" picks
  // a device named "USB" over an earlier "USB Audio".
  for (const auto& [lowered, device] : candidates) {
    if (lowered == wanted) {
      return *device;
    }
  }
  // Otherwise the first device, in the layer's order, whose lowered name contains the wish.
  for (const auto& [lowered, device] : candidates) {
    if (lowered.find(wanted) != std::string::npos) {
      return *device;
    }
  }
  return fail(fmt::format("no {} device matching {} (run with --list-devices)",
                          direction_name(direction),
                          text::quoted(*name)));
}

// Scans ranges in the layer's order, keeping the first qualifying one until a later one replaces
// it; the chosen rate is always kSampleRate, not the range's bounds.
Result<ChosenConfig> find_config(AudioLayer& layer,
                                 const AudioDevice& device,
                                 Direction direction,
                                 uint32_t min_channels) {
  auto ranges = layer.supported_configs(device, direction);
  if (!ranges) {
    return fail(std::move(ranges.error()));
  }
  const ConfigRange* choice = nullptr;
  for (const ConfigRange& range : *ranges) {
    if (!qualifies(range, min_channels)) {
      continue;
    }
    if (choice == nullptr || replaces(range, *choice)) {
      choice = &range;
    }
  }
  if (choice == nullptr) {
    return fail(no_48k_error(device, min_channels));
  }
  // The format is present here because qualifies required it.
  return ChosenConfig{choice->channels, kSampleRate, *choice->format};
}

std::vector<std::string> list_hosts(AudioLayer& layer) {
  std::vector<std::string> names;
  for (const AudioHost& host : layer.hosts()) {
    names.push_back(host.name);
  }
  return names;
}

// The host's device list is fetched again for each direction, and each listed device is probed by
// default_channels and by find_config with 1 channel; a failed channel query shows as 0, and
// has_48k is false when probing fails or no range qualifies.
Result<DeviceLists> list_devices(AudioLayer& layer, const std::optional<std::string>& host_name) {
  auto host = find_host(layer, host_name);
  if (!host) {
    return fail(std::move(host.error()));
  }
  DeviceLists lists;
  for (Direction direction : {Direction::Input, Direction::Output}) {
    auto devices = layer.devices(*host);
    if (!devices) {
      return fail(std::move(devices.error()));
    }
    auto& out = direction == Direction::Input ? lists.inputs : lists.outputs;
    for (const AudioDevice& device : *devices) {
      if (!has_direction(device, direction)) {
        continue;
      }
      out.push_back(DeviceInfo{
          .name = device.name,
          .channels = layer.default_channels(device, direction).value_or(0),
          .has_48k = find_config(layer, device, direction, 1).has_value(),
      });
    }
  }
  return lists;
}

Result<AudioStreams> open_audio(AudioLayer& layer,
                                const AudioOptions& options,
                                std::shared_ptr<SessionShared> shared,
                                CaptureSender frames) {
  auto host = find_host(layer, options.host);
  if (!host) {
    return fail(std::move(host.error()));
  }

  auto out_device = find_device(layer, *host, options.output, Direction::Output);
  if (!out_device) {
    return fail(std::move(out_device.error()));
  }
  auto out_config = find_config(layer, *out_device, Direction::Output, 1);
  if (!out_config) {
    return fail(std::move(out_config.error()));
  }
  log::info(log::Target::Audio,
            log::message("output: {} ({} ch, {})",
                         out_device->name,
                         out_config->channels,
                         format_name(out_config->sample_format)));
  // options.buffer is passed as given; an empty value leaves the size to the layer.
  const StreamRequest out_request{.channels = out_config->channels,
                                  .sample_rate = kSampleRate,
                                  .buffer = options.buffer,
                                  .format = out_config->sample_format};
  auto output = build_and_start(layer,
                                *out_device,
                                Direction::Output,
                                out_request,
                                std::make_unique<OutputCallbackState>(shared, out_config->channels),
                                &output_data,
                                &output_stream_error);
  if (!output) {
    return fail(std::move(output.error()));
  }

  AudioStreams streams{.output = std::move(*output), .input = nullptr};
  // Output only: the capture sender is reset and no input device is looked up.
  if (options.no_input) {
    frames.reset();
    return streams;
  }

  // From here on an early return drops `streams`, which stops the output again.
  auto in_device = find_device(layer, *host, options.input, Direction::Input);
  if (!in_device) {
    return fail(std::move(in_device.error()));
  }
  // input_channel is 1-based with 0 taken as 1: input_channel 3 in a stereo session needs at least
  // 4 device channels (3 + 2 - 1) and hands offset 2 to the input state.
  const uint32_t first = options.input_channel == 0 ? 1u : options.input_channel;
  const uint32_t needed = first + shared->channels - 1u; // up to 65 536: no wrap in 32 bits
  auto in_config = find_config(layer, *in_device, Direction::Input, needed);
  if (!in_config) {
    return fail(std::move(in_config.error()));
  }
  // A stereo session logs both device channels it reads; any other count logs only the first.
  if (shared->channels == 2) {
    log::info(log::Target::Audio,
              log::message("input: {} channels {}+{} of {} ({})",
                           in_device->name,
                           first,
                           first + 1,
                           in_config->channels,
                           format_name(in_config->sample_format)));
  } else {
    log::info(log::Target::Audio,
              log::message("input: {} channel {} of {} ({})",
                           in_device->name,
                           first,
                           in_config->channels,
                           format_name(in_config->sample_format)));
  }
  const StreamRequest in_request{.channels = in_config->channels,
                                 .sample_rate = kSampleRate,
                                 .buffer = options.buffer,
                                 .format = in_config->sample_format};
  // frames and shared move into the input state here; the output state received its own copy of
  // shared earlier.
  auto input =
      build_and_start(layer,
                      *in_device,
                      Direction::Input,
                      in_request,
                      std::make_unique<InputCallbackState>(
                          std::move(frames), std::move(shared), in_config->channels, first - 1),
                      &input_data,
                      &input_stream_error);
  if (!input) {
    return fail(std::move(input.error()));
  }
  streams.input = std::move(*input);
  return streams;
}

} // namespace quorvel::client
