/*
 * Tests PCM16 conversion both ways, Encoder creation and encoding for PCM16 and Opus, and Decoder
 * decoding and concealment with its kept last frame and Opus state. A seeded Signal feeds frames
 * that run on continuously, because Opus keeps state between frames. Helpers encode runs of frames
 * and measure energy or SNR at the best lag. Since Opus output depends on history, many tests
 * compare a decoder with a second reference decoder fed the same packets. Allocation counts and
 * storage addresses show that encode_into and the decoder's last frame reuse their buffers once
 * sized.
 */
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/mix.hpp"
#include "quorvel/testing/allocation_counter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

// The seed goes into trace messages, so a failing random case can be rerun exactly.
constexpr uint32_t kSeed = 20240611;

// Interleaved frames of a sine per channel (440 Hz left, 660 Hz right, or silence
// where the amplitude is 0) with a little seeded noise, continuous across frames.
class Signal {
 public:
  // amplitudes needs an entry for each channel; a channel with amplitude 0 stays silent.
  Signal(uint8_t channels, std::vector<float> amplitudes = {0.5f, 0.5f})
      : channels_(channels)
      , amplitudes_(std::move(amplitudes))
      , rng_(kSeed) {}

  std::vector<float> frame(size_t samples_per_channel) {
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    std::vector<float> out(samples_per_channel * channels_);
    // t_ counts sample frames across calls, so each frame starts at the phase where the previous
    // one stopped.
    for (size_t i = 0; i < samples_per_channel; ++i, ++t_) {
      for (uint8_t c = 0; c < channels_; ++c) {
        const double hz = c == 0 ? 440.0 : 660.0;
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(t_) / SAMPLE_RATE;
        const float amplitude = amplitudes_[c];
        out[i * channels_ + c] =
            amplitude == 0.0f ? 0.0f
                              : amplitude * static_cast<float>(std::sin(phase)) + noise(rng_);
      }
    }
    return out;
  }

 private:
  uint8_t channels_;
  std::vector<float> amplitudes_;
  std::mt19937 rng_;
  uint64_t t_ = 0;
};

Encoder make_encoder(CodecKind kind, int32_t bitrate, uint8_t channels) {
  auto encoder = Encoder::create(kind, bitrate, channels);
  // On failure the error text is reported, and the test then fails at the call site.
  EXPECT_TRUE(encoder.has_value()) << encoder.error().text();
  return std::move(*encoder);
}

std::vector<std::vector<uint8_t>>
encode_frames(Encoder& encoder, Signal& signal, size_t frames, size_t size) {
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < frames; ++i) {
    auto payload = encoder.encode(signal.frame(size));
    EXPECT_TRUE(payload.has_value()) << payload.error().text();
    // A failed encode still adds an empty packet, so the result always holds frames entries.
    packets.push_back(payload.value_or(std::vector<uint8_t>{}));
  }
  return packets;
}

double energy(std::span<const float> samples, size_t channel, size_t channels) {
  double sum = 0.0;
  // Stepping by channels from the chosen offset sums the squares of one channel out of interleaved
  // samples.
  for (size_t i = channel; i < samples.size(); i += channels) {
    sum += static_cast<double>(samples[i]) * samples[i];
  }
  return sum;
}

// Signal-to-noise ratio in dB of `decoded` against `reference` at the best lag
// up to 480 samples (libopus delays its output by its look-ahead).
double best_snr_db(const std::vector<float>& reference, const std::vector<float>& decoded) {
  double best = -std::numeric_limits<double>::infinity();
  // The reference must be longer than 480 samples and decoded at least as long as it. Only the
  // first size - 480 reference samples are compared at each lag.
  const size_t span = reference.size() - 480;
  for (size_t lag = 0; lag <= 480; ++lag) {
    double signal = 0.0;
    double noise = 0.0;
    for (size_t i = 0; i < span; ++i) {
      const double r = reference[i];
      const double d = decoded[i + lag];
      signal += r * r;
      noise += (d - r) * (d - r);
    }
    // The noise is floored at 1e-12, so a perfect match gives a large finite value instead of a
    // division by zero.
    best = std::max(best, 10.0 * std::log10(signal / std::max(noise, 1e-12)));
  }
  return best;
}

