/*
 * Tests host, device and configuration selection and the opening of audio streams against a
 * FakeAudioLayer, which records its calls by name and lets a test drive a stream's callbacks with
 * its own buffers. find_host and find_device are checked for case-insensitive matching, for an
 * exact name winning over a partial match, and for the exact text of their errors. find_config is
 * checked for which 48 kHz range it picks, and list_devices for what it reports and how it fails.
 * open_audio is checked for opening the output before looking up the input, for its log lines, for
 * releasing everything it built when a step fails, and for what the stream callbacks do to
 * samples, levels and the capture queue.
 */
#include "fake_audio_layer.hpp"
#include "quorvel/client/audio.hpp"
#include "quorvel/client/audio_devices.hpp"
#include "quorvel/client/callbacks.hpp"
#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/jitter_buffer.hpp"
#include "quorvel/testing/log_capture.hpp"

#include <algorithm>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::client {
namespace {

using F = DeviceSampleFormat;
using ::testing::Each;
using ::testing::FloatNear;

// Samples per channel in one network frame. The input test feeds exactly this many device frames
// and expects one captured frame.
constexpr uint16_t kFrameSize = 120;

// Collects the messages of the audio log target while alive.
struct AudioLog : test::LogCapture {
  // Only the Audio target is captured, so messages() holds audio lines alone.
  AudioLog()
      : test::LogCapture({.targets = {log::Target::Audio}}) {}
  std::vector<std::string> messages() const { return texts(); }
};

FakeDevice output_device(std::string name, FakeDirection output) {
  return FakeDevice{.name = std::move(name), .input = std::nullopt, .output = std::move(output)};
}
FakeDevice input_device(std::string name, FakeDirection input) {
  return FakeDevice{.name = std::move(name), .input = std::move(input), .output = std::nullopt};
}

std::shared_ptr<SessionShared> session(uint8_t channels) {
  // Own id 1, jitter depth 3 and no tempo; only the channel count varies between tests.
  return std::make_shared<SessionShared>(1, kFrameSize, channels, 3, std::nullopt);
}

// Turns a result into an optional error text, so one EXPECT_EQ can compare it with the expected
// string.
std::optional<std::string> error_text(const Result<AudioStreams>& result) {
  if (result) {
    return std::nullopt;
  }
  return result.error().render();
}

TEST(FindHost, MatchesAvailableHostNamesIgnoringAsciiCase) {
  // With no name given, the expected host is ALSA, the one at index 1.
  FakeAudioLayer layer({FakeHost{.name = "JACK"}, FakeHost{.name = "ALSA"}}, 1);
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> host; // absent: fails
    std::string error;
  };
  // "JA" is part of "JACK" but fails, so host names must match in full. The error quotes the name
  // with quote and backslash escaped, then lists the hosts in layer order.
  const Case cases[] = {
      {std::nullopt, "ALSA", ""},
      {"jack", "JACK", ""},
      {"aLsA", "ALSA", ""},
      {"ASIO", std::nullopt, R"(audio host "ASIO" not available; choose one of: JACK, ALSA)"},
      {"JA", std::nullopt, R"(audio host "JA" not available; choose one of: JACK, ALSA)"},
      {"a\"b\\", std::nullopt, R"(audio host "a\"b\\" not available; choose one of: JACK, ALSA)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    auto host = find_host(layer, c.name);
    if (c.host) {
      ASSERT_TRUE(host) << host.error().render();
      EXPECT_EQ(host->name, *c.host);
    } else {
      ASSERT_FALSE(host);
      EXPECT_EQ(host.error().render(), c.error);
    }
  }
}

TEST(FindHost, NamedHostFailsWhenNoHostIsAvailable) {
  FakeAudioLayer layer({});
  auto host = find_host(layer, "JACK");
  ASSERT_FALSE(host);
  // With no hosts the list is empty, so the message ends right after the colon.
  EXPECT_EQ(host.error().render(), R"(audio host "JACK" not available; choose one of: )");
  EXPECT_TRUE(list_hosts(layer).empty());
}

