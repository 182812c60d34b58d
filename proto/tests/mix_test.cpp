/*
 * Exercises MixSettings, which stores a gain and pan for each listener/source pair and mixes
 * interleaved stereo frames from several sources into one output with a soft-clipped sum, together
 * with the free functions soft_clip, mono_to_stereo, stereo_to_mono and clamp_bpm. The helpers
 * build interleaved frames and run a mix into a buffer prefilled with 9.0, so any sample the mix
 * leaves unwritten stands out. Most tests are tables of cases tagged with SCOPED_TRACE, so a
 * failure names its inputs. The allocation test starts its counter only after setup, so only the
 * mix calls are counted.
 */
#include "quorvel/proto/mix.hpp"
#include "quorvel/testing/allocation_counter.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace quorvel::proto {
namespace {

// Non-finite inputs for checking how set, soft_clip and mix treat infinities and NaN.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Holds a source's interleaved samples; mix_of builds a MixSource from each one before mixing.
struct Source {
  uint16_t id;
  std::vector<float> samples;
};

// Mixes into an output prefilled with garbage, so untouched samples show.
std::vector<float> mix_of(const MixSettings& settings,
                          uint16_t listener,
                          const std::vector<Source>& sources,
                          size_t out_len) {
  std::vector<MixSource> views;
  for (const auto& s : sources) {
    views.push_back({s.id, s.samples});
  }
  std::vector<float> out(out_len, 9.0f);
  settings.mix(listener, views, out);
  return out;
}

// Builds `pairs` interleaved left/right pairs, e.g. frame(2, 0.1, 0.2) gives {0.1, 0.2, 0.1, 0.2}.
std::vector<float> frame(size_t pairs, float left, float right) {
  std::vector<float> f;
  for (size_t i = 0; i < pairs; ++i) {
    f.push_back(left);
    f.push_back(right);
  }
  return f;
}

// Setting pair (1, 2) must not affect the reverse pair or other pairs, and must not create a row
// for listener 2.
TEST(MixSettings, UnsetPairsGiveDefaults) {
  MixSettings settings;
  settings.set(1, 2, 0.5f, 0.5f);
  const std::pair<uint16_t, uint16_t> unset[] = {{0, 0}, {2, 1}, {1, 3}, {65535, 2}};
  for (auto [listener, source] : unset) {
    EXPECT_EQ(settings.get(listener, source), std::pair(1.0f, 0.0f)) << listener << "/" << source;
  }
  EXPECT_FALSE(settings.has_row(2));
}

TEST(MixSettings, SetStoresSanitisedPair) {
  struct Case {
    float gain, pan;
    std::pair<float, float> stored;
  };
  // Both inputs non-finite give the defaults 1 and 0; finite values are clamped on their own, gain
  // to [0, 4] and pan to [-1, 1], e.g. 7 and -3 become 4 and -1.
  const Case cases[] = {
      {kNan, kInf, {1.0f, 0.0f}},
      {-kInf, kNan, {1.0f, 0.0f}},
      {kInf, -kInf, {1.0f, 0.0f}},
      {7.0f, -3.0f, {4.0f, -1.0f}},
      {-0.5f, 0.25f, {0.0f, 0.25f}},
      {4.0f, 1.0f, {4.0f, 1.0f}},
      {0.0f, -1.0f, {0.0f, -1.0f}},
      {0.3f, 1.5f, {0.3f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << ", pan " << c.pan);
    MixSettings settings;
    // Starting from a non-default pair means a case that stores the defaults proves the old pair
    // was overwritten, not merely absent.
    settings.set(1, 2, 2.0f, 0.5f);
    settings.set(1, 2, c.gain, c.pan); // replaces the earlier pair
    EXPECT_EQ(settings.get(1, 2), c.stored);
  }
}

TEST(MixSettings, RemoveForgetsPlayerAsListenerAndSource) {
  MixSettings settings;
  for (uint16_t listener : {1, 2, 3}) {
    for (uint16_t source : {1, 2, 3}) {
      if (listener != source) {
        settings.set(listener, source, 0.5f, -0.5f);
      }
    }
  }
  // Removing player 3 drops its listener row and its entries in the rows of 1 and 2, while pairs
  // between 1 and 2 survive.
  settings.remove(3);
  EXPECT_FALSE(settings.has_row(3));
  EXPECT_FALSE(settings.has_entry(1, 3));
  EXPECT_FALSE(settings.has_entry(2, 3));
  EXPECT_EQ(settings.get(3, 1), std::pair(1.0f, 0.0f));
  EXPECT_EQ(settings.get(1, 3), std::pair(1.0f, 0.0f));
  EXPECT_EQ(settings.get(1, 2), std::pair(0.5f, -0.5f));
  EXPECT_EQ(settings.get(2, 1), std::pair(0.5f, -0.5f));
}

TEST(MixSettings, GainAndLinearPanPerChannel) {
  struct Case {
    float gain, pan;
    float left_factor, right_factor;
  };
  // Linear pan: a positive pan p scales left by 1 - p, a negative pan scales right by 1 + p, then
  // gain scales both; gain 4 with pan 0.25 gives left 4 x 0.75 = 3 and right 4.
  const Case cases[] = {
      {1.0f, 0.0f, 1.0f, 1.0f},
      {1.0f, 0.5f, 0.5f, 1.0f},
      {1.0f, -1.0f, 1.0f, 0.0f},
      {1.0f, 1.0f, 0.0f, 1.0f},
      {1.5f, 0.0f, 1.5f, 1.5f},
      {1.5f, -0.5f, 1.5f, 0.75f},
      {4.0f, 0.25f, 3.0f, 4.0f},
  };
  // Different left and right samples show a swapped channel.
  const float left = 0.1f, right = 0.15f;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << ", pan " << c.pan);
    MixSettings settings;
    settings.set(1, 2, c.gain, c.pan);
    const auto out = mix_of(settings, 1, {{2, frame(3, left, right)}}, 6);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(out[2 * i], left * c.left_factor);
      EXPECT_FLOAT_EQ(out[2 * i + 1], right * c.right_factor);
    }
  }
}