TEST(CodecError, Texts) {
  const struct {
    CodecError error;
    const char* text;
  } cases[] = {
      {{CodecError::Kind::BadFrameSize, 960}, "frame size 960 not supported (use 120, 240 or 480)"},
      {{CodecError::Kind::BadChannels, 3}, "3 channels not supported (use 1 or 2)"},
      {{CodecError::Kind::Opus, 0, "opus_encode_float", -1},
       "opus: opus_encode_float: invalid argument"},
      {{CodecError::Kind::Opus, 0, "opus_decode_float", -4},
       "opus: opus_decode_float: corrupted stream"},
      {{CodecError::Kind::Opus, 0, "opus_decoder_create", -8},
       "opus: opus_decoder_create: unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(CodecError, OperationsCompareByTheirCharacters) {
  // Two arrays, so two addresses, whatever the compiler merges.
  const char decode[] = "opus_decode_float";
  const char same[] = "opus_decode_float";
  const CodecError error{CodecError::Kind::Opus, 0, decode, -4};
  EXPECT_EQ(error, (CodecError{CodecError::Kind::Opus, 0, same, -4}));
  EXPECT_NE(error, (CodecError{CodecError::Kind::Opus, 0, "opus_encode_float", -4}));
  EXPECT_NE(error, (CodecError{CodecError::Kind::Opus, 0, decode, -1}));
  // An operation with no name differs from one with a name, even when kind and code match.
  EXPECT_NE(error, (CodecError{CodecError::Kind::Opus, 0, nullptr, -4}));
  EXPECT_EQ((CodecError{CodecError::Kind::BadChannels, 3}),
            (CodecError{CodecError::Kind::BadChannels, 3}));
  EXPECT_NE((CodecError{CodecError::Kind::BadChannels, 3}),
            (CodecError{CodecError::Kind::BadFrameSize, 3}));
}

TEST(CheckFrameSamples, AcceptsOnlyTheThreeFrameSizes) {
  for (const uint16_t n : {120, 240, 480}) {
    EXPECT_TRUE(check_frame_samples(n).has_value()) << n;
  }
  for (const uint16_t n : {0, 1, 119, 121, 360, 960, 65535}) {
    const auto result = check_frame_samples(n);
    ASSERT_FALSE(result.has_value()) << n;
    EXPECT_EQ(result.error(), (CodecError{CodecError::Kind::BadFrameSize, n}));
  }
}

// A sample is clamped to ±1, scaled by 32767 and rounded half away from zero. 0.25 gives 8191.75,
// which rounds to 8192; -0.75 gives -24575.25, which rounds to -24575. NaN gives 0, so -32768 is
// never produced.
TEST(Pcm16, ConvertsSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float sample;
    int16_t value;
  } cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {2.0f, 32767},
      {-2.0f, -32767},
      {inf, 32767},
      {-inf, -32767},
      {nan, 0},
      {0.0f, 0},
      {-0.0f, 0},
      {0.5f, 16384},
      {-0.5f, -16384}, // 16 383.5: halves go away from zero
      {0.25f, 8192},
      {-0.75f, -24575},
      {0.4f / 32767.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const float one[] = {c.sample};
    const auto bytes = f32_to_pcm16(one);
    ASSERT_EQ(bytes.size(), 2u);
    const auto raw = static_cast<uint16_t>(c.value);
    EXPECT_EQ(bytes[0], raw & 0xff); // little-endian
    EXPECT_EQ(bytes[1], raw >> 8);
  }
}

TEST(Pcm16, AppendsToExistingBytesAndEmptyFrameGivesNothing) {
  EXPECT_TRUE(f32_to_pcm16(std::span<const float>{}).empty());

  std::vector<uint8_t> out{0xaa};
  const float samples[] = {-1.0f, 1.0f};
  f32_to_pcm16(samples, out);
  // -1 becomes -32767, or 0x8001, stored as 01 80; 1 becomes 0x7fff, stored as ff 7f. Both are
  // appended after the existing byte.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xaa, 0x01, 0x80, 0xff, 0x7f}));
}

TEST(Pcm16, ToF32ConvertsWhatFitsAndLeavesTheRest) {
  // 32767, -32768, 1, and an odd trailing byte.
  const uint8_t bytes[] = {0xff, 0x7f, 0x00, 0x80, 0x01, 0x00, 0x42};
  {
    std::vector<float> out(5, 9.0f);
    // Seven bytes hold three whole samples, so 3 is returned. The odd byte is ignored, and the
    // slots past the third keep their 9s.
    EXPECT_EQ(pcm16_to_f32(bytes, out), 3u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], static_cast<float>(-32768 / 32767.0));
    // Decoding does not clamp, so -32768 lands just below -1.
    EXPECT_LT(out[1], -1.0f);
    EXPECT_EQ(out[2], static_cast<float>(1 / 32767.0));
    EXPECT_EQ(out[3], 9.0f);
    EXPECT_EQ(out[4], 9.0f);
  }
  {
    std::vector<float> out(2, 9.0f);
    // The output length limits the count as well.
    EXPECT_EQ(pcm16_to_f32(bytes, out), 2u);
    EXPECT_EQ(out[1], static_cast<float>(-32768 / 32767.0));
  }
}

