// The audio device layer over RtAudio: the only file that sees RtAudio.
// RtAudio 5 reports failures by throwing RtAudioError, and once a stream has an
// error callback it reports them there instead; both are turned into values here.

#include <RtAudio.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(__LINUX_ALSA__)
#include <alsa/asoundlib.h>
#endif

#include "quorvel/client/rtaudio_layer.hpp"

namespace quorvel::client {

namespace {

// Pairs an RtAudio API with the name hosts() shows for it; an API without an entry here gets no
// name and is left out of hosts().
struct ApiName {
  RtAudio::Api api;
  const char* name;
};

// Host names as shown to people; RtAudio's own order of APIs is kept.
constexpr std::array kApiNames{
    ApiName{RtAudio::UNIX_JACK, "JACK"},
    ApiName{RtAudio::LINUX_PULSE, "PulseAudio"},
    ApiName{RtAudio::LINUX_ALSA, "ALSA"},
    ApiName{RtAudio::LINUX_OSS, "OSS"},
    ApiName{RtAudio::WINDOWS_WASAPI, "WASAPI"},
    ApiName{RtAudio::WINDOWS_ASIO, "ASIO"},
    ApiName{RtAudio::WINDOWS_DS, "DirectSound"},
    ApiName{RtAudio::MACOSX_CORE, "CoreAudio"},
};

// Linear search of kApiNames; nullptr for an API the table lacks, which hosts() takes as a reason
// to skip that API.
const char* api_name(RtAudio::Api api) {
  for (const ApiName& entry : kApiNames) {
    if (entry.api == api) {
      return entry.name;
    }
  }
  return nullptr;
}

#if defined(__LINUX_ALSA__)
// Has the handler signature ALSA expects and drops every message; the variadic arguments are never
// read.
void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}
#endif

// Installs the ALSA handler at most once per process, however many layers are made; on builds
// without ALSA the once-lambda does nothing.
void silence_library_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__LINUX_ALSA__)
    // ALSA prints probing failures of every unusable PCM to standard error.
    snd_lib_error_set_handler(&silent_alsa_error);
#endif
  });
}

// Fills a fresh vector with the APIs built into the library on each call and checks membership.
bool compiled_in(RtAudio::Api api) {
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  return std::find(compiled.begin(), compiled.end(), api) != compiled.end();
}

