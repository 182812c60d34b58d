/*
 * Checks that decode_or_conceal turns one jitter-buffer pop into a full frame of output, and that
 * it reports whether that frame was decoded, concealed or silent. Each case builds a fresh Decoder
 * and either primes it with an earlier frame or leaves it unprimed. It then pops once and compares
 * four things: the outcome kind, the error, every output sample, and the frame the decoder keeps
 * for later concealment. The second test drives a Decoder by hand through decode and then conceal,
 * and expects the same result from decode_or_conceal.
 */
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/conceal.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace quorvel::proto {
namespace {

// Every frame in these tests has this length, including the ramps, the silence and the output
// buffers.
constexpr size_t kSamples = 120;

std::vector<float> ramp(float scale) {
  std::vector<float> out(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    // Starting at i + 1 keeps every sample nonzero, so no ramp can pass for silence; scale 0.5
    // runs from 0.5/120 up to 0.5.
    out[i] = scale * static_cast<float>(i + 1) / kSamples;
  }
  return out;
}

// The samples as a PCM stream carries them.
std::vector<float> through_pcm(const std::vector<float>& samples) {
  std::vector<float> out(samples.size());
  // The expected values are rounded through PCM16 first, so that the exact float comparisons match
  // what the decoder produces.
  pcm16_to_f32(f32_to_pcm16(samples), out);
  return out;
}

std::vector<float> halved(std::vector<float> samples) {
  for (float& s : samples) {
    // Cases that conceal after a decoded frame expect the last frame at half amplitude.
    s *= 0.5f;
  }
  return samples;
}

PopResult popped_frame(CodecKind codec, const std::vector<uint8_t>& payload) {
  // Wraps a payload as a Frame pop, the way the jitter buffer hands one out.
  return PopResult{PopResult::Frame, EncodedFrame{codec, payload}};
}

TEST(DecodeOrConceal, EachPopFillsTheWholeFrameAndSaysWhatPlayed) {
  const std::vector<float> earlier = through_pcm(ramp(0.5f));
  const std::vector<float> next = through_pcm(ramp(-0.25f));
  const std::vector<float> silence(kSamples, 0.0f);

  struct Case {
    const char* name;
    bool decoded_before; // `earlier` was decoded as the stream's previous frame
    PopResult popped;
    uint8_t channels;
    FrameOutcome::Kind kind;
    std::optional<CodecError::Kind> error;
    std::vector<float> out;
    std::vector<float> kept; // the decoder's frame for the next concealment
  };
  const Case cases[] = {
      {"frame",
       true,
       popped_frame(CodecKind::Pcm16, f32_to_pcm16(next)),
       1,
       FrameOutcome::Decoded,
       std::nullopt,
       next,
       next},
      {"first frame",
       false,
       popped_frame(CodecKind::Pcm16, f32_to_pcm16(next)),
       1,
       FrameOutcome::Decoded,
       std::nullopt,
       next,
       next},
      {"missing frame fades the last one",
       true,
       PopResult{PopResult::Missing, {}},
       1,
       FrameOutcome::Concealed,
       std::nullopt,
       halved(earlier),
       halved(earlier)},
      {"missing frame before any",
       false,
       PopResult{PopResult::Missing, {}},
       1,
       FrameOutcome::Concealed,
       std::nullopt,
       silence,
       {}},
      {"frame that does not decode is concealed",
       true,
       popped_frame(CodecKind::Pcm16, f32_to_pcm16(next)),
       3,
       FrameOutcome::Concealed,
       CodecError::Kind::BadChannels,
       halved(earlier),
       halved(earlier)},
      {"not ready plays silence and keeps the last frame",
       true,
       PopResult{PopResult::NotReady, {}},
       1,
       FrameOutcome::Silence,
       std::nullopt,
       silence,
       earlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder;
    // The value 9.0 lies outside every expected sample, so any sample left unwritten fails the
    // comparison.
    std::vector<float> out(kSamples, 9.0f);
    if (c.decoded_before) {
      ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 1, f32_to_pcm16(earlier), out));
      // Refilled after priming, so the check sees only what decode_or_conceal writes.
      out.assign(kSamples, 9.0f);
    }
    const FrameOutcome outcome = decode_or_conceal(decoder, c.popped, c.channels, out);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.error.has_value(), c.error.has_value());
    // The kinds are compared only when both errors exist; the line above already catches a
    // mismatch in presence.
    if (outcome.error && c.error) {
      EXPECT_EQ(outcome.error->kind, *c.error);
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(decoder.last_frame(), c.kept);
  }
}

// A corrupt Opus frame gives the libopus error and libopus's concealment, as
// decoding and concealing by hand would.
TEST(DecodeOrConceal, CorruptOpusFrameGivesItsErrorAndTheCodecsConcealment) {
  const std::vector<float> earlier = through_pcm(ramp(0.5f));
  // A code-3 Opus packet with a frame count of 0 is invalid.
  const std::vector<uint8_t> corrupt = {0x03, 0x00};

  Decoder by_hand;
  std::vector<float> expected(kSamples);
  ASSERT_TRUE(by_hand.decode(CodecKind::Pcm16, 1, f32_to_pcm16(earlier), expected));
  // The kept result supplies the exact error that decode_or_conceal must report.
  auto failed = by_hand.decode(CodecKind::Opus, 1, corrupt, expected);
  ASSERT_FALSE(failed);
  // Concealing right after the failed decode gives the codec's own concealment from the earlier
  // frame's state.
  by_hand.conceal(expected);

  Decoder decoder;
  std::vector<float> out(kSamples, 9.0f);
  ASSERT_TRUE(decoder.decode(CodecKind::Pcm16, 1, f32_to_pcm16(earlier), out));
  const FrameOutcome outcome =
      decode_or_conceal(decoder, popped_frame(CodecKind::Opus, corrupt), 1, out);
  EXPECT_EQ(outcome, (FrameOutcome{FrameOutcome::Concealed, failed.error()}));
  // Comparing rfind at position 0 with 0 checks that the error text begins with this prefix.
  EXPECT_EQ(outcome.error->text().rfind("opus: opus_decode_float: ", 0), 0u);
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(decoder.has_opus_state());
  EXPECT_EQ(decoder.last_frame(), earlier) << "a failed decode keeps the last good frame";
}

} // namespace
} // namespace quorvel::proto