TEST(Encoder, RejectsChannelCountsForEitherKind) {
  for (const auto kind : {CodecKind::Pcm16, CodecKind::Opus}) {
    // The channel check comes first for both kinds, before any bitrate or codec work.
    for (const uint8_t channels : {0, 3, 255}) {
      SCOPED_TRACE(testing::Message()
                   << "kind " << static_cast<int>(kind) << ", channels " << int{channels});
      const auto encoder = Encoder::create(kind, 128000, channels);
      ASSERT_FALSE(encoder.has_value());
      EXPECT_EQ(encoder.error(), (CodecError{CodecError::Kind::BadChannels, channels}));
    }
  }
}

TEST(Encoder, RejectedBitrateIsAnOpusErrorOfTheBitrateRequest) {
  // Opus refuses these rates when the bitrate is set, and the error names that request.
  for (const int32_t bitrate : {0, -5}) {
    const auto encoder = Encoder::create(CodecKind::Opus, bitrate, 1);
    ASSERT_FALSE(encoder.has_value()) << bitrate;
    EXPECT_EQ(encoder.error().kind, CodecError::Kind::Opus);
    EXPECT_EQ(encoder.error().text(),
              "opus: opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST): invalid argument");
  }
  // PCM does not use the bitrate.
  const auto pcm = Encoder::create(CodecKind::Pcm16, 0, 2);
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(pcm->kind(), CodecKind::Pcm16);
  EXPECT_EQ(pcm->channels(), 2);
}

TEST(Encoder, OpusFrameOfNoValidLengthFails) {
  auto encoder = make_encoder(CodecKind::Opus, 128000, 2);
  // 100 samples per channel is not a frame length Opus accepts.
  const std::vector<float> frame(2 * 100, 0.1f);
  const auto payload = encoder.encode(frame);
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().text(), "opus: opus_encode_float: invalid argument");
}

struct StreamCase {
  CodecKind kind;
  uint8_t channels;
};
constexpr StreamCase kStreams[] = {
    {CodecKind::Pcm16, 1}, {CodecKind::Pcm16, 2}, {CodecKind::Opus, 1}, {CodecKind::Opus, 2}};

TEST(Encoder, EncodeIntoReplacesThePayloadWithWhatEncodeGives) {
  for (const auto& c : kStreams) {
    SCOPED_TRACE(fmt::format("{} channels {}", codec_name(c.kind), c.channels));
    // Opus keeps state from frame to frame: two encoders fed the same frames.
    auto fresh = make_encoder(c.kind, 128000, c.channels);
    auto kept = make_encoder(c.kind, 128000, c.channels);
    Signal signal(c.channels);
    std::vector<uint8_t> payload(3000, 0xee); // longer than any frame: nothing may stay
    // Mixed sizes show the payload shrinking as well as growing to match each frame.
    for (const size_t size : {480, 120, 240, 120, 480}) {
      SCOPED_TRACE(size);
      const auto frame = signal.frame(size);
      const auto expected = fresh.encode(frame);
      ASSERT_TRUE(expected.has_value()) << expected.error().text();
      ASSERT_TRUE(kept.encode_into(frame, payload).has_value());
      EXPECT_EQ(payload, *expected);
    }
  }
}

