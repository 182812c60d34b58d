// The audio device layer against a real audio server: JACK's dummy backend (no
// sound card), started by each test under a server name of its own and stopped
// by its pid at the end.

#include "quorvel/client/audio.hpp"
#include "quorvel/client/audio_devices.hpp"
#include "quorvel/client/audio_layer.hpp"
#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/engine.hpp"
#include "quorvel/client/rtaudio_layer.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/testing/eventually.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <signal.h>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kJackd = "/usr/bin/jackd";
const std::string kJackWait = "/usr/bin/jack_wait";
const std::string kJackLsp = "/usr/bin/jack_lsp";
const std::string kJackConnect = "/usr/bin/jack_connect";
const std::string kSineClient = "/usr/bin/jack_simple_client";

// jack_simple_client plays a sine of amplitude 0.2 on its first port.
constexpr float kSineRms = 0.2f / 1.41421356f;

// A JACK server of its own, also made the default server of this process so
// that the RtAudio layer's JACK host talks to it.
class JackServer {
 public:
  static std::unique_ptr<JackServer> start(unsigned rate, std::string& why) {
    static std::atomic<int> counter{0};
    auto jack = std::unique_ptr<JackServer>(new JackServer(
        "quorvel-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++)));
    const std::vector<std::string> driver = {
        "-d", "dummy", "-r", std::to_string(rate), "-p", "128", "-C", "2", "-P", "2"};
    // Real-time scheduling first; where it is not permitted, without it.
    for (bool realtime : {true, false}) {
      std::vector<std::string> args;
      if (!realtime) {
        args.push_back("--no-realtime");
      }
      args.insert(args.end(), driver.begin(), driver.end());
      jack->jackd_ = Process::spawn(kJackd, args, jack->env());
      if (jack->run(kJackWait, {"-w", "-t", "5"})) {
        return jack;
      }
      why = jack->jackd_->text(Stream::Out) + "\n" + jack->jackd_->text(Stream::Err);
      jack->stop();
    }
    return nullptr;
  }

  ~JackServer() {
    stop();
    if (previous_) {
      setenv("JACK_DEFAULT_SERVER", previous_->c_str(), 1);
    } else {
      unsetenv("JACK_DEFAULT_SERVER");
    }
  }

  std::vector<std::string> env() const { return {"JACK_DEFAULT_SERVER=" + name_, "NO_COLOR=1"}; }

  std::unique_ptr<Process> spawn(const std::string& tool, const std::vector<std::string>& args) {
    return Process::spawn(tool, args, env());
  }

  // Runs a JACK tool to its end: its output lines, none when it fails or hangs.
  std::optional<std::vector<std::string>> run(const std::string& tool,
                                              const std::vector<std::string>& args) {
    auto p = spawn(tool, args);
    if (p->wait(10s) != 0) {
      return std::nullopt;
    }
    p->wait_for_eof(Stream::Out, 2s);
    return p->lines(Stream::Out);
  }

  // The first port whose name contains the text, waiting up to 5 s for it.
  std::optional<std::string> port(const std::string& text) {
    std::optional<std::string> found;
    test::eventually(
        [&] {
          for (const std::string& line : run(kJackLsp, {}).value_or(std::vector<std::string>{})) {
            if (line.find(text) != std::string::npos) {
              found = line;
              return true;
            }
          }
          return false;
        },
        5s,
        50ms);
    return found;
  }

  std::vector<std::string> ports() {
    return run(kJackLsp, {}).value_or(std::vector<std::string>{});
  }

 private:
  explicit JackServer(std::string name)
      : name_(std::move(name)) {
    if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) {
      previous_ = previous;
    }
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  }

  void stop() {
    if (jackd_) {
      jackd_->signal(SIGTERM);
      jackd_->wait(5s);
      jackd_.reset(); // kills it by its pid if it is still there
    }
  }

  std::string name_;
  std::optional<std::string> previous_;
  std::unique_ptr<Process> jackd_;
};

struct JamServer {
  std::unique_ptr<Process> process;
  std::string address;
};

std::optional<JamServer> start_jam_server() {
  auto server = Process::spawn(QUORVEL_SERVER_BIN, {"--bind", "127.0.0.1:0"});
  auto line = server->wait_for_line(Stream::Out, "listening on udp://", 10s);
  if (!line) {
    return std::nullopt;
  }
  auto port = listening_port(*line);
  if (!port) {
    return std::nullopt;
  }
  return JamServer{std::move(server), "127.0.0.1:" + std::to_string(*port)};
}

client::JoinConfig jack_player(const std::string& server, const std::string& name) {
  client::JoinConfig config;
  config.server = server;
  config.name = name;
  config.host = "JACK";
  config.input = "system";
  config.output = "system";
  config.no_link = true;
  return config;
}

// The programs' audio layer, without Link.
client::EnginePlatform jack_platform() {
  return {&client::default_audio_layer(), {}};
}

bool has_quorvel_port(const std::vector<std::string>& ports) {
  return std::any_of(
      ports.begin(), ports.end(), [](const std::string& p) { return p.rfind("quorvel", 0) == 0; });
}

TEST(JackAudio, SineCapturedFromJackReachesTheOtherPlayer) {
  std::string why;
  auto jack = JackServer::start(48000, why);
  if (!jack) {
    GTEST_SKIP() << "jackd cannot start here: " << why;
  }
  auto jam = start_jam_server();
  ASSERT_TRUE(jam) << "quorvel-server did not start";

  auto sine = jack->spawn(kSineClient, {});
  ASSERT_TRUE(jack->port("jack_simple_client:output1")) << sine->text(Stream::Err);

  auto singer = client::Engine::start(jack_player(jam->address, "singer"), jack_platform());
  ASSERT_TRUE(singer) << singer.error().render();
  // The singer's capture port is the only input port of a quorvel client.
  auto capture = jack->port(":inport 0");
  ASSERT_TRUE(capture) << "no capture port among the JACK ports";
  ASSERT_TRUE(jack->run(kJackConnect, {"jack_simple_client:output1", *capture}));

  auto listener_config = jack_player(jam->address, "listener");
  listener_config.listen_only = true;
  auto listener = client::Engine::start(listener_config, jack_platform());
  ASSERT_TRUE(listener) << listener.error().render();

  // The sine goes JACK -> singer -> server -> listener -> JACK playback, where
  // the listener's output callback measures it.
  test::eventually([&] { return listener->status().levels.first >= kSineRms / 2; }, 10s, 20ms);
  std::this_thread::sleep_for(300ms); // past the codec's and the buffers' start
  // One device period of 128 samples holds no whole sine period, so a single
  // reading wanders a little around the sine's RMS; and a busy machine may
  // cost a period now and then. The median shows the sine, the peak shows
  // nothing louder came along.
  std::vector<float> readings;
  float singer_highest = 0.0f;
  for (int i = 0; i < 51; ++i) {
    const auto [left, right] = listener->status().levels;
    EXPECT_EQ(left, right); // a mono listener
    readings.push_back(left);
    singer_highest = std::max(singer_highest, singer->status().levels.first);
    std::this_thread::sleep_for(20ms);
  }
  std::sort(readings.begin(), readings.end());
  EXPECT_NEAR(readings[readings.size() / 2], kSineRms, kSineRms * 0.15f);
  EXPECT_LT(readings.back(), kSineRms * 1.3f);
  // The singer's mix holds only the listener, who sends nothing.
  EXPECT_LT(singer_highest, 0.001f);

  auto status = jam->process->wait_for_line(Stream::Out, "2 client(s)", 15s);
  ASSERT_TRUE(status) << jam->process->text(Stream::Out);
  EXPECT_THAT(*status, HasSubstr("singer#1 (mono)"));
  EXPECT_THAT(*status, HasSubstr("listener#2 (mono)"));

  singer->leave();
  listener->leave();
  // Leaving released every stream: no quorvel client is left on the server.
  EXPECT_FALSE(has_quorvel_port(jack->ports()));
}

TEST(JackAudio, StereoFromChannelTwoOfTwoChannelsFails) {
  std::string why;
  auto jack = JackServer::start(48000, why);
  if (!jack) {
    GTEST_SKIP() << "jackd cannot start here: " << why;
  }
  auto jam = start_jam_server();
  ASSERT_TRUE(jam) << "quorvel-server did not start";

  auto config = jack_player(jam->address, "wide");
  config.stereo = true;
  config.input_channel = 2;
  auto engine = client::Engine::start(config, jack_platform());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().render(),
            "device system has no 48 kHz mode with 3+ channels; set it to 48 kHz in your audio "
            "settings");
  // The output stream opened before the input step is gone again.
  EXPECT_FALSE(has_quorvel_port(jack->ports()));
}

