// Mouth-to-ear latency through a real quorvel-server and two real
// quorvel-clients on a JACK dummy server of its own. A JACK client of this
// program plays a noise burst every 250 ms into the capture port of client
// "mouth" and records the playback port of the listen-only client "ear"; the
// lag of each burst (cross-correlation peak in JACK frame time, exact to the
// sample) is its latency, turned into clock time by the wake-up times of the
// periods, since a dummy driver that wakes late drops periods and its frame
// time falls behind the clock. Everything the program starts it stops by pid.
//
// Each case (codec x jitter depth, given to the server and both clients) is
// set against its design floor: the same path with zero processing and network
// time, simulated with the real jitter buffers over random phases of the
// capture frames, the server tick and the playback frames, plus the codec's
// delay measured through the codec itself.
//
//   latency_bench [--seconds 20] [--period 64] [--jitter 1,3] [--codec opus,pcm]
//                 [--label TEXT]
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/jitter_buffer.hpp"
#include "quorvel/testing/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <jack/jack.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kRate = proto::SAMPLE_RATE;
constexpr unsigned kFrame = 120; // the server's default frame: 2.5 ms
constexpr unsigned kServerJitterMax = 16;
constexpr unsigned kClientJitterMax = 32;
constexpr size_t kBurst = 480;     // 10 ms of noise
constexpr size_t kSpacing = 12000; // a burst every 250 ms; also bounds the lag searched
constexpr float kBurstLevel = 0.3f;
constexpr double kHeardCorrelation = 0.5;
constexpr auto kSettle = 3s; // joins, codec start and the buffers' first adaptation

// Failures unwind to main, so that every program started is stopped on the way.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& what) {
  throw Failure(what);
}

std::atomic<bool> interrupted{false};

void on_signal(int) {
  interrupted.store(true);
}

// Sleeps, or unwinds when the benchmark is interrupted.
void pause_for(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    if (interrupted.load()) {
      die("interrupted");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), 20ms));
  }
}

double ms(double samples) {
  return samples * 1000.0 / kRate;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program of the benchmark, its output and errors in a log file. Stopped by
// its pid: SIGINT (a clean leave), then SIGKILL when it lingers.
class Child {
 public:
  Child(const std::string& program,
        const std::vector<std::string>& args,
        const std::vector<std::string>& extra_env,
        std::filesystem::path log)
      : log_(std::move(log)) {
    test::SpawnOptions options;
    options.env = extra_env;
    // The programs' own log level, so that their status lines appear.
    options.unset = {"SPDLOG_LEVEL"};
    options.output_file = log_.string();
    try {
      process_ = test::Process::spawn(program, args, std::move(options));
    } catch (const std::exception& e) {
      die("cannot start " + program + ": " + e.what());
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool running() { return process_ && !process_->wait(0ms); }

  void stop(int sig = SIGINT, std::chrono::milliseconds grace = 5s) {
    if (!running()) {
      return;
    }
    process_->signal(sig);
    if (!process_->wait(grace)) {
      process_.reset(); // kills and reaps it
    }
  }

  std::string log() const { return read_file(log_); }

  // The first log line containing the needle, waiting up to the time-out.
  std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
      std::istringstream lines(log());
      for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) {
          return line;
        }
      }
      pause_for(20ms);
    } while (Clock::now() < deadline && running());
    return std::nullopt;
  }

  // The last log line containing the needle, from the needle on.
  std::string last(std::string_view needle) const {
    std::istringstream lines(log());
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      if (auto at = line.find(needle); at != std::string::npos) {
        found = line.substr(at);
      }
    }
    return found;
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<test::Process> process_;
};

// The probe's JACK client: plays `signal` from frame `start` on and records its
// input from the same frame, both in JACK frame time.
struct Probe {
  jack_client_t* client = nullptr;
  jack_port_t* mouth = nullptr;
  jack_port_t* ear = nullptr;
  std::vector<float> signal;
  std::vector<float> heard;
  std::atomic<bool> armed{false};
  std::atomic<jack_nframes_t> start{0};
  std::atomic<size_t> recorded{0}; // frames of `heard` passed (after an xrun JACK's
                                   // frame time may skip some)
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> xruns{0};
  // Per armed period: the offset of its first frame and the time it woke (us).
  // Frame time counts only the periods run, so these map it to the clock.
  std::vector<int64_t> cycle_offset;
  std::vector<jack_time_t> cycle_usecs;
  std::atomic<size_t> cycles_logged{0};
};