TEST(ListHosts, NamesHostsInLayerOrder) {
  FakeAudioLayer layer(
      {FakeHost{.name = "JACK"}, FakeHost{.name = "PulseAudio"}, FakeHost{.name = "ALSA"}});
  EXPECT_EQ(list_hosts(layer), (std::vector<std::string>{"JACK", "PulseAudio", "ALSA"}));
}

class FindDeviceTest : public ::testing::Test {
 protected:
  // "USB Mic Pro" comes before "USB Mic" so that an exact match can be seen beating an earlier
  // partial match. Default input index 1 is "USB Mic" and default output index 2 is "Speakers".
  // The last two names test lower-casing beyond ASCII.
  FakeAudioLayer layer_{{FakeHost{.name = "JACK",
                                  .devices = {input_device("USB Mic Pro", fake_f32(1)),
                                              input_device("USB Mic", fake_f32(1)),
                                              output_device("Speakers", fake_f32(2)),
                                              FakeDevice{.name = "Studio Interface",
                                                         .input = fake_f32(4),
                                                         .output = fake_f32(2)},
                                              input_device("MIKROFON ÄUSSEN", fake_f32(2)),
                                              input_device("studio überwachung", fake_f32(2))},
                                  .default_input = 1,
                                  .default_output = 2}}};
  AudioHost host_ = layer_.default_host();
};

TEST_F(FindDeviceTest, ExactMatchBeforePartMatchEarliestWins) {
  struct Case {
    std::optional<std::string> name;
    Direction direction;
    std::string device;
  };
  // An absent name selects the host default. An empty string is part of every name, so the first
  // device with that direction wins.
  const Case cases[] = {
      {std::nullopt, Direction::Input, "USB Mic"},
      {std::nullopt, Direction::Output, "Speakers"},
      // Also part of the earlier "USB Mic Pro": the exact name wins.
      {"usb mic", Direction::Input, "USB Mic"},
      {"USB MIC", Direction::Input, "USB Mic"},
      // Part of two names: the first in enumeration order.
      {"mic", Direction::Input, "USB Mic Pro"},
      {"INTERFACE", Direction::Input, "Studio Interface"},
      {"interface", Direction::Output, "Studio Interface"},
      {"", Direction::Input, "USB Mic Pro"},
      {"", Direction::Output, "Speakers"},
      // Full Unicode lower-casing on both sides.
      {"mikrofon äussen", Direction::Input, "MIKROFON ÄUSSEN"},
      {"ÄUSSEN", Direction::Input, "MIKROFON ÄUSSEN"},
      {"ÜBERWACHUNG", Direction::Input, "studio überwachung"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(default)") + " " + std::string(direction_name(c.direction)));
    auto device = find_device(layer_, host_, c.name, c.direction);
    ASSERT_TRUE(device) << device.error().render();
    EXPECT_EQ(device->name, c.device);
  }
}

TEST_F(FindDeviceTest, NoMatchNamesTheDirectionAndTheNameAsGiven) {
  struct Case {
    std::string name;
    Direction direction;
    std::string error;
  };
  // Each error repeats the name as given, quoted, with the quote and newline escaped.
  const Case cases[] = {
      {"NOPE", Direction::Input, R"(no input device matching "NOPE" (run with --list-devices))"},
      // An output-only device is no input.
      {"Speakers",
       Direction::Input,
       R"(no input device matching "Speakers" (run with --list-devices))"},
      {"USB Mic",
       Direction::Output,
       R"(no output device matching "USB Mic" (run with --list-devices))"},
      {"My \"Mic\"\n",
       Direction::Output,
       R"(no output device matching "My \"Mic\"\n" (run with --list-devices))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = find_device(layer_, host_, c.name, c.direction);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().render(), c.error);
  }
}

