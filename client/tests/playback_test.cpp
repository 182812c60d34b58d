/*
 * Tests the playback state that turns jitter-buffered network frames into device samples. A
 * Playback starts with a zeroed frame whose read position sits at its end, so the first fill pops
 * from the jitter buffer. Each fill copies from the current decoded frame and pops the next one
 * only when that frame is used up, concealing missing and undecodable frames. Test frames are
 * built as little-endian Pcm16 payloads, and the expectations turn them into floats by dividing by
 * 32767, so output can be compared sample by sample with the pushed stream. The jitter buffer's
 * played and lost counters show how many pops happened and how many frames were missing.
 */
#include "quorvel/client/session_shared.hpp"
#include "quorvel/proto/codec.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <span>
#include <vector>

namespace quorvel::client {
namespace {

// Frame k of a test stream: sample j holds the 16-bit value base(k) + j, so
// every sample of the stream is told apart after decoding.
std::vector<int16_t> frame_values(uint32_t k, size_t frame_len) {
  std::vector<int16_t> v(frame_len);
  for (size_t j = 0; j < frame_len; ++j) {
    // Frame k's values start at 1000 + 600k; for example, sample 5 of frame 2 holds 2205.
    v[j] = static_cast<int16_t>(1000 + k * 600 + j);
  }
  return v;
}

proto::EncodedFrame pcm_frame(std::span<const int16_t> values) {
  proto::EncodedFrame f;
  f.codec = proto::CodecKind::Pcm16;
  for (int16_t v : values) {
    // Each sample goes in as the low byte and then the high byte, so -1 becomes 0xff, 0xff.
    const auto u = static_cast<uint16_t>(v);
    f.payload.push_back(static_cast<uint8_t>(u & 0xff));
    f.payload.push_back(static_cast<uint8_t>(u >> 8));
  }
  return f;
}

float pcm_float(int16_t v) {
  // Full scale 32767 maps to 1.0, and 1000 maps to about 0.0305.
  return static_cast<float>(v) / 32767.0f;
}

std::vector<float> pcm_floats(std::span<const int16_t> values) {
  std::vector<float> out;
  for (int16_t v : values) {
    out.push_back(pcm_float(v));
  }
  return out;
}

void expect_samples(std::span<const float> got, std::span<const float> want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_FLOAT_EQ(got[i], want[i]) << "sample " << i;
  }
}

TEST(Playback, StartsWithUsedUpFrameAndSessionJitterBounds) {
  // Depth 0 leaves the jitter target at 1 with a ceiling of 32, while depth 40 below fixes both at
  // 40. The frame holds frame_size times channels samples, 480 here.
  const Playback p(0, 240, 2);
  EXPECT_EQ(p.frame, std::vector<float>(480, 0.0f));
  EXPECT_EQ(p.pos, 480u);
  EXPECT_EQ(p.channels, 2u);
  EXPECT_EQ(p.jitter.target(), 1u);
  EXPECT_EQ(p.jitter.max_target(), 32u);

  const Playback deep(40, 120, 1);
  EXPECT_EQ(deep.jitter.target(), 40u);
  EXPECT_EQ(deep.jitter.max_target(), 40u);
}

TEST(Playback, FillPopsOnlyWhenTheFrameIsUsedUp) {
  struct Case {
    uint16_t frame_size;
    uint8_t channels;
    size_t period_frames; // device frames per call
  };
  const Case cases[] = {
      {120, 1, 100},
      {120, 1, 480},
      {120, 2, 100},
      {120, 2, 480},
      {240, 1, 100},
      {480, 2, 100},
  };
  constexpr unsigned kDepth = 16;
  constexpr uint32_t kFrames = kDepth + proto::JitterBuffer::kHeadroom; // all the buffer holds
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frame_size << " samples x " << int{c.channels}
                                    << " channels, periods of " << c.period_frames);
    const size_t frame_len = size_t{c.frame_size} * c.channels;
    Playback p(kDepth, c.frame_size, c.channels);
    std::vector<float> stream;
    for (uint32_t k = 0; k < kFrames; ++k) {
      const std::vector<int16_t> values = frame_values(k, frame_len);
      p.jitter.push(k, pcm_frame(values));
      const std::vector<float> f = pcm_floats(values);
      stream.insert(stream.end(), f.begin(), f.end());
    }