int probe_process(jack_nframes_t frames, void* arg) {
  auto& probe = *static_cast<Probe*>(arg);
  auto* out = static_cast<float*>(jack_port_get_buffer(probe.mouth, frames));
  const auto* in = static_cast<const float*>(jack_port_get_buffer(probe.ear, frames));
  std::fill(out, out + frames, 0.0f);
  probe.cycles.fetch_add(1, std::memory_order_relaxed);
  if (!probe.armed.load(std::memory_order_acquire)) {
    return 0;
  }
  jack_nframes_t first = 0;
  jack_time_t woke = 0;
  jack_time_t next = 0;
  float period_usecs = 0;
  if (jack_get_cycle_times(probe.client, &first, &woke, &next, &period_usecs) != 0) {
    first = jack_last_frame_time(probe.client);
    woke = jack_get_time();
  }
  const jack_nframes_t start = probe.start.load(std::memory_order_relaxed);
  const size_t logged = probe.cycles_logged.load(std::memory_order_relaxed);
  if (logged < probe.cycle_offset.size()) {
    probe.cycle_offset[logged] = static_cast<int32_t>(first - start);
    probe.cycle_usecs[logged] = woke;
    probe.cycles_logged.store(logged + 1, std::memory_order_release);
  }
  size_t recorded = probe.recorded.load(std::memory_order_relaxed);
  for (jack_nframes_t i = 0; i < frames; ++i) {
    // Frame time wraps at 2^32; the difference as signed is the offset.
    const auto offset = static_cast<int32_t>(first + i - start);
    if (offset < 0) {
      continue;
    }
    const auto at = static_cast<size_t>(offset);
    if (at < probe.signal.size()) {
      out[i] = probe.signal[at];
    }
    if (at < probe.heard.size()) {
      probe.heard[at] = in[i];
    }
    recorded = std::max(recorded, std::min(at + 1, probe.heard.size()));
  }
  probe.recorded.store(recorded, std::memory_order_release);
  return 0;
}