TEST(FindDevice, MissingDefaultAndEnumerationErrors) {
  // Only name lookups enumerate devices, so devices_error shows up in the second call, while the
  // default lookup fails on the absent default output.
  FakeAudioLayer layer({FakeHost{.name = "JACK",
                                 .devices = {input_device("Mic", fake_f32(1))},
                                 .devices_error = "device enumeration failed"}});
  const AudioHost host = layer.default_host();

  auto no_default = find_device(layer, host, std::nullopt, Direction::Output);
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().render(), "no default output device");
  // The helper produces the same text directly, here for the input direction.
  EXPECT_EQ(no_default_device_error(Direction::Input).render(), "no default input device");

  auto enumeration = find_device(layer, host, "Mic", Direction::Input);
  ASSERT_FALSE(enumeration);
  EXPECT_EQ(enumeration.error().render(), "device enumeration failed");
}

TEST(FindConfig, SelectionOrder) {
  struct Case {
    const char* what;
    std::vector<ConfigRange> ranges;
    uint32_t min_channels;
    std::optional<ChosenConfig> chosen; // absent: the 48 kHz error
  };
  // Trace of "first kept range sets the format": min 2 drops the 1-channel I16 range, the I32
  // 4-channel range is the first one kept, so the format is I32 even though the later I16 range
  // has only 2 channels. Any F32 range beats the integer formats, and within a format the fewest
  // channels win. A range counts only if it includes 48000, so 48001–96000 and 8000–47999 fail.
  const Case cases[] = {
      {"integer formats keep the first",
       {fake_range(F::I16, 2), fake_range(F::I32, 1)},
       1,
       ChosenConfig{2, 48000, F::I16}},
      {"first kept range sets the format",
       {fake_range(F::I16, 1), fake_range(F::I32, 4), fake_range(F::I16, 2)},
       2,
       ChosenConfig{4, 48000, F::I32}},
      {"F32 wins over integer wherever it stands",
       {fake_range(F::I16, 2), fake_range(F::F32, 8), fake_range(F::F32, 2)},
       1,
       ChosenConfig{2, 48000, F::F32}},
      {"F32 first beats fewer integer channels",
       {fake_range(F::F32, 8), fake_range(F::I16, 1)},
       1,
       ChosenConfig{8, 48000, F::F32}},
      {"same format fewer channels",
       {fake_range(F::I32, 8), fake_range(F::I32, 2), fake_range(F::I32, 4)},
       1,
       ChosenConfig{2, 48000, F::I32}},
      {"wide rate range qualifies",
       {fake_range(F::F32, 2, 8000, 192000)},
       1,
       ChosenConfig{2, 48000, F::F32}},
      {"44.1 kHz only", {fake_range(F::F32, 2, 44100, 44100)}, 1, std::nullopt},
      {"range above 48 kHz", {fake_range(F::F32, 2, 48001, 96000)}, 1, std::nullopt},
      {"range below 48 kHz", {fake_range(F::F32, 2, 8000, 47999)}, 1, std::nullopt},
      {"other formats never chosen",
       {fake_range(std::nullopt, 1), fake_range(F::I16, 2)},
       1,
       ChosenConfig{2, 48000, F::I16}},
      {"only other formats", {fake_range(std::nullopt, 2)}, 1, std::nullopt},
      {"too few channels skipped",
       {fake_range(F::F32, 2), fake_range(F::I16, 4)},
       3,
       ChosenConfig{4, 48000, F::I16}},
      {"too few channels", {fake_range(F::F32, 2)}, 3, std::nullopt},
      {"widest device, 65 536 needed", {fake_range(F::F32, 65535)}, 65536, std::nullopt},
      {"no ranges", {}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioLayer layer({FakeHost{
        .name = "JACK", .devices = {input_device("Box", FakeDirection{.ranges = c.ranges})}}});
    auto devices = layer.devices(layer.default_host());
    ASSERT_TRUE(devices);
    auto chosen = find_config(layer, devices->front(), Direction::Input, c.min_channels);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().render();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      // The error names the device and the minimum channel count followed by "+".
      EXPECT_EQ(chosen.error().render(),
                "device Box has no 48 kHz mode with " + std::to_string(c.min_channels) +
                    "+ channels; set it to 48 kHz in your audio settings");
    }
  }
}