TEST(JackAudio, ListsTheJackDevicesAndTheir48kModes) {
  std::string why;
  for (unsigned rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    auto jack = JackServer::start(rate, why);
    if (!jack) {
      GTEST_SKIP() << "jackd cannot start here: " << why;
    }
    const auto hosts = client::list_hosts(client::default_audio_layer());
    EXPECT_THAT(hosts, ::testing::Contains("JACK"));

    auto lists = client::list_devices(client::default_audio_layer(), "jack");
    ASSERT_TRUE(lists) << lists.error().render();
    const bool has_48k = rate == 48000;
    EXPECT_EQ(lists->inputs, (std::vector<client::DeviceInfo>{{"system", 2, has_48k}}));
    EXPECT_EQ(lists->outputs, (std::vector<client::DeviceInfo>{{"system", 2, has_48k}}));

    // Never resampled: at 44.1 kHz the device cannot be opened at all.
    auto shared = std::make_shared<client::SessionShared>(1, 120, 1, 3, std::nullopt);
    auto [frames, receiver] = client::CaptureQueue::create();
    client::AudioOptions options;
    options.host = "JACK";
    options.output = "system";
    options.no_input = true;
    auto streams =
        client::open_audio(client::default_audio_layer(), options, shared, std::move(frames));
    if (has_48k) {
      ASSERT_TRUE(streams) << streams.error().render();
      EXPECT_TRUE(jack->port("quorvel:outport 0"));
      streams = client::AudioStreams{};
    } else {
      ASSERT_FALSE(streams);
      EXPECT_EQ(streams.error().render(),
                "device system has no 48 kHz mode with 1+ channels; set it to 48 kHz in your "
                "audio settings");
    }
    EXPECT_FALSE(has_quorvel_port(jack->ports()));
  }
}

