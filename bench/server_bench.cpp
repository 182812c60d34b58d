// Cost of one server frame tick with N Opus players (120-sample frames), next
// to its floor: the N Opus decodes and N Opus encodes that any mixing server
// has to do per period. Prints a summary with the ratio and the largest N
// whose tick fits in one 2.5 ms period.
#include "quorvel/common/log.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/server/server.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
using proto::CodecKind;
using server::Endpoint;

constexpr uint16_t kFrame = 120;
constexpr size_t kRing = 64; // distinct packets per player, played in a loop
constexpr int32_t kBitrate = 128000;

// A player's uplink: a real signal (two partials and a little noise, its own
// pitch per player) encoded as the client would, frame after frame.
std::vector<std::vector<uint8_t>> encoded_signal(size_t player, uint8_t channels) {
  // Stereo gets half again the mono rate: 128000 * 3 / 2 = 192000.
  auto encoder = proto::Encoder::create(
      CodecKind::Opus, channels == 2 ? kBitrate * 3 / 2 : kBitrate, channels);
  // The seed is derived from the player index, so each player's noise differs from the others yet
  // repeats from run to run.
  std::mt19937 noise(static_cast<uint32_t>(1000 + player));
  std::uniform_real_distribution<float> dist(-0.02f, 0.02f);
  // Player 0 gets 110 Hz, player 1 about 150.7 Hz and player 16 about 761.2 Hz; player 17 repeats
  // player 0's pitch.
  const double f = 110.0 * (1.0 + 0.37 * static_cast<double>(player % 17));
  std::vector<std::vector<uint8_t>> ring;
  // size_t{channels} widens the channel count before the multiplication.
  std::vector<float> frame(size_t{channels} * kFrame);
  size_t t = 0;
  for (size_t k = 0; k < kRing; ++k) {
    for (size_t i = 0; i < kFrame; ++i, ++t) {
      const double x = 2.0 * M_PI * f * static_cast<double>(t) / proto::SAMPLE_RATE;
      const float s = static_cast<float>(0.25 * std::sin(x) + 0.1 * std::sin(3.01 * x));
      for (size_t c = 0; c < channels; ++c) {
        // The second channel carries the same tone at 0.8 of the level, plus its own noise draw.
        frame[i * channels + c] = s * (c == 0 ? 1.0f : 0.8f) + dist(noise);
      }
    }
    ring.push_back(*encoder->encode(frame));
  }
  return ring;
}

struct Players {
  size_t n;
  uint8_t channels;
  std::vector<Endpoint> addrs;
  std::vector<std::vector<std::vector<uint8_t>>> packets;

  Players(size_t count, uint8_t ch)
      : n(count)
      , channels(ch) {
    for (size_t i = 0; i < n; ++i) {
      addrs.push_back(Endpoint::v4({127, 0, 0, 1}, static_cast<uint16_t>(10000 + i)));
      packets.push_back(encoded_signal(i, channels));
    }
  }
};