TEST(FindConfig, QueryErrorIsReturnedUnchanged) {
  // The query error comes back without any device prefix.
  FakeAudioLayer layer(
      {FakeHost{.name = "JACK",
                .devices = {output_device(
                    "Out", FakeDirection{.config_error = "configuration query failed"})}}});
  auto devices = layer.devices(layer.default_host());
  ASSERT_TRUE(devices);
  auto chosen = find_config(layer, devices->front(), Direction::Output, 1);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().render(), "configuration query failed");
}

TEST(ListDevices, ListsEachDirectionWithDefaultChannelsAnd48k) {
  // A DeviceInfo holds the name, the default channel count and whether a 48 kHz mode exists.
  // Speakers reports its default of 6 though its range has 2. Interface's output offers only 44.1
  // kHz, so it is false. Broken stays listed with 0 channels.
  FakeAudioLayer layer({FakeHost{
      .name = "JACK",
      .devices = {
          input_device("Mic", fake_f32(1)),
          FakeDevice{.name = "Interface",
                     .input = fake_f32(4),
                     .output = FakeDirection{.ranges = {fake_range(F::I16, 2, 44100, 44100)},
                                             .default_channels = 2}},
          // Default configuration unreadable, configuration query failing.
          input_device("Broken", FakeDirection{.config_error = "no configs"}),
          output_device("Speakers",
                        FakeDirection{.ranges = {fake_range(F::I32, 2)}, .default_channels = 6}),
      }}});
  auto lists = list_devices(layer, std::nullopt);
  ASSERT_TRUE(lists) << lists.error().render();
  EXPECT_EQ(
      lists->inputs,
      (std::vector<DeviceInfo>{{"Mic", 1, true}, {"Interface", 4, true}, {"Broken", 0, false}}));
  EXPECT_EQ(lists->outputs,
            (std::vector<DeviceInfo>{{"Interface", 2, false}, {"Speakers", 6, true}}));
}