    // Periods are counted in device frames, so the samples per call scale with channels. The loop
    // stops before output would run past the pushed stream.
    const size_t period_len = c.period_frames * c.channels;
    std::vector<float> played;
    std::vector<float> out(period_len);
    while (played.size() + period_len <= stream.size()) {
      p.fill(out);
      played.insert(played.end(), out.begin(), out.end());
      // A pop for every frame begun, none ahead of need.
      const size_t begun = (played.size() + frame_len - 1) / frame_len;
      ASSERT_EQ(p.jitter.played(), begun) << "after " << played.size() << " samples";
      // pos is how far playback is into the current frame. With 120-sample frames and 100-sample
      // periods, after 200 samples two frames have begun and pos is 200 - 120 = 80.
      ASSERT_EQ(p.pos, played.size() - (begun - 1) * frame_len);
    }
    // At least one frame boundary must have been crossed, so the comparison covers a pop and not
    // just the first frame.
    ASSERT_GT(played.size(), frame_len);
    expect_samples(played, std::span(stream).first(played.size()));
    EXPECT_EQ(p.jitter.lost(), 0u);
  }
}

TEST(Playback, PeriodOf480FramesPopsFourNetworkFrames) {
  Playback p(4, 120, 1);
  for (uint32_t k = 0; k < 4; ++k) {
    p.jitter.push(k, pcm_frame(frame_values(k, 120)));
  }
  std::vector<float> out(480);
  p.fill(out);
  EXPECT_EQ(p.jitter.played(), 4u);
  // pos equals the frame length: the fourth frame is used up, but a fifth is not popped until a
  // later call needs it.
  EXPECT_EQ(p.pos, 120u);
  EXPECT_FLOAT_EQ(out[0], pcm_float(frame_values(0, 120)[0]));
  EXPECT_FLOAT_EQ(out[479], pcm_float(frame_values(3, 120)[119]));
}

TEST(Playback, PeriodOf100FramesFinishesTheFrameFirst) {
  Playback p(2, 120, 1);
  p.jitter.push(0, pcm_frame(frame_values(0, 120)));
  p.jitter.push(1, pcm_frame(frame_values(1, 120)));
  std::vector<float> out(100);

  p.fill(out);
  EXPECT_EQ(p.jitter.played(), 1u);
  EXPECT_EQ(p.pos, 100u);

  p.fill(out);
  EXPECT_EQ(p.jitter.played(), 2u);
  // The first 20 samples finish frame 0 (100 + 20 = 120), and the other 80 come from frame 1.
  EXPECT_EQ(p.pos, 80u);
  EXPECT_FLOAT_EQ(out[0], pcm_float(frame_values(0, 120)[100]));
  EXPECT_FLOAT_EQ(out[19], pcm_float(frame_values(0, 120)[119]));
  EXPECT_FLOAT_EQ(out[20], pcm_float(frame_values(1, 120)[0]));
}