TEST(Encoder, EncodeIntoFailsWithTheErrorOfEncodeAndLeavesThePayloadEmpty) {
  auto encoder = make_encoder(CodecKind::Opus, 128000, 2);
  std::vector<uint8_t> payload{1, 2, 3};
  const std::vector<float> frame(2 * 100, 0.1f);
  const auto encoded = encoder.encode_into(frame, payload);
  ASSERT_FALSE(encoded.has_value());
  // The error equals the one a plain encode gives for the same frame.
  EXPECT_EQ(encoded.error(), encoder.encode(frame).error());
  // A failed encode leaves the payload empty instead of holding stale bytes.
  EXPECT_TRUE(payload.empty());
}

TEST(Encoder, EncodeIntoAKeptPayloadAllocatesNothingOnceSized) {
  for (const auto& c : kStreams) {
    SCOPED_TRACE(fmt::format("{} channels {}", codec_name(c.kind), c.channels));
    auto encoder = make_encoder(c.kind, 128000, c.channels);
    Signal signal(c.channels);
    std::vector<std::vector<float>> frames;
    for (const size_t size : {480, 120, 240, 480, 120}) {
      frames.push_back(signal.frame(size));
    }
    const std::vector<float> bad(size_t{c.channels} * 100, 0.1f); // no Opus frame size
    std::vector<uint8_t> payload;
    ASSERT_TRUE(encoder.encode_into(frames.front(), payload).has_value()); // the largest

    size_t failed = 0;
    // Allocations are counted only from here, after the payload has been sized by the 480-sample
    // frame above.
    test::AllocationCounter count;
    for (int pass = 0; pass < 3; ++pass) {
      for (const auto& frame : frames) {
        failed += encoder.encode_into(frame, payload).has_value() ? 0 : 1;
      }
      failed += encoder.encode_into(bad, payload).has_value() ? 0 : 1;
    }
    const size_t calls = count.stop();
    EXPECT_EQ(calls, 0u);
    // Only Opus rejects the 100-sample frame, once in each of three passes; PCM encodes any
    // length.
    EXPECT_EQ(failed, c.kind == CodecKind::Opus ? 3u : 0u);
  }
}

TEST(PcmCodec, RoundTripsWithinOneStep) {
  auto encoder = make_encoder(CodecKind::Pcm16, 0, 2);
  Signal signal(2);
  const auto frame = signal.frame(240);
  const auto payload = encoder.encode(frame);
  ASSERT_TRUE(payload.has_value());
  // Two bytes per sample.
  EXPECT_EQ(payload->size(), 2 * frame.size());

  Decoder decoder;
  std::vector<float> out(frame.size());
  ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 2, *payload, out).has_value());
  for (size_t i = 0; i < frame.size(); ++i) {
    // Rounding to the nearest step allows half a step of error, plus float slack.
    EXPECT_NEAR(out[i], frame[i], 0.5 / 32767.0 + 1e-7) << i;
  }
  EXPECT_EQ(decoder.last_frame(), out);
  // PCM decoding never creates Opus state.
  EXPECT_FALSE(decoder.has_opus_state());
}

TEST(PcmCodec, ShortPayloadLeavesSilenceAfterIt) {
  Decoder decoder;
  // Three bytes hold one sample, 32767, which decodes to 1.0. The odd byte is ignored and the rest
  // of out is zeroed, not left at 9.
  const uint8_t payload[] = {0xff, 0x7f, 0x12};
  std::vector<float> out(4, 9.0f);
  ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 1, payload, out).has_value());
  EXPECT_EQ(out, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(Decoder, BadChannelsChangesNothing) {
  Decoder decoder;
  std::vector<float> first(4, 0.25f);
  const auto bytes = f32_to_pcm16(first);
  // This first decode sets a known last frame that the failing calls below must not change.
  ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 1, bytes, first).has_value());

  for (const auto kind : {CodecKind::Pcm16, CodecKind::Opus}) {
    std::vector<float> out(4, 9.0f);
    // A bad channel count is refused before any output, last frame or Opus state is touched.
    const auto result = decoder.decode(kind, 3, bytes, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (CodecError{CodecError::Kind::BadChannels, 3}));
    EXPECT_EQ(out, std::vector<float>(4, 9.0f));
    EXPECT_EQ(decoder.last_frame(), first);
    EXPECT_FALSE(decoder.has_opus_state());
  }
}