TEST(MixSettings, ListenerNeverHearsItself) {
  MixSettings settings;
  // With default settings, sources 2 and 3 sum to 0.1 + 0.2 = 0.3, and listener 1's own 0.5 frame
  // is excluded.
  const auto mixed =
      mix_of(settings,
             1,
             {{2, frame(2, 0.1f, 0.1f)}, {1, frame(2, 0.5f, 0.5f)}, {3, frame(2, 0.2f, 0.2f)}},
             4);
  for (float x : mixed) {
    EXPECT_FLOAT_EQ(x, 0.3f);
  }
  // Hearing only itself gives zeros, not the 9.0 prefill, so the output is cleared before sources
  // are added.
  const auto alone = mix_of(settings, 1, {{1, frame(2, 0.5f, 0.5f)}}, 4);
  EXPECT_EQ(alone, std::vector<float>(4, 0.0f));
}

TEST(MixSettings, MutedSourceIsSkipped) {
  MixSettings settings;
  settings.set(1, 2, 0.0f, 0.3f);
  // Were the muted frame multiplied in, 0 x inf would turn the mix into NaN.
  const auto out =
      mix_of(settings, 1, {{2, frame(2, kInf, kNan)}, {3, frame(2, 0.25f, -0.25f)}}, 4);
  // Source 3 has default gain and pan, so it passes through unchanged once the muted source is
  // left out.
  EXPECT_EQ(out, frame(2, 0.25f, -0.25f));
}

TEST(MixSettings, MixesOnlyWholePairsOfEachSource) {
  MixSettings settings;
  // Output of 3 pairs and an odd sample; one source longer, one shorter.
  const auto out =
      mix_of(settings, 1, {{2, std::vector<float>(8, 0.1f)}, {3, {0.2f, 0.2f, 0.2f}}}, 7);
  // Source 2 has 4 pairs but only 3 fit; source 3 has one whole pair plus a leftover sample, so it
  // adds 0.2 to pair 0 only; the seventh, unpaired output sample becomes 0.
  const std::vector<float> expected{0.3f, 0.3f, 0.1f, 0.1f, 0.1f, 0.1f, 0.0f};
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
  }
}

