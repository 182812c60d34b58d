// Costs of the per-frame protocol work, against one Opus frame as the floor.
// Run: build/<dir>/bench/proto_bench (RelWithDebInfo). Encoding plus decoding a
// datagram should stay under 2 % of one mono Opus encode, mixing 16 sources
// under 25 %.

#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/jitter_buffer.hpp"
#include "quorvel/proto/mix.hpp"
#include "quorvel/proto/packet.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace quorvel::proto {
namespace {

// Samples per channel in one frame; every buffer below is sized as kFrame times the channel count.
constexpr size_t kFrame = 120;
// A fixed seed gives the same noise and mix inputs on each run, so timings from separate runs
// compare like for like.
constexpr uint32_t kSeed = 7;

// Interleaved frames of a 440 Hz sine (660 Hz on the right) with noise.
std::vector<std::vector<float>> signal_frames(uint8_t channels, size_t count) {
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<std::vector<float>> frames(count, std::vector<float>(kFrame * channels));
  // t keeps counting across frames, so the sine runs on without a phase jump at each frame
  // boundary.
  uint64_t t = 0;
  for (auto& frame : frames) {
    for (size_t i = 0; i < kFrame; ++i, ++t) {
      for (uint8_t c = 0; c < channels; ++c) {
        // Channel 0 gets 440 Hz and every other channel gets 660 Hz.
        const double hz = c == 0 ? 440.0 : 660.0;
        // Interleaved layout: for stereo, sample 3 of the right channel sits at index 3 * 2 + 1 =
        // 7. Peaks stay within 0.4 + 0.05 = 0.45.
        frame[i * channels + c] =
            0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                               static_cast<double>(t) / SAMPLE_RATE)) +
            noise(rng);
      }
    }
  }
  return frames;
}

Encoder opus_encoder(uint8_t channels) {
  return std::move(*Encoder::create(CodecKind::Opus, channels == 1 ? 128000 : 192000, channels));
}

std::vector<std::vector<uint8_t>> opus_packets(uint8_t channels,
                                               const std::vector<std::vector<float>>& frames) {
  auto encoder = opus_encoder(channels);
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& frame : frames) {
    // One encoder codes the whole sequence, so the packets form one continuous stream rather than
    // independent first frames.
    packets.push_back(*encoder.encode(frame));
  }
  return packets;
}

constexpr size_t kSignalFrames = 400; // 1 s of 2.5 ms frames, cycled

void BM_OpusEncode(benchmark::State& state) {
  const auto channels = static_cast<uint8_t>(state.range(0));
  const auto frames = signal_frames(channels, kSignalFrames);
  auto encoder = opus_encoder(channels);
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps at kSignalFrames (400), so the encoder sees changing input instead of one
    // repeated frame.
    auto payload = encoder.encode(frames[i++ % frames.size()]);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_OpusEncode)->ArgName("channels")->Arg(1)->Arg(2);

void BM_OpusDecode(benchmark::State& state) {
  const auto channels = static_cast<uint8_t>(state.range(0));
  const auto packets = opus_packets(channels, signal_frames(channels, kSignalFrames));
  Decoder decoder;
  // Holds one decoded frame of interleaved samples, reused by every iteration.
  std::vector<float> out(kFrame * channels);
  size_t i = 0;
  for (auto _ : state) {
    auto result = decoder.decode(CodecKind::Opus, channels, packets[i++ % packets.size()], out);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OpusDecode)->ArgName("channels")->Arg(1)->Arg(2);

Packet audio_packet() {
  // Twenty frames are coded and only the last is kept, so the payload comes from an encoder
  // already twenty frames into its stream.
  const auto packets = opus_packets(1, signal_frames(1, 20));
  return Audio{0, 123456, CodecKind::Opus, packets.back()};
}

void BM_PacketEncodeAudio(benchmark::State& state) {
  const Packet packet = audio_packet();
  for (auto _ : state) {
    auto datagram = packet.encode();
    benchmark::DoNotOptimize(datagram);
  }
  // The datagram size is measured once, after the timed loop, so it adds nothing to the timing.
  state.counters["bytes"] = static_cast<double>(packet.encode().size());
}
BENCHMARK(BM_PacketEncodeAudio);

void BM_PacketDecodeAudio(benchmark::State& state) {
  const auto datagram = audio_packet().encode();
  for (auto _ : state) {
    auto packet = Packet::decode(datagram);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_PacketDecodeAudio);

// Encode followed by decode of the same datagram: the figure the 2 % target at the top applies to.
void BM_PacketRoundTripAudio(benchmark::State& state) {
  const Packet packet = audio_packet();
  for (auto _ : state) {
    auto datagram = packet.encode();
    auto decoded = Packet::decode(datagram);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_PacketRoundTripAudio);

// One period of a steady stream: the frame arrives (its payload moves in) and
// the period's frame is played.
void BM_JitterBufferPushPop(benchmark::State& state) {
  const auto payload = opus_packets(1, signal_frames(1, 1)).front();
  JitterBuffer buffer(3, 16);
  uint32_t seq = 0;
  // Three frames (seq 0 to 2) go in untimed, so every timed iteration pushes one frame and pops
  // one.
  for (; seq < 3; ++seq) {
    buffer.push(seq, EncodedFrame{CodecKind::Opus, payload});
  }
  // The payload copy stands for the datagram decode that hands it over.
  std::vector<EncodedFrame> arriving(1024, EncodedFrame{CodecKind::Opus, payload});
  size_t i = 0;
  for (auto _ : state) {
    // Moving the payload in keeps any copy of its bytes out of the timed loop.
    buffer.push(seq++, std::move(arriving[i]));
    auto result = buffer.pop();
    benchmark::DoNotOptimize(result);
    // The popped frame's storage refills the slot just emptied, so the 1024 prepared frames never
    // run out; i wraps at 1024.
    arriving[i] = std::move(result.frame); // recycle the storage outside the buffer
    i = (i + 1) % arriving.size();
  }
  // Any loss turns the run into an error instead of a reported time.
  if (buffer.lost() != 0) {
    state.SkipWithError("the steady stream lost frames");
  }
}
BENCHMARK(BM_JitterBufferPushPop);

void BM_Mix16Sources(benchmark::State& state) {
  constexpr uint16_t kSources = 16;
  const uint16_t listener = kSources + 1; // not among the sources: all 16 are mixed
  std::vector<std::vector<float>> frames(kSources, std::vector<float>(2 * kFrame));
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<float> sample(-0.3f, 0.3f);
  for (auto& frame : frames) {
    for (auto& s : frame) {
      s = sample(rng);
    }
  }
  MixSettings settings;
  std::vector<MixSource> sources;
  for (uint16_t id = 1; id <= kSources; ++id) {
    sources.push_back({id, frames[id - 1]});
    // Each source gets its own pair of values: id 1 gets 0.55 and -0.875, and id 16 gets 1.3 and
    // 1.0.
    settings.set(listener, id, 0.5f + 0.05f * id, -1.0f + 0.125f * id);
  }
  std::vector<float> out(2 * kFrame);
  for (auto _ : state) {
    settings.mix(listener, sources, out);
    benchmark::DoNotOptimize(out.data());
    // Makes the writes to out count as observed, so the mix cannot be dropped as dead stores.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Mix16Sources);

} // namespace
} // namespace quorvel::proto

BENCHMARK_MAIN();