struct OpusCase {
  uint8_t channels;
  int32_t bitrate;
  size_t frame_samples;
};

class OpusRoundTrip : public testing::TestWithParam<OpusCase> {};

TEST_P(OpusRoundTrip, DecodesCloseToTheInput) {
  const auto [channels, bitrate, frame_samples] = GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  auto encoder = make_encoder(CodecKind::Opus, bitrate, channels);
  Signal signal(channels);
  Decoder decoder;

  constexpr size_t kFrames = 40;
  std::vector<std::vector<float>> input(channels);
  std::vector<std::vector<float>> output(channels);
  for (size_t f = 0; f < kFrames; ++f) {
    const auto frame = signal.frame(frame_samples);
    auto payload = encoder.encode(frame);
    ASSERT_TRUE(payload.has_value()) << payload.error().text();
    EXPECT_LE(payload->size(), MAX_OPUS_PAYLOAD);
    std::vector<float> out(frame.size());
    ASSERT_TRUE(decoder.decode(CodecKind::Opus, channels, *payload, out).has_value());
    for (size_t i = 0; i < frame.size(); ++i) {
      // Interleaved samples are split per channel so each can be scored alone.
      input[i % channels].push_back(frame[i]);
      output[i % channels].push_back(out[i]);
    }
  }
  EXPECT_TRUE(decoder.has_opus_state());
  EXPECT_EQ(decoder.opus_channels(), channels);
  for (uint8_t c = 0; c < channels; ++c) {
    // Each channel must reach at least 12 dB at its best lag.
    EXPECT_GT(best_snr_db(input[c], output[c]), 12.0) << "channel " << int{c};
  }
}

INSTANTIATE_TEST_SUITE_P(Streams,
                         OpusRoundTrip,
                         testing::Values(OpusCase{1, 128000, 120},
                                         OpusCase{2, 192000, 120},
                                         OpusCase{1, 64000, 240},
                                         OpusCase{2, 96000, 480}));

TEST(OpusCodec, KeepsStereoChannelsApart) {
  auto encoder = make_encoder(CodecKind::Opus, 192000, 2);
  Signal signal(2, {0.5f, 0.0f}); // right silent
  Decoder decoder;
  double left = 0.0;
  double right = 0.0;
  for (int f = 0; f < 40; ++f) {
    const auto payload = encoder.encode(signal.frame(120));
    ASSERT_TRUE(payload.has_value());
    std::vector<float> out(240);
    ASSERT_TRUE(decoder.decode(CodecKind::Opus, 2, *payload, out).has_value());
    left += energy(out, 0, 2);
    right += energy(out, 1, 2);
  }
  // The right input is exact silence, so almost no left energy may leak into it.
  EXPECT_GT(left, 100.0 * right);
}

TEST(OpusCodec, NewStateWhenChannelCountChangesThenReused) {
  auto mono = make_encoder(CodecKind::Opus, 128000, 1);
  auto stereo = make_encoder(CodecKind::Opus, 192000, 2);
  Signal mono_signal(1);
  Signal stereo_signal(2);
  // Mono packets first build up mono state; the stereo packets then force a change of channel
  // count.
  const auto mono_packets = encode_frames(mono, mono_signal, 5, 120);
  const auto stereo_packets = encode_frames(stereo, stereo_signal, 10, 120);

  Decoder decoder;
  std::vector<float> mono_out(120);
  for (const auto& packet : mono_packets) {
    ASSERT_TRUE(decoder.decode(CodecKind::Opus, 1, packet, mono_out).has_value());
  }
  EXPECT_EQ(decoder.opus_channels(), 1);

  // A decoder that saw only the stereo stream: same output frame for frame means
  // a fresh state at the switch and the same state kept afterwards.
  Decoder reference;
  for (const auto& packet : stereo_packets) {
    std::vector<float> out(240);
    std::vector<float> expected(240);
    ASSERT_TRUE(decoder.decode(CodecKind::Opus, 2, packet, out).has_value());
    ASSERT_TRUE(reference.decode(CodecKind::Opus, 2, packet, expected).has_value());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(decoder.opus_channels(), 2);
  }
}

