/*
 * Checks that frame_period_us converts a frame's sample count into whole microseconds.
 */
#include "quorvel/proto/frame_period.hpp"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

TEST(FramePeriod, InWholeMicroseconds) {
  struct Case {
    uint16_t frame_samples;
    uint64_t period_us;
  };
  // The cases fit 48 samples per millisecond with the fraction dropped: 100 samples is 2083.3 us,
  // so 2083 is expected.
  const Case cases[] = {{120, 2500}, {240, 5000}, {480, 10000}, {100, 2083}, {1, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(frame_period_us(c.frame_samples), c.period_us) << c.frame_samples;
  }
}

} // namespace
} // namespace quorvel::proto
