/*
 * Table-driven tests of two bitrate helpers. mix_bitrate keeps a mono bitrate as given and scales
 * a stereo one by one and a half, but leaves Opus's special values alone. check_bitrate accepts
 * what Opus takes and otherwise returns an error whose text begins with the listed message.
 */
#include "quorvel/server/server_config.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace quorvel::server {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(MixBitrate, StereoGetsOneAndAHalfTimesSaveOpusSpecialValues) {
  struct Case {
    int32_t bitrate;
    int32_t mono;
    int32_t stereo;
  };
  // Worked cases: 3 × 1.5 = 4.5 is expected as 4, -2 becomes -3, and 1.5e9 × 1.5 = 2.25e9
  // saturates at kMax instead of wrapping negative.
  const Case cases[] = {
      {128000, 128000, 192000},
      {1, 1, 1},
      {3, 3, 4},
      {-1000, -1000, -1000}, // automatic
      {-1, -1, -1},          // maximum
      {-2, -2, -3},
      {0, 0, 0},
      {kMax, kMax, kMax},
      {kMin, kMin, kMin},
      {1'500'000'000, 1'500'000'000, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitrate);
    EXPECT_EQ(mix_bitrate(c.bitrate, 1), c.mono);
    EXPECT_EQ(mix_bitrate(c.bitrate, 2), c.stereo);
  }
}

TEST(CheckBitrate, AcceptsWhatOpusTakesForMonoAndStereoMixes) {
  struct Case {
    int32_t bitrate;
    const char* error; // nullptr when accepted
  };
  const Case cases[] = {
      {128000, nullptr},
      {1, nullptr}, // Opus raises tiny bitrates to its least
      {kMax, nullptr},
      {-1000, nullptr},
      {-1, nullptr},
      {0,
       "Opus refuses a bitrate of 0 for mono mixes (use bits per second above 0, -1000 for "
       "automatic or -1 for the most)"},
      {-2, "Opus refuses a bitrate of -2 for mono mixes"},
      {-999, "Opus refuses a bitrate of -999 for mono mixes"},
      {-1001, "Opus refuses a bitrate of -1001 for mono mixes"},
      {kMin, "Opus refuses a bitrate of -2147483648 for mono mixes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitrate);
    auto ok = check_bitrate(c.bitrate);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok.has_value()) << ok.error();
    } else {
      ASSERT_FALSE(ok.has_value());
      // A find result of 0 only checks that the error begins with the expected text, so any detail
      // after it may differ.
      EXPECT_EQ(ok.error().find(c.error), 0u) << ok.error();
    }
  }
}

} // namespace
} // namespace quorvel::server