void tick(benchmark::State& state, size_t n, uint8_t channels) {
  Players players(n, channels);
  server::ServerConfig config;
  // max_clients equals n, so every player's Join is within the limit.
  config.max_clients = n;
  config.frame = kFrame;
  config.bitrate = kBitrate;
  auto server = std::move(*server::Server::create(config, 0));
  for (size_t i = 0; i < n; ++i) {
    server.handle(players.addrs[i], proto::Join{CodecKind::Opus, kFrame, channels, "p"}, 0);
  }
  uint32_t seq = 0;
  // Delivers one Audio per player, all with the same seq, then advances seq; the payload index
  // wraps at kRing (64).
  auto push = [&] {
    for (size_t i = 0; i < n; ++i) {
      server.handle(players.addrs[i],
                    proto::Audio{0, seq, CodecKind::Opus, players.packets[i][seq % kRing]},
                    0);
    }
    ++seq;
  };
  // config.jitter rounds of frames are delivered before timing starts, so the first timed tick
  // already has that many frames queued per player.
  for (unsigned k = 0; k < config.jitter; ++k) {
    push();
  }
  server::Outgoing out; // kept between ticks, as the server program keeps it
  for (auto _ : state) {
    // Delivering the frames is paused out of the measurement, so only server.tick is timed.
    state.PauseTiming();
    push(); // one new frame per player, as the network would bring it
    state.ResumeTiming();
    server.tick(0, out);
    benchmark::DoNotOptimize(out);
  }
  // Inverting an iteration-invariant rate of n gives the tick time divided by n: a 1000 µs tick
  // with 16 players reads 62.5 µs per player.
  state.counters["per_player"] = benchmark::Counter(static_cast<double>(n),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void floor_cost(benchmark::State& state, size_t n, uint8_t channels) {
  Players players(n, channels);
  // Each player has its own decoder and encoder, so no stream shares codec state with another.
  std::vector<proto::Decoder> decoders(n);
  std::vector<proto::Encoder> encoders;
  for (size_t i = 0; i < n; ++i) {
    encoders.push_back(*proto::Encoder::create(
        CodecKind::Opus, channels == 2 ? kBitrate * 3 / 2 : kBitrate, channels));
  }
  std::vector<std::vector<float>> frames(n, std::vector<float>(size_t{channels} * kFrame));
  size_t k = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      auto ok =
          decoders[i].decode(CodecKind::Opus, channels, players.packets[i][k % kRing], frames[i]);
      benchmark::DoNotOptimize(ok);
    }
    for (size_t i = 0; i < n; ++i) {
      // Re-encodes the frame just decoded for the same player; nothing is mixed between the decode
      // and the encode.
      auto payload = encoders[i].encode(frames[i]);
      benchmark::DoNotOptimize(payload);
    }
    ++k;
  }
  state.counters["per_player"] = benchmark::Counter(static_cast<double>(n),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// Keeps every repetition's CPU time per iteration (µs) for the summary, which
// uses the least: on a shared machine other load only ever adds time.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Keyed by the registered name, such as "tick/mono/16", so every repetition of one benchmark
  // lands in the same list.
  std::map<std::string, std::vector<double>> us;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Only plain iteration runs are kept: failed runs and the mean or median aggregates from
      // repetitions are left out.
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        // The CPU time per iteration in the benchmark's unit, which is microseconds for every
        // benchmark registered here.
        us[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns nullopt when a benchmark recorded nothing, for example because a filter excluded it or
  // it failed.
  std::optional<double> least(const std::string& name) const {
    auto it = us.find(name);
    if (it == us.end() || it->second.empty()) {
      return std::nullopt;
    }
    return *std::min_element(it->second.begin(), it->second.end());
  }
};

// name("tick", 2, 64) gives "tick/stereo/64"; registration and lookup both build the key through
// this function.
std::string name(const char* kind, uint8_t channels, size_t n) {
  return fmt::format("{}/{}/{}", kind, channels == 2 ? "stereo" : "mono", n);
}

} // namespace

int main(int argc, char** argv) {
  // Server logging is turned off, so log output adds neither time to the ticks nor lines to the
  // report.
  log::logger(log::Target::Server).set_level(spdlog::level::off);
  // The mono counts rise in steps of 10 from 80 to 120, so in that range the largest fitting N is
  // found to within 10.
  const std::vector<size_t> mono{4, 16, 32, 64, 80, 90, 100, 110, 120};
  const std::vector<size_t> stereo{4, 16, 32, 64, 100};
  for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
    for (size_t n : channels == 1 ? mono : stereo) {
      benchmark::RegisterBenchmark(name("tick", channels, n).c_str(), tick, n, channels)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(name("floor", channels, n).c_str(), floor_cost, n, channels)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // Initialize runs after registration and parses flags such as --benchmark_filter and
  // --benchmark_repetitions.
  benchmark::Initialize(&argc, argv);
  std::printf("summary: least CPU time of the repetitions (run with --benchmark_repetitions=N)\n");
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf(
      "\n%-8s %5s %12s %12s %8s %12s\n", "", "N", "tick us", "floor us", "ratio", "us/player");
  size_t largest_fit = 0;
  for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
    for (size_t n : channels == 1 ? mono : stereo) {
      auto t = collector.least(name("tick", channels, n));
      auto f = collector.least(name("floor", channels, n));
      // A row is printed only when both the tick and the floor were measured for that N.
      if (!t || !f) {
        continue;
      }
      // The ratio is tick over floor, and the last column is tick over N: a 1800 µs tick against a
      // 1500 µs floor at N = 100 prints 1.200 and 18.00.
      std::printf("%-8s %5zu %12.1f %12.1f %8.3f %12.2f\n",
                  channels == 2 ? "stereo" : "mono",
                  n,
                  *t,
                  *f,
                  *t / *f,
                  *t / static_cast<double>(n));
      // Only mono rows count, and the largest fitting N is kept even when a smaller N missed the
      // 2500 µs limit.
      if (channels == 1 && *t <= 2500.0) {
        largest_fit = std::max(largest_fit, n);
      }
    }
  }
  std::printf("largest measured mono N whose tick fits in 2500 us: %zu\n", largest_fit);
  return 0;
}