// A 120-sample mono packet decoded into 240 slots fills the first 120 like the reference, zeroes
// the rest, and keeps the whole 240 as the last frame.
TEST(OpusCodec, ShortPacketZeroesTheRestOfTheOutput) {
  auto encoder = make_encoder(CodecKind::Opus, 128000, 1);
  Signal signal(1);
  const auto packets = encode_frames(encoder, signal, 3, 120);

  Decoder decoder;
  Decoder reference;
  for (const auto& packet : packets) {
    std::vector<float> out(240, 9.0f);
    std::vector<float> expected(120);
    ASSERT_TRUE(decoder.decode(CodecKind::Opus, 1, packet, out).has_value());
    ASSERT_TRUE(reference.decode(CodecKind::Opus, 1, packet, expected).has_value());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_EQ(std::vector<float>(out.begin() + 120, out.end()), std::vector<float>(120, 0.0f));
    EXPECT_EQ(decoder.last_frame(), out);
  }
}

TEST(OpusCodec, LongPacketFailsAndKeepsLastFrame) {
  auto encoder = make_encoder(CodecKind::Opus, 128000, 1);
  Signal signal(1);
  const auto short_packet = encode_frames(encoder, signal, 1, 120);
  // A second encoder is needed for the 480-sample frame, while the same signal keeps running.
  auto long_encoder = make_encoder(CodecKind::Opus, 128000, 1);
  const auto long_packet = encode_frames(long_encoder, signal, 1, 480);

  Decoder decoder;
  std::vector<float> out(120);
  ASSERT_TRUE(decoder.decode(CodecKind::Opus, 1, short_packet[0], out).has_value());
  const auto kept = decoder.last_frame();

  std::vector<float> small(120);
  const auto result = decoder.decode(CodecKind::Opus, 1, long_packet[0], small);
  ASSERT_FALSE(result.has_value());
  // Decoding 480 samples into 120 slots fails inside libopus, and the last frame keeps the earlier
  // short frame.
  EXPECT_EQ(result.error().text(), "opus: opus_decode_float: buffer too small");
  EXPECT_EQ(decoder.last_frame(), kept);
}

TEST(OpusCodec, EmptyPayloadIsConcealedByLibopus) {
  auto encoder = make_encoder(CodecKind::Opus, 128000, 1);
  Signal signal(1);
  const auto packets = encode_frames(encoder, signal, 5, 120);
  Decoder decoder;
  Decoder reference;
  std::vector<float> out(120);
  for (const auto& packet : packets) {
    ASSERT_TRUE(decoder.decode(CodecKind::Opus, 1, packet, out).has_value());
    // Both decoders see the same history, so their concealment must match.
    ASSERT_TRUE(reference.decode(CodecKind::Opus, 1, packet, out).has_value());
  }
  std::vector<float> concealed(120, 9.0f);
  ASSERT_TRUE(decoder.decode(CodecKind::Opus, 1, {}, concealed).has_value());
  std::vector<float> expected(120);
  reference.conceal(expected);
  EXPECT_EQ(concealed, expected);
  // With history behind it, concealment produces sound, not silence.
  EXPECT_GT(energy(concealed, 0, 1), 0.0);
  EXPECT_EQ(decoder.last_frame(), concealed);
}