TEST(ListDevices, ErrorsOfHostAndEitherEnumeration) {
  struct Case {
    unsigned ok_calls;
    std::optional<std::string> host;
    std::string error;
  };
  // devices_ok_calls is how many enumerations succeed before the error. 0 fails the input listing
  // and 1 fails the output listing, so each direction enumerates once. With an unknown host the
  // lookup fails before any enumeration.
  const Case cases[] = {
      {0, std::nullopt, "enumeration failed"},
      {1, std::nullopt, "enumeration failed"}, // the outputs' enumeration
      {5, "WASAPI", R"(audio host "WASAPI" not available; choose one of: JACK)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ok_calls);
    FakeAudioLayer layer({FakeHost{.name = "JACK",
                                   .devices = {input_device("Mic", fake_f32(1))},
                                   .devices_error = "enumeration failed",
                                   .devices_ok_calls = c.ok_calls}});
    auto lists = list_devices(layer, c.host);
    ASSERT_FALSE(lists);
    EXPECT_EQ(lists.error().render(), c.error);
  }
}

// A host with a 2-channel F32/I16 output device and a 4-channel capture device.
class OpenAudioTest : public ::testing::Test {
 protected:
  // Speakers offers I16 and then F32 over 8–96 kHz, so F32 is chosen. Interface offers I32 with 8
  // and 4 channels, so 4 is chosen whenever it is enough. The input default is index 1 and the
  // output default is index 0.
  static FakeHost studio() {
    return FakeHost{
        .name = "JACK",
        .devices = {output_device("Speakers",
                                  FakeDirection{.ranges = {fake_range(F::I16, 2),
                                                           fake_range(F::F32, 2, 8000, 96000)},
                                                .default_channels = 2}),
                    input_device(
                        "Interface",
                        FakeDirection{.ranges = {fake_range(F::I32, 8), fake_range(F::I32, 4)},
                                      .default_channels = 8})},
        .default_input = 1,
        .default_output = 0};
  }

  Result<AudioStreams>
  open(FakeAudioLayer& layer, const AudioOptions& options, std::shared_ptr<SessionShared> shared) {
    // The receiver stays in the fixture so tests can read captured frames; the sender goes into
    // open_audio.
    auto [sender, receiver] = CaptureQueue::create();
    receiver_ = std::move(receiver);
    return open_audio(layer, options, std::move(shared), std::move(sender));
  }

  CaptureReceiver receiver_;
  // Created with the fixture, so it captures every audio message of the test.
  AudioLog log_;
};

TEST_F(OpenAudioTest, OpensOutputThenInputWithTheChosenConfigurations) {
  FakeAudioLayer layer({studio()});
  auto shared = session(1);
  auto streams =
      open(layer, AudioOptions{.output = "speak", .buffer = 128u, .input_channel = 1}, shared);
  ASSERT_TRUE(streams) << streams.error().render();
  ASSERT_TRUE(streams->output);
  ASSERT_TRUE(streams->input);

  ASSERT_EQ(layer.streams().size(), 2u);
  const auto& out = *layer.streams()[0];
  const auto& in = *layer.streams()[1];
  EXPECT_EQ(out.device, "Speakers");
  EXPECT_EQ(out.direction, Direction::Output);
  EXPECT_EQ(out.request, (StreamRequest{2, 48000, 128u, F::F32}));
  EXPECT_TRUE(out.started);
  EXPECT_EQ(in.device, "Interface");
  EXPECT_EQ(in.direction, Direction::Input);
  // I32 with 4 channels: the fewest channels that still cover input channel 1.
  EXPECT_EQ(in.request, (StreamRequest{4, 48000, 128u, F::I32}));
  EXPECT_TRUE(in.started);

  // The output runs before the input device is even looked up.
  const auto& calls = layer.calls;
  // Position of the first call with this exact text in the recorded call list.
  auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("start output Speakers"), at("default input"));
  EXPECT_LT(at("default input"), at("build input Interface"));
  // The input line counts channels from 1 and gives the device's channel count.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"output: Speakers (2 ch, F32)",
                                      "input: Interface channel 1 of 4 (I32)"}));
}

TEST_F(OpenAudioTest, DriverDefaultBufferWhenNoneIsGiven) {
  FakeAudioLayer layer({studio()});
  auto streams = open(layer, AudioOptions{}, session(1));
  ASSERT_TRUE(streams) << streams.error().render();
  for (const auto& stream : layer.streams()) {
    // An absent buffer reaches every request as nullopt, leaving the size to the driver.
    EXPECT_EQ(stream->request.buffer, std::nullopt);
  }
}

