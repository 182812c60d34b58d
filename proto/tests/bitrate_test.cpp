/*
 * Checks that check_opus_bitrate accepts and refuses exactly what creating an Opus encoder does,
 * for mono and stereo. Very small and very large positive rates and the two named constants are
 * accepted. Zero and the other negative values tried are refused, with the same error
 * Encoder::create returns. A channel count of 3 is refused as BadChannels.
 */
#include "quorvel/proto/bitrate.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace quorvel::proto {
namespace {

TEST(OpusBitrate, TakesWhatAnEncoderTakes) {
  struct Case {
    int32_t bitrate;
    bool taken;
  };
  const Case cases[] = {
      {128000, true},
      {1, true},                                   // raised to Opus's least
      {std::numeric_limits<int32_t>::max(), true}, // lowered to its most
      {kOpusAutoBitrate, true},
      {kOpusMaxBitrate, true},
      {0, false},
      {-2, false},
      {-999, false},
      {-1001, false},
      {std::numeric_limits<int32_t>::min(), false},
  };
  for (const auto& c : cases) {
    for (uint8_t channels : {uint8_t{1}, uint8_t{2}}) {
      SCOPED_TRACE(::testing::Message() << c.bitrate << " with " << int{channels} << " channels");
      auto checked = check_opus_bitrate(c.bitrate, channels);
      ASSERT_EQ(checked.has_value(), c.taken);
      if (!c.taken) {
        // Comparing against an actual create call ties the check to the encoder instead of to a
        // copied rule.
        EXPECT_EQ(checked.error(), Encoder::create(CodecKind::Opus, c.bitrate, channels).error())
            << "the encoder's own error";
      }
    }
  }
  EXPECT_EQ(check_opus_bitrate(128000, 3).error().kind, CodecError::Kind::BadChannels);
}

} // namespace
} // namespace quorvel::proto
