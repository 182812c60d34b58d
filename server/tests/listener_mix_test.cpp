/*
 * Checks mix_for_listener against proto::MixSettings::mix. A seeded random test compares both
 * outputs byte for byte across many shapes of settings and sources. A second test counts
 * allocations while twenty sources are mixed for three kinds of listener.
 */
#include "quorvel/server/listener_mix.hpp"
#include "quorvel/testing/allocation_counter.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace quorvel::server {
namespace {

// The fast mix must give the very bits of the reference mix of the protocol
// library, for any sources, settings and lengths.
TEST(ListenerMix, MatchesTheReferenceMixBitForBit) {
  // A fixed seed, printed in the trace, makes any failing round reproducible.
  const uint32_t seed = 4711;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  auto uniform = [&](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(random);
  };
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    proto::MixSettings settings;
    const auto listener = static_cast<uint16_t>(pick(1, 6));
    const int settings_count = pick(0, 8);
    for (int i = 0; i < settings_count; ++i) {
      // Gains and pans mix exact edge values with random ones, so both special and general cases
      // come up.
      const float gains[] = {0.0f, 1.0f, uniform(0.0f, 4.0f)};
      const float pans[] = {0.0f, -1.0f, 1.0f, uniform(-1.0f, 1.0f)};
      settings.set(static_cast<uint16_t>(pick(1, 6)),
                   static_cast<uint16_t>(pick(1, 6)),
                   gains[pick(0, 2)],
                   pans[pick(0, 3)]);
    }
    // One round in five uses an odd output length from 0 to 13; the rest use 240.
    const size_t out_size = pick(0, 4) == 0 ? static_cast<size_t>(pick(0, 13)) : 240;
    std::vector<std::vector<float>> frames(static_cast<size_t>(pick(0, 8)));
    std::vector<proto::MixSource> sources;
    for (auto& f : frames) {
      // Source frames are sometimes shorter or longer than the output, so both length mismatches
      // are exercised.
      f.resize(pick(0, 3) == 0 ? static_cast<size_t>(pick(0, 250)) : 240);
      for (float& x : f) {
        x = uniform(-1.2f, 1.2f);
      }
      sources.push_back({static_cast<uint16_t>(pick(1, 6)), f});
    }

    // The two outputs start with different fill values, so any sample one function leaves
    // unwritten shows up as a mismatch.
    std::vector<float> expected(out_size, 9.0f);
    std::vector<float> got(out_size, -9.0f);
    settings.mix(listener, sources, expected);
    mix_for_listener(settings, listener, sources, got);
    // memcmp compares bits, so even a sign-of-zero difference fails; a zero length skips the call.
    ASSERT_TRUE(out_size == 0 ||
                std::memcmp(expected.data(), got.data(), out_size * sizeof(float)) == 0);
  }
}

// The tick's inner loop: more sources than one pass adds, short ones among
// them, listeners with and without settings.
TEST(ListenerMix, AllocatesNothing) {
  proto::MixSettings settings;
  for (uint16_t source = 1; source <= 20; ++source) {
    // Pans step from -0.45 for source 1 to 0.5 for source 20.
    settings.set(1, source, 0.5f, 0.05f * source - 0.5f);
  }
  std::vector<std::vector<float>> frames;
  for (uint16_t id = 1; id <= 20; ++id) {
    // Ids 7 and 14 get 100-sample frames, shorter than the 240-sample output.
    frames.emplace_back(id % 7 == 0 ? 100 : 240, 0.01f * id);
  }
  std::vector<proto::MixSource> sources;
  for (uint16_t id = 1; id <= 20; ++id) {
    sources.push_back({id, frames[id - 1]});
  }
  std::vector<float> out(240);

  // Listener 1 has settings for every source, 2 has none, and 21 is not among the sources.
  for (const uint16_t listener : {uint16_t{1}, uint16_t{2}, uint16_t{21}}) {
    SCOPED_TRACE(testing::Message() << "listener " << listener);
    test::AllocationCounter count;
    mix_for_listener(settings, listener, sources, out);
    EXPECT_EQ(count.stop(), 0u);
    // A nonzero first sample shows the mix really wrote the output.
    EXPECT_NE(out[0], 0.0f);
  }
}

} // namespace
} // namespace quorvel::server