TEST_F(OpenAudioTest, InputChannelsNeeded) {
  struct Case {
    uint8_t session_channels;
    uint16_t input_channel;
    std::vector<ConfigRange> ranges;
    std::string result; // the input INFO line or the error
  };
  const std::vector<ConfigRange> two_to_eight = {
      fake_range(F::F32, 2), fake_range(F::F32, 3), fake_range(F::F32, 4), fake_range(F::F32, 8)};
  // Channels needed are input channel + session channels − 1, with 0 treated as channel 1.
  // Example: channel 8 in a stereo session needs 9, more than the 8 on offer. Example: 65535 in a
  // stereo session needs 65536, and the error shows that number without wrapping to 16 bits.
  const Case cases[] = {
      {1, 3, two_to_eight, "input: Interface channel 3 of 3 (F32)"},
      {2, 3, two_to_eight, "input: Interface channels 3+4 of 4 (F32)"},
      {1, 0, two_to_eight, "input: Interface channel 1 of 2 (F32)"},
      {2, 0, two_to_eight, "input: Interface channels 1+2 of 2 (F32)"},
      {2,
       8,
       two_to_eight,
       "device Interface has no 48 kHz mode with 9+ channels; set it to 48 kHz in your audio "
       "settings"},
      {1,
       3,
       {fake_range(F::F32, 2)},
       "device Interface has no 48 kHz mode with 3+ channels; set it to 48 kHz in your audio "
       "settings"},
      {1, 65535, {fake_range(F::F32, 65535)}, "input: Interface channel 65535 of 65535 (F32)"},
      {2,
       65535,
       {fake_range(F::F32, 65535)},
       "device Interface has no 48 kHz mode with 65536+ channels; set it to 48 kHz in your audio "
       "settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    FakeHost host = studio();
    // Replaces the Interface input ranges before the layer copies the host.
    host.devices[1].input->ranges = c.ranges;
    FakeAudioLayer layer({host});
    // A capture for this case alone, so back() is this case's input line.
    AudioLog log;
    auto streams =
        open(layer, AudioOptions{.input_channel = c.input_channel}, session(c.session_channels));
    if (streams) {
      EXPECT_EQ(log.messages().back(), c.result);
    } else {
      EXPECT_EQ(streams.error().render(), c.result);
    }
  }
}

TEST_F(OpenAudioTest, FailureReleasesWhatWasBuilt) {
  struct Case {
    const char* what;
    void (*setup)(FakeHost&, AudioOptions&);
    std::string error;
  };
  const Case cases[] = {
      {"unknown host",
       [](FakeHost&, AudioOptions& o) { o.host = "ASIO"; },
       R"(audio host "ASIO" not available; choose one of: JACK)"},
      {"no output device",
       [](FakeHost&, AudioOptions& o) { o.output = "Nope"; },
       R"(no output device matching "Nope" (run with --list-devices))"},
      {"output without 48 kHz",
       [](FakeHost& h, AudioOptions&) {
         h.devices[0].output->ranges = {fake_range(F::F32, 2, 44100, 44100)};
       },
       "device Speakers has no 48 kHz mode with 1+ channels; set it to 48 kHz in your audio "
       "settings"},
      {"output build",
       [](FakeHost& h, AudioOptions&) { h.devices[0].output->build_error = "busy"; },
       "opening output Speakers: busy"},
      {"output start",
       [](FakeHost& h, AudioOptions&) { h.devices[0].output->start_error = "no start"; },
       "no start"},
      {"no input device",
       [](FakeHost&, AudioOptions& o) { o.input = "Nope"; },
       R"(no input device matching "Nope" (run with --list-devices))"},
      {"no default input",
       [](FakeHost& h, AudioOptions&) { h.default_input = std::nullopt; },
       "no default input device"},
      {"input build",
       [](FakeHost& h, AudioOptions&) { h.devices[1].input->build_error = "gone"; },
       "opening input Interface: gone"},
      {"input start",
       [](FakeHost& h, AudioOptions&) { h.devices[1].input->start_error = "stuck"; },
       "stuck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host = studio();
    AudioOptions options;
    // Each setup alters the host or the options before the layer is built from them.
    c.setup(host, options);
    FakeAudioLayer layer({host});
    auto shared = session(2);
    auto streams = open(layer, options, shared);
    EXPECT_EQ(error_text(streams), c.error);
    // Whichever step failed, every stream built so far must be released.
    for (const auto& stream : layer.streams()) {
      EXPECT_TRUE(stream->released) << "stream on " << stream->device;
    }
    // Nothing built keeps the session state alive.
    EXPECT_EQ(shared.use_count(), 1);
  }
}

TEST_F(OpenAudioTest, InputFailureStopsTheStartedOutput) {
  FakeAudioLayer layer({studio()});
  auto streams = open(layer, AudioOptions{.input = "Nope"}, session(1));
  ASSERT_FALSE(streams);
  ASSERT_EQ(layer.streams().size(), 1u);
  const auto& out = *layer.streams()[0];
  EXPECT_TRUE(out.started);
  EXPECT_TRUE(out.released);
  // The input lookup fails after the output has started, and releasing the output is the last call
  // made.
  EXPECT_EQ(layer.calls.back(), "release output Speakers");
}

TEST_F(OpenAudioTest, NoInputSkipsTheInputLookup) {
  FakeHost host = studio();
  host.default_input = std::nullopt;
  FakeAudioLayer layer({host});
  auto shared = session(1);
  // no_input overrides both the input name and the missing default input.
  auto streams = open(layer, AudioOptions{.input = "missing", .no_input = true}, shared);
  ASSERT_TRUE(streams) << streams.error().render();
  EXPECT_TRUE(streams->output);
  EXPECT_FALSE(streams->input);
  ASSERT_EQ(layer.streams().size(), 1u);
  // No recorded call mentions input, not even the default lookup.
  for (const std::string& call : layer.calls) {
    EXPECT_EQ(call.find("input"), std::string::npos) << call;
  }
  // The sending end went with the skipped input: the queue reports its end.
  EXPECT_EQ(receiver_.receive(), std::nullopt);
}

TEST_F(OpenAudioTest, StreamsRunTheSessionCallbacksUntilReleased) {
  FakeHost host = studio();
  host.devices[0].output->ranges = {fake_range(F::I16, 2)};
  // Both devices offer only I16, so drive takes int16_t buffers.
  host.devices[1].input->ranges = {fake_range(F::I16, 4)};
  FakeAudioLayer layer({host});
  auto shared = session(2);
  // Input channel 3 in a stereo session takes device channels 3 and 4, which are indices 2 and 3.
  auto streams = open(layer, AudioOptions{.input_channel = 3}, shared);
  ASSERT_TRUE(streams) << streams.error().render();

  // Output: the jitter buffer is not ready yet, so the device plays silence
  // and the levels read zero.
  shared->levels.value = {0.5f, 0.5f};
  // 64 stereo device frames filled with 1234, so silence shows as all zeros.
  std::vector<int16_t> out(64 * 2, 1234);
  ASSERT_TRUE(layer.drive(0, std::span<int16_t>(out)));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(shared->levels.value, (std::pair<float, float>{0.0f, 0.0f}));

  // Input: one network frame from device channels 2 and 3 (counted from 0).
  std::vector<int16_t> in(size_t{kFrameSize} * 4);
  for (size_t f = 0; f < kFrameSize; ++f) {
    for (size_t k = 0; k < 4; ++k) {
      // The thousands give the device channel and the remainder the frame index, so each captured
      // value shows where it came from.
      in[f * 4 + k] = static_cast<int16_t>(k * 1000 + f);
    }
  }
  ASSERT_TRUE(layer.drive(1, std::span<int16_t>(in)));
  auto frame = receiver_.receive();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), size_t{kFrameSize} * 2);
  // A stride of 17 checks frames spread over the whole network frame.
  for (size_t f = 0; f < kFrameSize; f += 17) {
    EXPECT_EQ((*frame)[2 * f], i16_to_f32_sample(static_cast<int16_t>(2000 + f)));
    EXPECT_EQ((*frame)[2 * f + 1], i16_to_f32_sample(static_cast<int16_t>(3000 + f)));
  }

  // Each reported error reaches its stream's error callback, which logs it with the direction as a
  // prefix.
  ASSERT_TRUE(layer.report_error(0, "device unplugged"));
  ASSERT_TRUE(layer.report_error(1, "overflow"));
  auto messages = log_.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "output stream error: device unplugged"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "input stream error: overflow"),
            messages.end());

  // Replacing the streams releases both, after which drive returns false and the session state is
  // no longer shared.
  streams = AudioStreams{};
  EXPECT_TRUE(layer.streams()[0]->released);
  EXPECT_TRUE(layer.streams()[1]->released);
  EXPECT_FALSE(layer.drive(0, std::span<int16_t>(out)));
  EXPECT_EQ(shared.use_count(), 1);
  // The input's sending end was the last one.
  EXPECT_EQ(receiver_.receive(), std::nullopt);
}