TEST(MixSettings, LoudSumIsSoftClipped) {
  MixSettings settings;
  // Two sources of 0.6 sum to 1.2; the 0.5 above the 0.7 knee is divided by the 0.3 headroom,
  // passed through tanh, scaled back by 0.3 and added to 0.7. A sum of 0.35 + 0.35 sits exactly at
  // the knee, and 200 saturates to 1.
  const double clipped = 0.7 + 0.3 * std::tanh(5.0 / 3.0);
  EXPECT_NEAR(clipped, 0.9793, 1e-4);
  struct Case {
    float sample;
    double expected;
  };
  const Case cases[] = {{0.6f, clipped}, {-0.6f, -clipped}, {0.35f, 0.7}, {100.0f, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const auto out =
        mix_of(settings, 1, {{2, frame(1, c.sample, 0.0f)}, {3, frame(1, c.sample, 0.0f)}}, 2);
    EXPECT_NEAR(out[0], c.expected, 1e-6);
    EXPECT_EQ(out[1], 0.0f);
  }
}

TEST(SoftClip, CurveIsContinuousAndBounded) {
  struct Case {
    float x;
    double expected;
  };
  // Linear up to 0.7, rising toward 1 above it, odd-symmetric, and infinities map to plus or minus
  // 1.
  const Case cases[] = {
      {0.0f, 0.0},
      {0.5f, 0.5},
      {0.7f, 0.7f},
      {-0.7f, -0.7f},
      {0.7001f, 0.7001},
      {1.2f, 0.7 + 0.3 * std::tanh(5.0 / 3.0)},
      {-1.2f, -(0.7 + 0.3 * std::tanh(5.0 / 3.0))},
      {1e30f, 1.0},
      {kInf, 1.0},
      {-kInf, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(soft_clip(c.x), c.expected, 1e-6);
  }
  // Sweeps 0 to 20 in steps of 0.001, checking that the curve never decreases, stays at or below
  // 1, and is exactly odd.
  float previous = 0.0f;
  for (float x = 0.0f; x < 20.0f; x += 0.001f) {
    const float y = soft_clip(x);
    ASSERT_GE(y, previous) << x;
    ASSERT_LE(y, 1.0f) << x;
    ASSERT_EQ(soft_clip(-x), -y) << x;
    previous = y;
  }
}

TEST(MixSettings, MixMakesNoAllocation) {
  MixSettings settings;
  // Covers every pair, including self pairs, with pans from -0.3 for source 1 to 0.4 for source 8.
  for (uint16_t listener = 1; listener <= 8; ++listener) {
    for (uint16_t source = 1; source <= 8; ++source) {
      settings.set(listener, source, 0.8f, 0.1f * source - 0.4f);
    }
  }
  // 480 pairs per frame match the 960-sample output exactly.
  std::vector<std::vector<float>> frames(8, frame(480, 0.1f, -0.1f));
  std::vector<MixSource> sources;
  for (uint16_t id = 1; id <= 8; ++id) {
    sources.push_back({id, frames[id - 1]});
  }
  std::vector<float> out(960);

  test::AllocationCounter count;
  // Listener 9 has no row, so the default-settings path is counted too.
  for (uint16_t listener = 1; listener <= 9; ++listener) {
    settings.mix(listener, sources, out);
  }
  EXPECT_EQ(count.stop(), 0u);
}

TEST(MonoStereo, ConvertsOverTheShorterLength) {
  struct Case {
    const char* name;
    std::vector<float> mono;
    size_t stereo_len;
    std::vector<float> expected;
  };
  // Each mono sample fills one whole stereo pair until either side runs out; with a 3-sample
  // output, the third sample keeps 9.0 even though mono input remains.
  const Case to_stereo[] = {
      {"exact", {0.1f, 0.2f}, 4, {0.1f, 0.1f, 0.2f, 0.2f}},
      {"longer output", {0.1f, 0.2f}, 5, {0.1f, 0.1f, 0.2f, 0.2f, 9.0f}},
      {"shorter output", {0.1f, 0.2f}, 3, {0.1f, 0.1f, 9.0f}},
  };
  for (const auto& c : to_stereo) {
    SCOPED_TRACE(c.name);
    std::vector<float> stereo(c.stereo_len, 9.0f);
    mono_to_stereo(c.mono, stereo);
    EXPECT_EQ(stereo, c.expected);
  }

  struct DownCase {
    const char* name;
    std::vector<float> stereo;
    size_t mono_len;
    std::vector<float> expected;
  };
  // Each stereo pair is averaged, e.g. (0.2 + 0.4) / 2 = 0.3; a trailing unpaired input sample is
  // ignored, so the second output keeps 9.0.
  const DownCase to_mono[] = {
      {"exact", {0.2f, 0.4f}, 1, {0.3f}},
      {"odd input sample ignored", {0.2f, 0.4f, 0.6f}, 2, {0.3f, 9.0f}},
      {"shorter output", {0.2f, 0.4f, -1.0f, 0.0f}, 1, {0.3f}},
      {"opposite channels cancel", {0.5f, -0.5f}, 1, {0.0f}},
  };
  for (const auto& c : to_mono) {
    SCOPED_TRACE(c.name);
    std::vector<float> mono(c.mono_len, 9.0f);
    stereo_to_mono(c.stereo, mono);
    ASSERT_EQ(mono.size(), c.expected.size());
    for (size_t i = 0; i < mono.size(); ++i) {
      EXPECT_FLOAT_EQ(mono[i], c.expected[i]);
    }
  }
}

TEST(ClampBpm, KeepsTempoInRange) {
  // Non-finite tempos become 120; finite ones are clamped to [20, 999].
  const std::pair<double, double> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 120.0},
      {std::numeric_limits<double>::infinity(), 120.0},
      {-std::numeric_limits<double>::infinity(), 120.0},
      {5.0, 20.0},
      {-50.0, 20.0},
      {20.0, 20.0},
      {133.5, 133.5},
      {999.0, 999.0},
      {1000.0, 999.0},
      {std::numeric_limits<double>::max(), 999.0},
  };
  for (auto [bpm, expected] : cases) {
    EXPECT_EQ(clamp_bpm(bpm), expected) << bpm;
  }
}

} // namespace
} // namespace quorvel::proto