int probe_xrun(void* arg) {
  static_cast<Probe*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::vector<float> noise_burst() {
  std::mt19937 random(20261215);
  std::uniform_real_distribution<float> noise(-kBurstLevel, kBurstLevel);
  std::vector<float> burst(kBurst);
  for (auto& s : burst) {
    s = noise(random);
  }
  return burst;
}

// The lag in [from, from + window) at which `heard` correlates best with the
// burst, and that normalised correlation.
std::pair<size_t, double> best_lag(const std::vector<float>& heard,
                                   const std::vector<float>& burst,
                                   size_t from,
                                   size_t window) {
  double burst_energy = 0.0;
  for (float s : burst) {
    burst_energy += double{s} * s;
  }
  size_t best = 0;
  double best_r = -1.0;
  for (size_t lag = 0; lag < window && from + lag + burst.size() <= heard.size(); ++lag) {
    const float* x = heard.data() + from + lag;
    double dot = 0.0;
    double energy = 0.0;
    for (size_t i = 0; i < burst.size(); ++i) {
      dot += double{x[i]} * burst[i];
      energy += double{x[i]} * x[i];
    }
    if (energy < 1e-9) {
      continue;
    }
    const double r = dot / std::sqrt(energy * burst_energy);
    if (r > best_r) {
      best_r = r;
      best = lag;
    }
  }
  return {best, best_r};
}

// The delay, in samples, of one encode and decode through the project's codec.
size_t codec_delay(proto::CodecKind kind) {
  auto encoder = proto::Encoder::create(kind, 128000, 1);
  if (!encoder) {
    die("encoder: " + encoder.error().text());
  }
  proto::Decoder decoder;
  const std::vector<float> burst = noise_burst();
  const size_t at = 20 * kFrame;
  std::vector<float> in(60 * kFrame, 0.0f);
  std::copy(burst.begin(), burst.end(), in.begin() + static_cast<std::ptrdiff_t>(at));
  std::vector<float> out(in.size());
  for (size_t f = 0; f < in.size(); f += kFrame) {
    auto payload = encoder->encode(std::span<const float>(in).subspan(f, kFrame));
    if (!payload) {
      die("encode: " + payload.error().text());
    }
    auto frame = std::span<float>(out).subspan(f, kFrame);
    if (auto ok = decoder.decode(kind, 1, *payload, frame); !ok) {
      die("decode: " + ok.error().text());
    }
  }
  return best_lag(out, burst, at, 20 * kFrame).first;
}

// The design floor of the path, from a simulation with zero processing and
// network time: the mouth's input callback completes capture frames once per
// device period, the server ticks every frame at its own phase, and the ear's
// output callback starts a frame where the previous one ends. Both jitter
// buffers are the real ones. Latencies in samples from a capture frame's first
// sample to the start of its playback, pooled over random phases.
struct FloorParts {
  double capture = 0;  // frame start until the input callback that completes it
  double server = 0;   // arrival until the tick that mixes it: buffer and tick phase
  double client = 0;   // the mix's arrival until the output callback that starts it
  double playback = 0; // that callback's start until the frame's first sample
};

struct Floor {
  std::vector<double> latencies;
  FloorParts mean;
};

std::vector<uint8_t> tag(int64_t value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

template <class Bytes>
int64_t untag(const Bytes& bytes) {
  int64_t value = -1;
  if (bytes.size() == sizeof value) {
    std::memcpy(&value, bytes.data(), sizeof value);
  }
  return value;
}

// `tick` is the server's frame period in device samples: kFrame when both
// clocks agree. Latencies are kept for playback from `from` to `to` samples.
Floor simulate_floor(unsigned period, unsigned jitter, double tick, int64_t from, int64_t to) {
  constexpr int kTrials = 200;
  const int64_t horizon = to;
  const int64_t warm_up = from;
  std::mt19937 random(42);
  std::uniform_int_distribution<int> offset(0, kFrame - 1);
  std::uniform_real_distribution<double> phase(0.0, kFrame);
  Floor floor;
  FloorParts sum;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int64_t first_capture = offset(random);
    const int64_t first_playback = offset(random);
    const double tick_phase = phase(random);
    auto tick_time = [&](int64_t n) { return tick_phase + double(n) * tick; };
    proto::JitterBuffer server(jitter, kServerJitterMax);
    proto::JitterBuffer ear(jitter, kClientJitterMax);
    std::vector<int64_t> sent_at;  // per capture frame
    std::vector<int64_t> mixed;    // per tick: the capture frame in its mix, or -1
    int64_t slot = first_playback; // start of the next playback frame
    for (int64_t now = 0; now < horizon; now += period) {
      for (auto n = int64_t(mixed.size()); tick_time(n) < double(now); ++n) {
        proto::PopResult popped = server.pop();
        mixed.push_back(popped.kind == proto::PopResult::Frame ? untag(popped.frame.payload) : -1);
        ear.push(static_cast<uint32_t>(n), {proto::CodecKind::Pcm16, tag(n)});
      }
      const int64_t end = now + period;
      // The input callback: every frame whose last sample lies in this period.
      while (first_capture + int64_t(sent_at.size() + 1) * kFrame - 1 < end) {
        const auto f = int64_t(sent_at.size());
        server.push(static_cast<uint32_t>(f), {proto::CodecKind::Pcm16, tag(f)});
        sent_at.push_back(now);
      }
      // The output callback: every frame that starts in this period.
      for (; slot < end; slot += kFrame) {
        proto::PopResult popped = ear.pop();
        if (popped.kind != proto::PopResult::Frame || slot < warm_up || slot >= horizon) {
          continue;
        }
        const int64_t n = untag(popped.frame.payload);
        const int64_t f = mixed[size_t(n)];
        if (f < 0) {
          continue;
        }
        const int64_t captured = first_capture + f * kFrame;
        floor.latencies.push_back(double(slot - captured));
        sum.capture += double(sent_at[size_t(f)] - captured);
        sum.server += tick_time(n) - double(sent_at[size_t(f)]);
        sum.client += double(now) - tick_time(n);
        sum.playback += double(slot - now);
      }
    }
  }
  const double n = std::max<double>(1.0, double(floor.latencies.size()));
  floor.mean = {sum.capture / n, sum.server / n, sum.client / n, sum.playback / n};
  return floor;
}

struct Summary {
  double median = 0;
  double worst = 0;
  double best = 0;
};

Summary summarise(std::vector<double> values) {
  if (values.empty()) {
    return {};
  }
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back(), values.front()};
}