TEST(OpusCodec, ArbitraryBytesNeverCorruptTheOutput) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> byte(0, 255);
  // Lengths start at 1, so an empty payload, which conceals, is never tried here.
  std::uniform_int_distribution<size_t> length(1, 1500);
  Decoder decoder;
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> payload(length(rng));
    for (auto& b : payload) {
      b = static_cast<uint8_t>(byte(rng));
    }
    // Alternating channel counts also makes the decoder replace its Opus state over and over.
    const uint8_t channels = static_cast<uint8_t>(1 + i % 2);
    // NaN-filled output means any sample a successful decode leaves unwritten fails the finite
    // check.
    std::vector<float> out(120 * channels, std::numeric_limits<float>::quiet_NaN());
    const auto result = decoder.decode(CodecKind::Opus, channels, payload, out);
    if (result.has_value()) {
      for (const float sample : out) {
        ASSERT_TRUE(std::isfinite(sample)) << "payload " << i;
      }
    } else {
      ASSERT_EQ(result.error().kind, CodecError::Kind::Opus) << "payload " << i;
    }
  }
}

// The mix a server sends when many players play the same tone: the sum of 39
// sines of one frequency at random phases, soft-clipped just under full scale.
// Through Opus with seeded loss, the frames decoded after a concealed one once
// overshot full scale up to twelve times; no output leaves -1..1 and the level
// stays that of the mix.
TEST(OpusCodec, LoudMixStaysWithinFullScaleThroughLoss) {
  const struct {
    uint8_t channels;
    double loss;
  } cases[] = {{1, 0.0}, {1, 0.05}, {2, 0.05}, {1, 0.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "seed " << kSeed << ", " << int{c.channels} << " channels, loss " << c.loss);
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> phases(39);
    for (float& p : phases) {
      p = unit(rng);
    }
    auto encoder = Encoder::create(CodecKind::Opus, 128000, c.channels);
    ASSERT_TRUE(encoder.has_value());
    Decoder decoder;
    std::vector<float> in(120 * size_t{c.channels});
    std::vector<float> out(in.size());
    double in_energy = 0.0;
    double out_energy = 0.0;
    float peak = 0.0f;
    for (int f = 0; f < 2000; ++f) {
      for (size_t i = 0; i < 120; ++i) {
        float sum = 0.0f;
        for (float& p : phases) {
          // Phase is measured in cycles, moved by 440/48000 each sample and wrapped into 0..1.
          p += 440.0f / 48000.0f;
          p -= std::floor(p);
          // 39 sines at 0.2 can reach a sum of 7.8, so soft_clip shapes the input heavily.
          sum += 0.2f * std::sin(p * 2.0f * std::numbers::pi_v<float>);
        }
        for (size_t ch = 0; ch < c.channels; ++ch) {
          in[i * c.channels + ch] = soft_clip(sum);
        }
      }
      const auto payload = encoder->encode(in);
      ASSERT_TRUE(payload.has_value());
      // Loss draws come from the same seeded generator after the phases, so each case repeats
      // exactly.
      if (unit(rng) < c.loss) {
        decoder.conceal(out);
      } else {
        ASSERT_TRUE(decoder.decode(CodecKind::Opus, c.channels, *payload, out).has_value());
      }
      for (size_t i = 0; i < in.size(); ++i) {
        in_energy += double{in[i]} * in[i];
        out_energy += double{out[i]} * out[i];
        peak = std::max(peak, std::fabs(out[i]));
      }
    }
    EXPECT_LE(peak, 1.0f);
    // Output energy must stay within 1.5 dB of the input energy.
    EXPECT_NEAR(10.0 * std::log10(out_energy / in_energy), 0.0, 1.5);
  }
}

TEST(Conceal, FreshDecoderGivesSilence) {
  Decoder decoder;
  std::vector<float> out(240, 9.0f);
  decoder.conceal(out);
  EXPECT_EQ(out, std::vector<float>(240, 0.0f));
}

TEST(Conceal, FadesTheLastPcmFrameUntilTheNextOne) {
  Decoder decoder;
  const std::vector<float> f{0.8f, -0.4f, 0.2f, 1.0f};
  const std::vector<float> g{-0.6f, 0.6f, 0.0f, 0.3f};
  std::vector<float> out(4);
  ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 1, f32_to_pcm16(f), out).has_value());
  const auto decoded_f = out;

  // Each concealment halves the previous output, so the factors are 0.5, 0.25 and 0.125 of the
  // decoded frame.
  for (const float factor : {0.5f, 0.25f, 0.125f}) {
    decoder.conceal(out);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_FLOAT_EQ(out[i], decoded_f[i] * factor) << factor << " " << i;
    }
  }

  // A new decoded frame restarts the fade from its own samples.
  ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 1, f32_to_pcm16(g), out).has_value());
  const auto decoded_g = out;
  decoder.conceal(out);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_FLOAT_EQ(out[i], decoded_g[i] * 0.5f) << i;
  }

  // A frame of another length cannot be faded from this one.
  std::vector<float> other(6, 9.0f);
  decoder.conceal(other);
  EXPECT_EQ(other, std::vector<float>(6, 0.0f));
}