TEST_F(OpenAudioTest, OutputPlaysTheMixOnTheChosenDeviceChannels) {
  // A stereo session on a mono device: each device sample is (l + r) / 2.
  FakeHost host = studio();
  // With two session channels and ranges of 2 and 1 channel, the 1-channel range wins as the
  // fewer.
  host.devices[0].output->ranges = {fake_range(F::F32, 2), fake_range(F::F32, 1)};
  FakeAudioLayer layer({host});
  auto shared = session(2);
  auto streams = open(layer, AudioOptions{.no_input = true}, shared);
  ASSERT_TRUE(streams) << streams.error().render();
  ASSERT_EQ(layer.streams()[0]->request.channels, 1);

  auto encoder = proto::Encoder::create(proto::CodecKind::Pcm16, 0, 2);
  ASSERT_TRUE(encoder);
  std::vector<float> mix(size_t{kFrameSize} * 2);
  for (size_t i = 0; i < mix.size(); i += 2) {
    mix[i] = 0.5f;
    mix[i + 1] = 0.25f;
  }
  // Pushes sequence numbers 0 to 3, enough for the jitter buffer of depth 3 to start playing.
  for (uint32_t seq = 0; seq < 4; ++seq) {
    auto payload = encoder->encode(mix);
    ASSERT_TRUE(payload);
    shared->playback.value.jitter.push(seq, proto::EncodedFrame{proto::CodecKind::Pcm16, *payload});
  }
  std::vector<float> device(kFrameSize, -1.0f);
  ASSERT_TRUE(layer.drive(0, std::span<float>(device)));
  // 16-bit PCM on the way: close, not exact.
  EXPECT_THAT(device, Each(FloatNear(0.375f, 1e-4f)));
  // Levels come from the stereo mix, not the mono device buffer. The RMS of a constant is the
  // constant itself, so left is 0.5 and right 0.25.
  EXPECT_NEAR(shared->levels.value.first, 0.5f, 1e-4f);
  EXPECT_NEAR(shared->levels.value.second, 0.25f, 1e-4f);
}