struct Options {
  unsigned seconds = 20;
  unsigned period = 64;
  std::vector<unsigned> jitters{1, 3};
  std::vector<std::string> codecs{"opus", "pcm"};
  std::string label = "";
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    parts.push_back(part);
  }
  return parts;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) {
      die("usage: latency_bench [--seconds N] [--period N] [--jitter 1,3] [--codec opus,pcm] "
          "[--label TEXT]");
    }
    const std::string value = argv[++i];
    if (key == "--seconds") {
      o.seconds = static_cast<unsigned>(std::stoul(value));
    } else if (key == "--period") {
      o.period = static_cast<unsigned>(std::stoul(value));
    } else if (key == "--jitter") {
      o.jitters.clear();
      for (const auto& j : split(value)) {
        o.jitters.push_back(static_cast<unsigned>(std::stoul(j)));
      }
    } else if (key == "--codec") {
      o.codecs = split(value);
    } else if (key == "--label") {
      o.label = value;
    } else {
      die("unknown option " + key);
    }
  }
  if (o.seconds == 0 || o.period == 0 || o.jitters.empty()) {
    die("seconds, period and jitter must be positive");
  }
  for (const auto& c : o.codecs) {
    if (c != "opus" && c != "pcm") {
      die("codec " + c + " is neither opus nor pcm");
    }
  }
  return o;
}

// A JACK dummy server of the benchmark's own, realtime where the system
// allows it, and the probe's client on it.
struct JackRun {
  std::string name;
  std::optional<Child> jackd;
  bool realtime = false;
};

std::vector<std::string> jack_env(const std::string& name) {
  return {"JACK_DEFAULT_SERVER=" + name, "NO_COLOR=1"};
}

void jack_quiet(const char*) {}

jack_client_t* start_jack(JackRun& jack, unsigned period, const std::filesystem::path& logs) {
  // libjack reports every failed attempt while jackd comes up; failures
  // that matter come back as values.
  jack_set_error_function(jack_quiet);
  jack_set_info_function(jack_quiet);
  for (bool realtime : {true, false}) {
    std::vector<std::string> args;
    if (!realtime) {
      args.push_back("--no-realtime");
    }
    for (const char* a : {"-d", "dummy", "-r", "48000", "-C", "2", "-P", "2", "-p"}) {
      args.emplace_back(a);
    }
    args.push_back(std::to_string(period));
    jack.jackd.emplace("/usr/bin/jackd", args, jack_env(jack.name), logs / "jackd.log");
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && jack.jackd->running()) {
      jack_status_t status{};
      const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
      if (jack_client_t* client =
              jack_client_open("quorvel-latency", options, &status, jack.name.c_str())) {
        jack.realtime = realtime;
        return client;
      }
      pause_for(100ms);
    }
    jack.jackd->stop(SIGTERM);
  }
  die("jackd does not start here:\n" + read_file(logs / "jackd.log"));
}

std::vector<std::string> quorvel_ports(jack_client_t* client, unsigned long flags) {
  std::vector<std::string> names;
  if (const char** ports = jack_get_ports(client, "^quorvel", JACK_DEFAULT_AUDIO_TYPE, flags)) {
    for (const char** p = ports; *p != nullptr; ++p) {
      if (std::string_view(*p).rfind("quorvel-latency:", 0) != 0) {
        names.emplace_back(*p);
      }
    }
    jack_free(ports);
  }
  return names;
}