TEST(Conceal, UsesLibopusWithoutTouchingTheLastFrame) {
  auto encoder = make_encoder(CodecKind::Opus, 192000, 2);
  Signal signal(2);
  const auto packets = encode_frames(encoder, signal, 5, 120);
  Decoder decoder;
  Decoder reference;
  std::vector<float> out(240);
  for (const auto& packet : packets) {
    ASSERT_TRUE(decoder.decode(CodecKind::Opus, 2, packet, out).has_value());
    ASSERT_TRUE(reference.decode(CodecKind::Opus, 2, packet, out).has_value());
  }
  const auto last = decoder.last_frame();

  std::vector<float> concealed(240, 9.0f);
  decoder.conceal(concealed);
  std::vector<float> expected(240);
  // Concealment with Opus state matches decoding an empty payload on a reference decoder.
  ASSERT_TRUE(reference.decode(CodecKind::Opus, 2, {}, expected).has_value());
  EXPECT_EQ(concealed, expected);
  // Opus concealment leaves the stored last frame as it was.
  EXPECT_EQ(decoder.last_frame(), last);
}

TEST(Conceal, LengthThatDoesNotSplitIntoOpusChannelsFallsBack) {
  auto encoder = make_encoder(CodecKind::Opus, 192000, 2);
  Signal signal(2);
  const auto packets = encode_frames(encoder, signal, 1, 120);
  Decoder decoder;
  std::vector<float> stereo(240);
  ASSERT_TRUE(decoder.decode(CodecKind::Opus, 2, packets[0], stereo).has_value());

  // No earlier frame of this length: silence.
  std::vector<float> odd(7, 9.0f);
  decoder.conceal(odd);
  EXPECT_EQ(odd, std::vector<float>(7, 0.0f));

  // A PCM frame of that length keeps the Opus state but gives the fade something to copy.
  const std::vector<float> pcm{0.5f, -0.5f, 0.25f, 0.0f, 1.0f, -1.0f, 0.125f};
  ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 2, f32_to_pcm16(pcm), odd).has_value());
  ASSERT_TRUE(decoder.has_opus_state());
  const auto decoded = odd;
  decoder.conceal(odd);
  for (size_t i = 0; i < odd.size(); ++i) {
    // The fade copies the decoded PCM frame at half level even though Opus state exists.
    EXPECT_FLOAT_EQ(odd[i], decoded[i] * 0.5f) << i;
  }
}

TEST(Decoder, KeepsLastFrameStorageOnceSized) {
  auto encoder = make_encoder(CodecKind::Opus, 128000, 1);
  Signal signal(1);
  const auto packets = encode_frames(encoder, signal, 10, 120);
  Decoder decoder;
  std::vector<float> out(120);
  // The first decode sizes the last-frame storage; later decodes of the same length must reuse it.
  ASSERT_TRUE(decoder.decode(CodecKind::Opus, 1, packets[0], out).has_value());
  const float* storage = decoder.last_frame().data();
  for (size_t i = 1; i < packets.size(); ++i) {
    ASSERT_TRUE(decoder.decode(CodecKind::Opus, 1, packets[i], out).has_value());
    // Allocating a new vector while the old one still lives gives a new address.
    EXPECT_EQ(decoder.last_frame().data(), storage) << i;
  }
  std::vector<float> shorter(60);
  ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 1, f32_to_pcm16(shorter), shorter).has_value());
  EXPECT_EQ(decoder.last_frame().data(), storage);
  // A shorter frame reduces the size but keeps the same storage.
  EXPECT_EQ(decoder.last_frame().size(), 60u);
}

} // namespace
} // namespace quorvel::proto