TEST(Playback, SilenceWhileTheBufferFills) {
  Playback p(3, 120, 2);
  p.jitter.push(0, pcm_frame(frame_values(0, 240)));
  p.jitter.push(1, pcm_frame(frame_values(1, 240)));
  // Filled with 7.0 beforehand, so the check shows that fill wrote zeros rather than leaving the
  // buffer untouched.
  std::vector<float> out(500, 7.0f);
  p.fill(out);
  EXPECT_EQ(out, std::vector<float>(500, 0.0f));
  // Until the buffer holds its target of 3 frames, fill plays silent frames without counting a
  // pop. 500 samples take two silent frames and 20 samples of a third.
  EXPECT_EQ(p.jitter.played(), 0u);
  EXPECT_EQ(p.jitter.lost(), 0u);

  // The third frame primes the buffer. The rest of the silent frame (220 of
  // its 240 samples) plays first, then frames 0 and 1 begin.
  p.jitter.push(2, pcm_frame(frame_values(2, 240)));
  p.fill(out);
  EXPECT_EQ(p.jitter.played(), 2u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 220), std::vector<float>(220, 0.0f));
  EXPECT_FLOAT_EQ(out[220], pcm_float(frame_values(0, 240)[0]));
  // Frame 0 starts at 220 and lasts 240 samples, so frame 1 starts at 460.
  EXPECT_FLOAT_EQ(out[460], pcm_float(frame_values(1, 240)[0]));
}

TEST(Playback, MissingFrameIsConcealed) {
  Playback p(1, 120, 1);
  const std::vector<int16_t> first = frame_values(0, 120);
  const std::vector<int16_t> third = frame_values(2, 120);
  std::vector<float> out(120);

  p.jitter.push(0, pcm_frame(first));
  p.fill(out);
  expect_samples(out, pcm_floats(first));

  // Frame 1 never arrives; a PCM stream fades the last frame by half.
  p.jitter.push(2, pcm_frame(third));
  p.fill(out);
  EXPECT_EQ(p.jitter.lost(), 1u);
  std::vector<float> faded = pcm_floats(first);
  for (float& s : faded) {
    s *= 0.5f;
  }
  expect_samples(out, faded);

  p.fill(out);
  expect_samples(out, pcm_floats(third));
}

TEST(Playback, FrameThatFailsToDecodeIsConcealed) {
  Playback p(1, 120, 1);
  const std::vector<int16_t> first = frame_values(0, 120);
  const std::vector<int16_t> third = frame_values(2, 120);
  // A code-3 Opus packet with a frame count of 0 is invalid.
  const proto::EncodedFrame broken{proto::CodecKind::Opus, {0x03, 0x00}};

  // What the session's decoder does for the same stream: decode, fail, conceal.
  proto::Decoder reference;
  std::vector<float> expected(120);
  ASSERT_TRUE(reference.decode(proto::CodecKind::Pcm16, 1, pcm_frame(first).payload, expected));
  ASSERT_FALSE(reference.decode(broken.codec, 1, broken.payload, expected));
  reference.conceal(expected);
  // Concealment must change the output, so the final comparison can tell it apart from a replay of
  // frame 0.
  ASSERT_NE(expected, pcm_floats(first));

  std::vector<float> out(120);
  p.jitter.push(0, pcm_frame(first));
  p.fill(out);
  p.jitter.push(1, broken);
  p.jitter.push(2, pcm_frame(third));
  p.fill(out);
  EXPECT_EQ(p.jitter.played(), 2u);
  // The broken frame was popped and counted as played; only a missing sequence number counts as
  // lost.
  EXPECT_EQ(p.jitter.lost(), 0u);
  expect_samples(out, expected);

  p.fill(out);
  expect_samples(out, pcm_floats(third));
}

TEST(Playback, EmptyOutputAndEmptyFrameTakeNothing) {
  Playback p(1, 120, 1);
  p.jitter.push(0, pcm_frame(frame_values(0, 120)));
  p.fill(std::span<float>());
  EXPECT_EQ(p.jitter.played(), 0u);
  // An empty span returns without popping, so pos stays at the frame length.
  EXPECT_EQ(p.pos, 120u);

  // A server that announced 0 samples per frame: silence, and the call returns.
  Playback none(1, 0, 1);
  none.jitter.push(0, pcm_frame(frame_values(0, 4)));
  std::vector<float> out(64, 3.0f);
  // A frame of zero samples can never be played from, yet fill must still return with all 64
  // samples set to zero.
  none.fill(out);
  EXPECT_EQ(out, std::vector<float>(64, 0.0f));
}

} // namespace
} // namespace quorvel::client