// An RtAudio instance for exactly this API. Asked for an API it lacks, RtAudio
// says so on standard error and takes another one instead.
Result<std::unique_ptr<RtAudio>> open_api(RtAudio::Api api) {
  // Checking the compiled list first keeps RtAudio from falling back, and printing its notice, for
  // an API this build lacks.
  if (!compiled_in(api)) {
    return fail(fmt::format("audio API {} is not available", RtAudio::getApiDisplayName(api)));
  }
  try {
    auto rt = std::make_unique<RtAudio>(api);
    // An API that is compiled in can still be swapped for another when RtAudio is constructed;
    // that case fails too, with the same text.
    if (rt->getCurrentApi() != api) {
      return fail(fmt::format("audio API {} is not available", RtAudio::getApiDisplayName(api)));
    }
    // Warnings are turned off so that probing does not write to standard error; failures still
    // arrive as exceptions or through the error callback.
    rt->showWarnings(false);
    return rt;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Channel count of the device in one direction; 0 means the device lacks that direction.
unsigned channels_of(const RtAudio::DeviceInfo& info, Direction direction) {
  return direction == Direction::Input ? info.inputChannels : info.outputChannels;
}

// The host is the RtAudio API value and the id is the device's position at listing time; locate
// checks that id against the name later.
AudioDevice to_device(unsigned host, unsigned id, const RtAudio::DeviceInfo& info) {
  return AudioDevice{.host = host,
                     .id = id,
                     .name = info.name,
                     .captures = info.inputChannels > 0,
                     .plays = info.outputChannels > 0};
}

// A device's current position and a copy of its freshly read info, as found by locate.
struct Located {
  unsigned id = 0;
  RtAudio::DeviceInfo info;
};

// RtAudio numbers devices by position, and positions move when devices (or
// JACK clients) come and go: check the name and search again when it moved.
Result<Located> locate(RtAudio& rt, const AudioDevice& device) {
  try {
    const unsigned count = rt.getDeviceCount();
    // Fast path: the remembered position still names the same device. With id 2 and count 5 and a
    // matching name, it returns at once; if devices shifted so that position 2 now names another,
    // the full scan below runs.
    if (device.id < count) {
      RtAudio::DeviceInfo info = rt.getDeviceInfo(device.id);
      if (info.name == device.name) {
        return Located{device.id, std::move(info)};
      }
    }
    // Scans from position 0 and takes the first device with the name, so among devices sharing a
    // name the lowest position wins.
    for (unsigned id = 0; id < count; ++id) {
      RtAudio::DeviceInfo info = rt.getDeviceInfo(id);
      if (info.name == device.name) {
        return Located{id, std::move(info)};
      }
    }
  } catch (const std::exception& e) {
    // getDeviceCount or getDeviceInfo throwing ends the search with the exception's text.
    return fail(e.what());
  }
  // Reached only when no position holds the name.
  return fail(fmt::format("audio device {} is no longer present", device.name));
}

// Opens a fresh instance of the device's API, locates the device and requires that RtAudio probed
// it, so its channel counts, formats and rates can be read; the instance is gone when probe
// returns.
Result<Located> probe(const AudioDevice& device) {
  auto rt = open_api(static_cast<RtAudio::Api>(device.host));
  if (!rt) {
    return fail(std::move(rt.error()));
  }
  auto located = locate(**rt, device);
  // A failed locate passes through unchanged; only a found but unprobed device becomes an error
  // here.
  if (located && !located->info.probed) {
    return fail(fmt::format("audio device {} could not be probed", device.name));
  }
  return located;
}

// Maps each sample format to the RtAudio flag of the same layout; the trailing return covers
// values outside the enum.
RtAudioFormat rtaudio_format(DeviceSampleFormat format) {
  switch (format) {
  case DeviceSampleFormat::F32:
    return RTAUDIO_FLOAT32;
  case DeviceSampleFormat::I32:
    return RTAUDIO_SINT32;
  case DeviceSampleFormat::I16:
    return RTAUDIO_SINT16;
  }
  return RTAUDIO_FLOAT32;
}

// Declared early so that the slot table and the trampolines can name the class before it is
// defined.
class RtStream;

// RtAudio's error callback carries no user data, so each open stream holds one
// of a fixed set of slots, each with its own plain-function trampoline.
constexpr size_t kErrorSlots = 16;
// Each entry is null when free, or else points to the stream that owns it; open claims a slot by
// compare-exchange from null and the destructor frees it. With 16 slots, a seventeenth stream open
// at the same time fails.
std::array<std::atomic<RtStream*>, kErrorSlots> error_slots{};

// Defined after RtStream, so that the trampolines can forward to on_error while RtStream is still
// incomplete here.
void report_error(RtStream& stream, const std::string& text);

// One function per slot index I: it reads the slot with acquire order and forwards the text only
// while a stream holds the slot; the error type is ignored.
template <size_t I>
void slot_error(RtAudioError::Type, const std::string& text) {
  if (RtStream* stream = error_slots[I].load(std::memory_order_acquire)) {
    report_error(*stream, text);
  }
}

// Expands to the addresses of slot_error<0> through slot_error<15>, so kSlotCallbacks[i] is the
// trampoline of slot i.
template <size_t... I>
constexpr std::array<RtAudioErrorCallback, kErrorSlots>
make_slot_callbacks(std::index_sequence<I...>) {
  return {&slot_error<I>...};
}
constexpr auto kSlotCallbacks = make_slot_callbacks(std::make_index_sequence<kErrorSlots>{});

// One RtAudio stream in one direction on its own RtAudio instance. open claims an error slot and
// opens the stream, start runs it, and callback hands each device buffer to the data callback as a
// span of the requested format. Errors go to the error callback once started; before that they are
// kept as the failure text of open or start.
class RtStream final : public DeviceStream {
 public:
  // Keeps only the request's channels and format; the device itself is resolved in open.
  RtStream(Direction direction,
           const StreamRequest& request,
           DataCallback data,
           ErrorCallback error)
      : direction_(direction)
      , channels_(request.channels)
      , format_(request.format)
      , data_(std::move(data))
      , error_(std::move(error)) {}

  ~RtStream() override {
    // Cleared first, so that errors reported while aborting and closing are captured instead of
    // reaching the user's error callback.
    live_.store(false);
    if (rt_) {
      try {
        // Aborting drops pending buffers instead of waiting for them to play out, as stopping
        // would.
        if (rt_->isStreamRunning()) {
          rt_->abortStream();
        }
        if (rt_->isStreamOpen()) {
          rt_->closeStream();
        }
      } catch (const std::exception&) {
        // Closing is best effort; the RtAudio destructor closes what is left.
      }
      // The instance is destroyed while the slot still points here, so a trampoline firing during
      // shutdown still finds this stream.
      rt_.reset();
    }
    // slot_ equals kErrorSlots when open never claimed a slot, so there is nothing to free.
    if (slot_ < kErrorSlots) {
      error_slots[slot_].store(nullptr, std::memory_order_release);
    }
  }

  Result<void> open(const AudioDevice& device, const StreamRequest& request) {
    // The loop ends at the first slot won; the compare-exchange succeeds only on a null entry, so
    // two streams opening at once never share a slot.
    for (size_t i = 0; i < kErrorSlots && slot_ == kErrorSlots; ++i) {
      RtStream* expected = nullptr;
      if (error_slots[i].compare_exchange_strong(expected, this)) {
        slot_ = i;
      }
    }
    // Every slot is held by another stream.
    if (slot_ == kErrorSlots) {
      return fail("too many audio streams open");
    }
    auto rt = open_api(static_cast<RtAudio::Api>(device.host));
    if (!rt) {
      return fail(std::move(rt.error()));
    }
    // Kept in rt_ even when the steps below fail, so that the destructor closes whatever was
    // opened.
    rt_ = std::move(*rt);
    auto located = locate(*rt_, device);
    if (!located) {
      return fail(std::move(located.error()));
    }
    // The same parameters serve as output or input depending on the direction, with null for the
    // other side, giving a one-direction stream starting at channel 0.
    RtAudio::StreamParameters params;
    params.deviceId = located->id;
    params.nChannels = request.channels;
    params.firstChannel = 0;
    RtAudio::StreamOptions options;
    options.streamName = "quorvel"; // the JACK client name
    // 0 lets RtAudio choose the buffer size; RtAudio writes the size it chose back into
    // buffer_frames, which is not read afterwards.
    unsigned buffer_frames = request.buffer.value_or(0);
    try {
      // `this` is the user data handed to callback, and the slot's trampoline is the error
      // callback, so errors reach on_error of this stream.
      rt_->openStream(direction_ == Direction::Output ? &params : nullptr,
                      direction_ == Direction::Input ? &params : nullptr,
                      rtaudio_format(request.format),
                      request.sample_rate,
                      &buffer_frames,
                      &RtStream::callback,
                      this,
                      &options,
                      kSlotCallbacks[slot_]);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    // RtAudio may report a failure through the error callback instead of throwing; the stream is
    // then not open, and the captured text, if any, becomes the error.
    if (!rt_->isStreamOpen()) {
      return fail(take_captured("the audio stream could not be opened"));
    }
    return {};
  }

  Result<void> start() override {
    try {
      // From here RtAudio's stream thread (JACK's process thread with JACK)
      // runs `callback` until the stream is closed in the destructor.
      rt_->startStream();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    // As in open: a failed start may show only as captured text.
    if (!rt_->isStreamRunning()) {
      return fail(take_captured("the audio stream could not be started"));
    }
    // Only after a confirmed start do later errors go to the user's error callback.
    live_.store(true);
    return {};
  }

  // Called through a slot trampoline on whatever thread RtAudio reports from.
  void on_error(const std::string& text) {
    if (live_.load()) {
      error_(text);
      return;
    }
    // While opening or starting, RtAudio reports failures here instead of
    // throwing; keep the first for the result.
    std::lock_guard lock(captured_mutex_);
    // Later reports are dropped, so the result names the first cause.
    if (captured_.empty()) {
      captured_ = text;
    }
  }

 private:
  // Runs on RtAudio's stream thread for each buffer, with user being the RtStream given to
  // openStream; it always returns 0, which tells RtAudio to keep the stream going.
  static int callback(void* output,
                      void* input,
                      unsigned frames,
                      double /*stream_time*/,
                      RtAudioStreamStatus /*status*/,
                      void* user) {
    auto& self = *static_cast<RtStream*>(user);
    void* samples = self.direction_ == Direction::Output ? output : input;
    // The buffer of the unused direction is null, and nothing is passed on for it.
    if (samples == nullptr) {
      return 0;
    }
    // Buffers are interleaved, so the sample count is frames times channels: 256 frames of 2
    // channels give a span of 512 samples. Widening to size_t keeps the product from wrapping in
    // unsigned.
    const size_t count = size_t{frames} * self.channels_;
    switch (self.format_) {
    case DeviceSampleFormat::F32:
      self.data_(std::span<float>(static_cast<float*>(samples), count));
      break;
    case DeviceSampleFormat::I32:
      self.data_(std::span<int32_t>(static_cast<int32_t*>(samples), count));
      break;
    case DeviceSampleFormat::I16:
      self.data_(std::span<int16_t>(static_cast<int16_t*>(samples), count));
      break;
    }
    return 0;
  }

  // Moves the captured text out under the lock, or returns the fallback when nothing was reported.
  std::string take_captured(const char* fallback) {
    std::lock_guard lock(captured_mutex_);
    return captured_.empty() ? std::string(fallback) : std::move(captured_);
  }

  const Direction direction_;
  const unsigned channels_;
  const DeviceSampleFormat format_;
  const DataCallback data_;
  const ErrorCallback error_;
  // kErrorSlots means no slot is held.
  size_t slot_ = kErrorSlots;
  // False while opening and starting, and again from the start of destruction; decides whether
  // on_error forwards or captures.
  std::atomic<bool> live_{false};
  std::mutex captured_mutex_;
  std::string captured_;
  std::unique_ptr<RtAudio> rt_;
};

void report_error(RtStream& stream, const std::string& text) {
  stream.on_error(text);
}

// Holds no state: each method opens its own short-lived RtAudio instances, which is why calls may
// run on several threads.
class RtAudioLayer final : public AudioLayer {
 public:
  RtAudioLayer() { silence_library_messages(); }

  std::vector<AudioHost> hosts() override {
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    std::vector<AudioHost> result;
    for (RtAudio::Api api : compiled) {
      const char* name = api_name(api);
      // An API is listed only when it has a name and an instance of it opens; the host id is the
      // RtAudio API value, which open_api later casts back.
      if (name != nullptr && open_api(api)) {
        result.push_back(AudioHost{static_cast<unsigned>(api), name});
      }
    }
    return result;
  }

  // Takes the first usable host, in RtAudio's order, that reports at least one device; otherwise
  // the first usable host; with none at all, the dummy API named none.
  AudioHost default_host() override {
    const std::vector<AudioHost> all = hosts();
    for (const AudioHost& host : all) {
      auto rt = open_api(static_cast<RtAudio::Api>(host.id));
      try {
        if (rt && (*rt)->getDeviceCount() > 0) {
          return host;
        }
      } catch (const std::exception&) {
        // A host that cannot count its devices has none to offer.
      }
    }
    if (!all.empty()) {
      return all.front();
    }
    return AudioHost{static_cast<unsigned>(RtAudio::RTAUDIO_DUMMY), "none"};
  }

  // Lists every device position of the host, capturing or playing; any RtAudio exception fails the
  // whole list.
  Result<std::vector<AudioDevice>> devices(const AudioHost& host) override {
    auto rt = open_api(static_cast<RtAudio::Api>(host.id));
    if (!rt) {
      return fail(std::move(rt.error()));
    }
    std::vector<AudioDevice> result;
    try {
      const unsigned count = (*rt)->getDeviceCount();
      for (unsigned id = 0; id < count; ++id) {
        result.push_back(to_device(host.id, id, (*rt)->getDeviceInfo(id)));
      }
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return result;
  }

  std::optional<AudioDevice> default_device(const AudioHost& host, Direction direction) override {
    auto rt = open_api(static_cast<RtAudio::Api>(host.id));
    if (!rt) {
      return std::nullopt;
    }
    try {
      const unsigned count = (*rt)->getDeviceCount();
      const unsigned id = direction == Direction::Input ? (*rt)->getDefaultInputDevice()
                                                        : (*rt)->getDefaultOutputDevice();
      // A default id outside the device count means there is no device to return.
      if (id >= count) {
        return std::nullopt;
      }
      const RtAudio::DeviceInfo info = (*rt)->getDeviceInfo(id);
      // RtAudio answers 0 when it knows no default; that device may not even
      // have this direction.
      if (channels_of(info, direction) == 0) {
        return std::nullopt;
      }
      return to_device(host.id, id, info);
    } catch (const std::exception&) {
      // Any RtAudio failure is treated as no default.
      return std::nullopt;
    }
  }

  Result<uint16_t> default_channels(const AudioDevice& device, Direction direction) override {
    auto located = probe(device);
    if (!located) {
      return fail(std::move(located.error()));
    }
    // Clamped to fit uint16_t: a device with more than 65535 channels reports 65535.
    return static_cast<uint16_t>(std::min(channels_of(located->info, direction), 65535u));
  }

  // RtAudio lists discrete rates, so each rate becomes a range whose minimum and maximum are
  // equal, one per native format and rate, in the order F32, I32, I16. A device with F32 and I16
  // at 44100 and 48000 yields four ranges.
  Result<std::vector<ConfigRange>> supported_configs(const AudioDevice& device,
                                                     Direction direction) override {
    auto located = probe(device);
    if (!located) {
      return fail(std::move(located.error()));
    }
    const RtAudio::DeviceInfo& info = located->info;
    const auto channels = static_cast<uint16_t>(std::min(channels_of(info, direction), 65535u));
    std::vector<ConfigRange> ranges;
    // A device lacking this direction offers no configuration.
    if (channels == 0) {
      return ranges;
    }
    for (DeviceSampleFormat format :
         {DeviceSampleFormat::F32, DeviceSampleFormat::I32, DeviceSampleFormat::I16}) {
      if ((info.nativeFormats & rtaudio_format(format)) == 0) {
        continue;
      }
      for (unsigned rate : info.sampleRates) {
        ranges.push_back(ConfigRange{channels, rate, rate, format});
      }
    }
    return ranges;
  }

  // The stream is only opened here and the caller starts it; on failure the unique_ptr destroys
  // the partly opened stream, which closes RtAudio and frees its slot.
  Result<std::unique_ptr<DeviceStream>> build_stream(const AudioDevice& device,
                                                     Direction direction,
                                                     const StreamRequest& request,
                                                     DataCallback data,
                                                     ErrorCallback error) override {
    auto stream = std::make_unique<RtStream>(direction, request, std::move(data), std::move(error));
    if (auto opened = stream->open(device, request); !opened) {
      return fail(std::move(opened.error()));
    }
    return std::unique_ptr<DeviceStream>(std::move(stream));
  }
};

} // namespace

std::unique_ptr<AudioLayer> make_rtaudio_layer() {
  return std::make_unique<RtAudioLayer>();
}

// Built on first call as a function-local static and kept until program exit; callers get a
// reference, never ownership.
AudioLayer& default_audio_layer() {
  static const std::unique_ptr<AudioLayer> layer = make_rtaudio_layer();
  return *layer;
}

} // namespace quorvel::client