TEST(JackAudio, RtAudioLayerStreamsAndErrorsAsValues) {
  std::string why;
  auto jack = JackServer::start(48000, why);
  if (!jack) {
    GTEST_SKIP() << "jackd cannot start here: " << why;
  }
  auto layer = client::make_rtaudio_layer();
  auto host = client::find_host(*layer, "JACK");
  ASSERT_TRUE(host) << host.error().render();
  auto devices = layer->devices(*host);
  ASSERT_TRUE(devices) << devices.error().render();
  ASSERT_EQ(devices->size(), 1u);
  const client::AudioDevice system = devices->front();
  EXPECT_EQ(system.name, "system");
  EXPECT_TRUE(system.captures);
  EXPECT_TRUE(system.plays);
  EXPECT_EQ(layer->default_device(*host, client::Direction::Input), system);
  EXPECT_EQ(layer->default_channels(system, client::Direction::Output), 2);
  // JACK runs in 32-bit floats at the server's one rate.
  const auto configs = layer->supported_configs(system, client::Direction::Output);
  ASSERT_TRUE(configs) << configs.error().render();
  EXPECT_EQ(*configs,
            (std::vector<client::ConfigRange>{{2, 48000, 48000, client::DeviceSampleFormat::F32}}));

  std::atomic<int> periods{0};
  std::atomic<size_t> samples{0};
  auto count = [&](client::SampleBuffer buffer) {
    if (auto* out = std::get_if<std::span<float>>(&buffer)) {
      std::fill(out->begin(), out->end(), 0.0f);
      samples = out->size();
    }
    ++periods;
  };
  const client::StreamRequest request{2, 48000, std::nullopt, client::DeviceSampleFormat::F32};

  auto stream = layer->build_stream(
      system, client::Direction::Output, request, count, [](std::string_view) {});
  ASSERT_TRUE(stream) << stream.error().render();
  EXPECT_EQ(periods, 0); // built, not started
  ASSERT_TRUE((*stream)->start());
  EXPECT_TRUE(test::eventually([&] { return periods >= 20; }, 5s, 10ms)) << periods.load();
  EXPECT_EQ(samples, 128u * 2); // one JACK period of two interleaved channels
  stream->reset();
  const int after_release = periods;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(periods, after_release);
  EXPECT_FALSE(has_quorvel_port(jack->ports()));

  // RtAudio's exceptions come back as errors. (A request RtAudio turns down
  // only after opening its JACK client would leak that client, so the
  // request here is one it refuses up front.)
  client::StreamRequest no_channels = request;
  no_channels.channels = 0;
  auto refused = layer->build_stream(
      system, client::Direction::Output, no_channels, count, [](std::string_view) {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().render(), HasSubstr("nChannels"));
  client::AudioDevice gone = system;
  gone.name = "unplugged";
  auto missing =
      layer->build_stream(gone, client::Direction::Output, request, count, [](std::string_view) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "audio device unplugged is no longer present");
  EXPECT_FALSE(has_quorvel_port(jack->ports()));
}

} // namespace
} // namespace quorvel::e2e