// A quorvel port of the direction that is not among `known`, waiting up to 10 s.
std::optional<std::string>
new_port(jack_client_t* client, unsigned long flags, const std::vector<std::string>& known) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    for (const auto& name : quorvel_ports(client, flags)) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        return name;
      }
    }
    pause_for(50ms);
  }
  return std::nullopt;
}

// A client's ports exist a little before the client is active, and JACK
// connects only active clients' ports: retried for up to 5 s.
void connect(jack_client_t* client, const std::string& from, const std::string& to) {
  const auto deadline = Clock::now() + 5s;
  while (true) {
    const int result = jack_connect(client, from.c_str(), to.c_str());
    if (result == 0 || result == EEXIST) {
      return;
    }
    if (Clock::now() >= deadline) {
      die("cannot connect " + from + " to " + to);
    }
    pause_for(50ms);
  }
}

std::optional<uint16_t> listening_port(const std::string& line) {
  const auto scheme = line.find("udp://");
  const auto space = line.find(' ', scheme);
  const auto colon = line.rfind(':', space);
  if (scheme == std::string::npos || colon == std::string::npos || colon < scheme + 6) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(std::stoul(line.substr(colon + 1, space - colon - 1)));
}

// Up to (not including) the n-th " | " of the text.
std::string fields(const std::string& text, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = text.find(" | ", at == 0 ? 0 : at + 3);
    if (at == std::string::npos) {
      return text;
    }
  }
  return text.substr(0, at);
}

// "load average 1 5 15, cpu pressure avg10 N": how busy the machine is.
std::string machine_load() {
  std::istringstream load(read_file("/proc/loadavg"));
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  std::string text = "load average " + one + " " + five + " " + fifteen;
  const std::string pressure = read_file("/proc/pressure/cpu");
  if (auto at = pressure.find("avg10="); at != std::string::npos) {
    text += ", cpu pressure " + pressure.substr(at + 6, pressure.find(' ', at) - at - 6) + " %";
  }
  return text;
}

// How late a SCHED_FIFO thread (where allowed) wakes from a 1 ms absolute
// sleep over a second: what any paced or audio thread meets on this machine.
std::string wake_up_lateness() {
  std::vector<double> late;
  bool realtime = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 5;
    realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < 1000; ++i) {
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      late.push_back(double(now.tv_sec - next.tv_sec) * 1e6 +
                     double(now.tv_nsec - next.tv_nsec) / 1e3);
    }
  });
  probe.join();
  std::sort(late.begin(), late.end());
  char text[160];
  std::snprintf(text,
                sizeof text,
                "%s timer wake-up lateness median %.0f us, p99 %.0f us, worst %.0f us",
                realtime ? "SCHED_FIFO" : "normal-priority",
                late[late.size() / 2],
                late[late.size() * 99 / 100],
                late.back());
  return text;
}

// When the frame at this offset was played or recorded, in us of the clock:
// its period's wake-up plus its place in the period.
double clock_us(const Probe& probe, int64_t offset) {
  const size_t logged = probe.cycles_logged.load(std::memory_order_acquire);
  const auto begin = probe.cycle_offset.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(logged);
  if (begin == end) {
    return 0.0;
  }
  // Before the first period logged, counted back from it.
  auto cycle = std::upper_bound(begin, end, offset);
  if (cycle != begin) {
    --cycle;
  }
  const auto i = static_cast<size_t>(cycle - begin);
  return double(probe.cycle_usecs[i]) + double(offset - *cycle) * 1e6 / kRate;
}

struct CaseResult {
  std::string codec;
  unsigned jitter = 0;
  size_t bursts = 0;
  std::vector<double> latencies; // ms by the clock
  std::vector<double> in_frames; // ms of device frames, JACK's frame time
  double weakest = 1.0;          // lowest correlation among the bursts heard
  uint64_t xruns = 0;
  std::string server_status;
  std::string ear_status;
  std::string load;         // over the case's last seconds
  double jack_rate = kRate; // periods run x period per second of the steady clock, Hz
  double from_join = 0;     // the recording's start and end after the mouth joined, s
  double to_join = 0;
};