TEST_F(OpenAudioTest, EveryFormatReachesItsCallback) {
  for (F format : {F::F32, F::I32, F::I16}) {
    SCOPED_TRACE(std::string(format_name(format)));
    FakeHost host = studio();
    host.devices[0].output->ranges = {fake_range(format, 1)};
    FakeAudioLayer layer({host});
    auto shared = session(1);
    auto streams = open(layer, AudioOptions{.no_input = true}, shared);
    ASSERT_TRUE(streams) << streams.error().render();
    EXPECT_EQ(layer.streams()[0]->request.format, format);
    // Nonzero levels must read zero after a silent callback in every format.
    shared->levels.value = {0.5f, 0.5f};
    bool ran = false;
    switch (format) {
    case F::F32: {
      // Each buffer starts nonzero, so an all-zero result shows the callback wrote silence in that
      // format.
      std::vector<float> buffer(32, 0.25f);
      ran = layer.drive(0, std::span<float>(buffer));
      EXPECT_EQ(buffer, std::vector<float>(32, 0.0f));
      break;
    }
    case F::I32: {
      std::vector<int32_t> buffer(32, 77);
      ran = layer.drive(0, std::span<int32_t>(buffer));
      EXPECT_EQ(buffer, std::vector<int32_t>(32, 0));
      break;
    }
    case F::I16: {
      std::vector<int16_t> buffer(32, 77);
      ran = layer.drive(0, std::span<int16_t>(buffer));
      EXPECT_EQ(buffer, std::vector<int16_t>(32, 0));
      break;
    }
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(shared->levels.value, (std::pair<float, float>{0.0f, 0.0f}));
  }
}

} // namespace
} // namespace quorvel::client
