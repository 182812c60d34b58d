#include "quorvel/client/mix_repeats.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace quorvel::client {
namespace {

using Mixes = std::vector<proto::SetMix>;
constexpr uint64_t kGap = MixRepeats::kGapUs;

// A change is sent twice more, kGap apart, counted from the first look at it;
// nothing before, between or after.
TEST(MixRepeats, SendsEachChangeTwiceMoreAGapApart) {
  MixRepeats repeats;
  const proto::SetMix mute{9, 0.0f, 0.5f};
  repeats.note(mute);
  const uint64_t t0 = 5'000'000;
  EXPECT_EQ(repeats.take_due(t0), Mixes{});
  EXPECT_EQ(repeats.take_due(t0 + kGap - 1), Mixes{});
  EXPECT_EQ(repeats.take_due(t0 + kGap), Mixes{mute});
  EXPECT_EQ(repeats.take_due(t0 + 2 * kGap - 1), Mixes{});
  EXPECT_EQ(repeats.take_due(t0 + 2 * kGap), Mixes{mute});
  EXPECT_TRUE(repeats.empty());
  EXPECT_EQ(repeats.take_due(t0 + 10 * kGap), Mixes{});
}

// A late look sends a due repeat once and keeps the gap to the next one.
TEST(MixRepeats, LateLookSendsOnceAndKeepsTheGap) {
  MixRepeats repeats;
  const proto::SetMix mix{3, 1.5f, 0.0f};
  repeats.note(mix);
  repeats.take_due(0);
  EXPECT_EQ(repeats.take_due(5 * kGap), Mixes{mix});
  EXPECT_EQ(repeats.take_due(6 * kGap - 1), Mixes{});
  EXPECT_EQ(repeats.take_due(6 * kGap), Mixes{mix});
  EXPECT_TRUE(repeats.empty());
}

// A newer change for a peer replaces the older one's repeats and starts its
// own: a slider drag is repeated with its last value only. Each peer has its
// own repeats, in the order of the changes.
TEST(MixRepeats, NewerChangeReplacesTheOlderOneForThatPeer) {
  MixRepeats repeats;
  repeats.note({9, 0.5f, 0.0f});
  repeats.take_due(0);
  repeats.note({4, 1.0f, -1.0f});
  repeats.note({9, 0.6f, 0.0f});
  repeats.note({9, 0.7f, 0.0f});
  EXPECT_EQ(repeats.take_due(kGap / 2), Mixes{}) << "both changes scheduled from here";
  const Mixes both{{4, 1.0f, -1.0f}, {9, 0.7f, 0.0f}};
  EXPECT_EQ(repeats.take_due(kGap), Mixes{}) << "the replaced change's repeat is gone";
  EXPECT_EQ(repeats.take_due(kGap / 2 + kGap), both);
  EXPECT_EQ(repeats.take_due(kGap / 2 + 2 * kGap), both);
  EXPECT_TRUE(repeats.empty());
}

} // namespace
} // namespace quorvel::client