CaseResult run_case(jack_client_t* client,
                    Probe& probe,
                    const JackRun& jack,
                    const Options& o,
                    const std::string& codec,
                    unsigned jitter,
                    const std::filesystem::path& logs) {
  CaseResult result;
  result.codec = codec;
  result.jitter = jitter;
  const std::string prefix = codec + "-j" + std::to_string(jitter) + "-";
  const std::vector<std::string> env = jack_env(jack.name);
  Child server(QUORVEL_SERVER_BIN,
               {"--bind", "127.0.0.1:0", "--jitter", std::to_string(jitter)},
               env,
               logs / (prefix + "server.log"));
  const auto listening = server.wait_for_line("listening on udp://", 10s);
  const auto port = listening ? listening_port(*listening) : std::nullopt;
  if (!port) {
    die("quorvel-server did not start:\n" + server.log());
  }
  // Bounded by itself too, should this program die before stopping it.
  const auto bound =
      std::chrono::duration_cast<std::chrono::seconds>(kSettle).count() + o.seconds + 20;
  auto client_args = [&](const std::string& name) {
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(*port),
                                    "--name",
                                    name,
                                    "--host",
                                    "JACK",
                                    "--input",
                                    "system",
                                    "--output",
                                    "system",
                                    "--buffer",
                                    std::to_string(o.period),
                                    "--jitter",
                                    std::to_string(jitter),
                                    "--codec",
                                    codec,
                                    "--no-link",
                                    "--duration",
                                    std::to_string(bound)};
  };

  const auto joined = Clock::now();
  Child mouth(QUORVEL_CLIENT_BIN, client_args("mouth"), env, logs / (prefix + "mouth.log"));
  // The only quorvel capture port is the mouth's.
  const auto capture = new_port(client, JackPortIsInput, {});
  if (!capture) {
    die("the mouth opened no capture port:\n" + mouth.log());
  }
  const auto outputs = quorvel_ports(client, JackPortIsOutput);
  auto ear_args = client_args("ear");
  ear_args.push_back("--listen-only");
  Child ear(QUORVEL_CLIENT_BIN, ear_args, env, logs / (prefix + "ear.log"));
  const auto playback = new_port(client, JackPortIsOutput, outputs);
  if (!playback) {
    die("the ear opened no playback port:\n" + ear.log());
  }
  connect(client, jack_port_name(probe.mouth), *capture);
  connect(client, *playback, jack_port_name(probe.ear));

  pause_for(kSettle);
  std::fill(probe.heard.begin(), probe.heard.end(), 0.0f);
  probe.recorded.store(0, std::memory_order_relaxed);
  probe.cycles_logged.store(0, std::memory_order_relaxed);
  const uint64_t xruns_before = probe.xruns.load();
  const uint64_t armed_cycles = probe.cycles.load();
  const auto armed = Clock::now();
  // 100 ms ahead, so that the first burst is whole even when the probe's
  // next periods run late.
  probe.start.store(jack_frame_time(client) + kRate / 10, std::memory_order_relaxed);
  probe.armed.store(true, std::memory_order_release);
  const auto deadline = Clock::now() + std::chrono::seconds(o.seconds + 10);
  while (probe.recorded.load(std::memory_order_acquire) < probe.heard.size() &&
         Clock::now() < deadline) {
    pause_for(50ms);
  }
  probe.armed.store(false, std::memory_order_release);
  const uint64_t done_cycles = probe.cycles.load();
  const auto done = Clock::now();
  const auto seconds_since = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  result.jack_rate = double((done_cycles - armed_cycles) * o.period) / seconds_since(armed, done);
  result.from_join = seconds_since(joined, armed);
  result.to_join = seconds_since(joined, done);
  // One more period, so that no callback still writes `heard`.
  pause_for(50ms);
  result.xruns = probe.xruns.load() - xruns_before;
  result.load = machine_load();
  if (probe.recorded.load(std::memory_order_acquire) < probe.heard.size()) {
    die("the JACK server stopped running the probe");
  }
  result.server_status = fields(server.last("mouth#"), 1);
  result.ear_status = fields(ear.last("jitter buffer"), 2);
  ear.stop();
  mouth.stop();
  server.stop();

  const std::vector<float> burst = noise_burst();
  for (size_t at = 0; at + kSpacing <= probe.signal.size(); at += kSpacing) {
    ++result.bursts;
    const auto [lag, r] = best_lag(probe.heard, burst, at, kSpacing - kBurst);
    if (r >= kHeardCorrelation) {
      result.in_frames.push_back(ms(double(lag)));
      result.latencies.push_back(
          (clock_us(probe, int64_t(at + lag)) - clock_us(probe, int64_t(at))) / 1000.0);
      result.weakest = std::min(result.weakest, r);
    }
  }
  return result;
}

