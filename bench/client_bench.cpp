// Cost of one playback device period on the output stream's thread:
// Playback::fill (jitter pop, decode) plus the output callback's levels, channel
// mapping and conversion, for a 128-frame stereo F32 period with frames of 120
// samples. "period_pct" is the cost as a share of the period (128 / 48 000 s).
#include "quorvel/client/callbacks.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/proto/codec.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace quorvel;

constexpr uint16_t kFrameSize = 120;
constexpr size_t kDeviceFrames = 128;
constexpr double kPeriodSeconds = static_cast<double>(kDeviceFrames) / 48000.0;

// Payloads of a few seconds of a stereo test signal, pushed again and again.
std::vector<std::vector<uint8_t>> encoded_stream(proto::CodecKind kind, size_t frames) {
  auto encoder = proto::Encoder::create(kind, 192000, 2);
  if (!encoder) {
    return {};
  }
  std::vector<std::vector<uint8_t>> out;
  std::vector<float> pcm(size_t{kFrameSize} * 2);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < kFrameSize; ++i) {
      const auto t = static_cast<float>(f * kFrameSize + i);
      pcm[2 * i] = 0.3f * std::sin(t * 0.0577f) + 0.1f * std::sin(t * 0.31f);
      pcm[2 * i + 1] = 0.25f * std::sin(t * 0.0211f);
    }
    auto payload = encoder->encode(pcm);
    if (!payload) {
      return {};
    }
    out.push_back(std::move(*payload));
  }
  return out;
}

template <class Sample>
void output_period(benchmark::State& state, proto::CodecKind kind) {
  const std::vector<std::vector<uint8_t>> stream = encoded_stream(kind, 2000);
  if (stream.empty()) {
    state.SkipWithError("encoding the test stream failed");
    return;
  }
  auto shared = std::make_shared<client::SessionShared>(1, kFrameSize, 2, 3, std::nullopt);
  client::OutputCallbackState callback(shared, 2);
  std::vector<Sample> buffer(kDeviceFrames * 2);
  uint32_t seq = 0;

  // The receive thread's part, outside the timed region: keep the buffer above
  // what one period pops.
  auto feed = [&] {
    std::lock_guard lock(shared->playback.mutex);
    proto::JitterBuffer& jitter = shared->playback.value.jitter;
    while (jitter.buffered() < jitter.target() + 1) {
      jitter.push(seq, proto::EncodedFrame{kind, stream[seq % stream.size()]});
      ++seq;
    }
  };
  feed();
  client::output_callback<Sample>(callback, std::span<Sample>(buffer));

  for (auto _ : state) {
    state.PauseTiming();
    feed();
    state.ResumeTiming();
    client::output_callback<Sample>(callback, std::span<Sample>(buffer));
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }

  if (shared->playback.value.jitter.lost() != 0) {
    state.SkipWithError("the jitter buffer ran dry");
  }
  // Inverted rate: seconds of work per second of audio, in percent.
  state.counters["period_pct"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPeriodSeconds / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OutputPeriodOpusF32(benchmark::State& state) {
  output_period<float>(state, proto::CodecKind::Opus);
}
void BM_OutputPeriodOpusI16(benchmark::State& state) {
  output_period<int16_t>(state, proto::CodecKind::Opus);
}
void BM_OutputPeriodPcmF32(benchmark::State& state) {
  output_period<float>(state, proto::CodecKind::Pcm16);
}

BENCHMARK(BM_OutputPeriodOpusF32);
BENCHMARK(BM_OutputPeriodOpusI16);
BENCHMARK(BM_OutputPeriodPcmF32);

} // namespace

BENCHMARK_MAIN();