// Closed before the JACK server stops and before the probe it calls goes.
struct JackClient {
  explicit JackClient(jack_client_t* c)
      : client(c) {}
  jack_client_t* client;
  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;
  ~JackClient() {
    jack_deactivate(client);
    jack_client_close(client);
  }
};

void run(const Options& o, const std::filesystem::path& logs) {
  JackRun jack;
  jack.name = "quorvel-latency-" + std::to_string(getpid());
  Probe probe;
  const JackClient holder(start_jack(jack, o.period, logs));
  jack_client_t* client = holder.client;
  probe.client = client;
  probe.signal.assign(size_t{o.seconds} * kRate / kSpacing * kSpacing, 0.0f);
  const std::vector<float> burst = noise_burst();
  for (size_t at = 0; at + kSpacing <= probe.signal.size(); at += kSpacing) {
    std::copy(burst.begin(), burst.end(), probe.signal.begin() + static_cast<std::ptrdiff_t>(at));
  }
  probe.heard.assign(probe.signal.size() + kSpacing, 0.0f);
  // Frame time advances one period per period run; the rest is the time the
  // waiting loop may take to see the recording done.
  probe.cycle_offset.assign(probe.heard.size() / o.period + 1000, 0);
  probe.cycle_usecs.assign(probe.cycle_offset.size(), 0);
  probe.mouth = jack_port_register(client, "mouth", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  probe.ear = jack_port_register(client, "ear", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (probe.mouth == nullptr || probe.ear == nullptr ||
      jack_set_process_callback(client, probe_process, &probe) != 0 ||
      jack_set_xrun_callback(client, probe_xrun, &probe) != 0 || jack_activate(client) != 0) {
    die("cannot set up the probe's JACK client");
  }
  const unsigned period = jack_get_buffer_size(client);

  std::printf("latency_bench%s: JACK dummy %u Hz, %u-sample periods (%s), %u-sample frames "
              "(%.2f ms); %u s per case, a burst every %.0f ms\n",
              o.label.empty() ? "" : (" [" + o.label + "]").c_str(),
              jack_get_sample_rate(client),
              period,
              jack.realtime ? "realtime" : "not realtime",
              kFrame,
              ms(kFrame),
              o.seconds,
              ms(kSpacing));
  std::printf("machine: %s; %s\n", machine_load().c_str(), wake_up_lateness().c_str());
  const double opus_delay = double(codec_delay(proto::CodecKind::Opus));
  const double pcm_delay = double(codec_delay(proto::CodecKind::Pcm16));
  std::printf("codec delay per coding, measured through the codec: opus %.2f ms, pcm %.2f ms; "
              "each path codes twice (mouth to server, server to ear)\n",
              ms(opus_delay),
              ms(pcm_delay));
  std::printf("floor = the same path with zero processing and network time: real jitter "
              "buffers, random phases of capture frames, server tick and playback frames\n");
  std::vector<std::pair<unsigned, Floor>> floors;
  for (unsigned j : o.jitters) {
    // Past priming and the first adaptation.
    Floor floor = simulate_floor(period, j, kFrame, kRate, int64_t{o.seconds + 1} * kRate);
    const Summary s = summarise(floor.latencies);
    const FloorParts& m = floor.mean;
    std::printf("  jitter %u: capture frame %.2f + server buffer and tick phase %.2f + ear "
                "buffer %.2f + playback period %.2f = %.2f ms mean (median %.2f, %.2f..%.2f) "
                "+ 2 x codec delay\n",
                j,
                ms(m.capture),
                ms(m.server),
                ms(m.client),
                ms(m.playback),
                ms(m.capture + m.server + m.client + m.playback),
                ms(s.median),
                ms(s.best),
                ms(s.worst));
    floors.emplace_back(j, std::move(floor));
  }
  std::printf("  (an audio interface adds its capture and playback periods, 2 x %u samples = "
              "%.2f ms, and its converters)\n",
              period,
              2 * ms(period));
  std::fflush(stdout);

  std::vector<std::string> table;
  for (const auto& codec : o.codecs) {
    const double coding = 2 * (codec == "opus" ? opus_delay : pcm_delay);
    for (const auto& [j, floor] : floors) {
      const CaseResult r = run_case(client, probe, jack, o, codec, j, logs);
      const Summary got = summarise(r.latencies);
      const Summary frames = summarise(r.in_frames);
      const Summary drifted = summarise(simulate_floor(period,
                                                       j,
                                                       kFrame * r.jack_rate / kRate,
                                                       int64_t(r.from_join * r.jack_rate),
                                                       int64_t(r.to_join * r.jack_rate))
                                            .latencies);
      Summary want = summarise(floor.latencies);
      want.median += coding;
      want.worst += coding;
      want.best += coding;
      std::printf("%s jitter %u: heard %zu/%zu bursts (weakest correlation %.2f), JACK xruns "
                  "%llu; %s\n"
                  "  measured median %.2f ms, worst %.2f ms, best %.2f ms (by the clock)\n"
                  "  floor    median %.2f ms, worst %.2f ms, best %.2f ms; gap median %+.2f ms, "
                  "worst %+.2f ms\n"
                  "  the device streams ran at %.0f Hz (%+.0f ppm against the server's clock); "
                  "in their frames measured median %.2f ms, worst %.2f ms, floor at that rate "
                  "median %.2f ms, worst %.2f ms\n"
                  "  server: %s\n  ear: %s\n",
                  codec.c_str(),
                  j,
                  r.latencies.size(),
                  r.bursts,
                  r.weakest,
                  static_cast<unsigned long long>(r.xruns),
                  r.load.c_str(),
                  got.median,
                  got.worst,
                  got.best,
                  ms(want.median),
                  ms(want.worst),
                  ms(want.best),
                  got.median - ms(want.median),
                  got.worst - ms(want.worst),
                  r.jack_rate,
                  (r.jack_rate / kRate - 1.0) * 1e6,
                  frames.median,
                  frames.worst,
                  ms(drifted.median + coding),
                  ms(drifted.worst + coding),
                  r.server_status.c_str(),
                  r.ear_status.c_str());
      std::fflush(stdout);
      char row[160];
      std::snprintf(row,
                    sizeof row,
                    "%-5s %6u %5zu/%-5zu %8.2f %8.2f %8.2f %8.2f %+8.2f %+8.2f %8.0f %8.2f %8.2f",
                    codec.c_str(),
                    j,
                    r.latencies.size(),
                    r.bursts,
                    got.median,
                    got.worst,
                    ms(want.median),
                    ms(want.worst),
                    got.median - ms(want.median),
                    got.worst - ms(want.worst),
                    r.jack_rate,
                    frames.median,
                    ms(drifted.median + coding));
      table.emplace_back(row);
    }
  }
  // "frames": the median in the device streams' frames; "at rate": the floor
  // at the rate they ran, in the same frames.
  std::printf("\ncodec jitter heard        median    worst    floor fl.worst  gap med  gap wst  "
              "rate Hz   frames  at rate  (ms)\n");
  for (const auto& row : table) {
    std::printf("%s\n", row.c_str());
  }
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  char dir_template[] = "/tmp/quorvel-latency-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::fprintf(stderr, "latency_bench: cannot make a directory for the logs\n");
    return 1;
  }
  const std::filesystem::path logs = dir_template;
  try {
    run(parse(argc, argv), logs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "latency_bench: %s (logs in %s)\n", e.what(), logs.c_str());
    return 1;
  }
  std::filesystem::remove_all(logs);
  return 0;
}
