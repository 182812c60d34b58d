#include "quorvel/app/frame_settler.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace quorvel::app {
namespace {

// Draws frames while the settler wants them, the n-th frame drawing
// fingerprints[n] (the last one repeated); the number of frames drawn.
int run(FrameSettler& settler, const std::vector<uint64_t>& fingerprints) {
  int frames = 0;
  while (settler.wants_frame() && frames < 1000) {
    size_t i = std::min(static_cast<size_t>(frames), fingerprints.size() - 1);
    settler.drawn(fingerprints[i]);
    ++frames;
  }
  return frames;
}

TEST(FrameSettler, DrawsUntilTwoFramesAgreeAfterTheMinimum) {
  struct Case {
    const char* what;
    std::vector<uint64_t> fingerprints;
    int frames;
  };
  const std::vector<uint64_t> never(100, 0);
  std::vector<uint64_t> changing;
  for (uint64_t i = 0; i < 100; ++i) {
    changing.push_back(i);
  }
  const Case cases[] = {
      {"nothing changes", {1}, FrameSettler::kMinFrames},
      {"a popup shown a frame late", {1, 2, 3}, 4},
      {"equal frames before the minimum do not end it", {1, 1, 2}, 4},
      {"settles late", {1, 2, 3, 4, 5, 6}, 7},
      {"an animation is cut off", changing, FrameSettler::kMaxFrames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameSettler settler;
    settler.drawn(99); // the window's first frames, settled
    while (settler.wants_frame()) {
      settler.drawn(99);
    }
    settler.unsettle();
    EXPECT_EQ(run(settler, c.fingerprints), c.frames);
  }
}

TEST(FrameSettler, StartsUnsettledAndRestartsOnEveryChange) {
  FrameSettler settler;
  EXPECT_TRUE(settler.wants_frame());
  EXPECT_EQ(run(settler, {7}), FrameSettler::kMinFrames);

  // Frames drawn for other reasons (a timed refresh) do not start a run.
  settler.drawn(8);
  settler.drawn(9);
  EXPECT_FALSE(settler.wants_frame());

  // A change in the middle of a run counts its minimum again.
  settler.unsettle();
  settler.drawn(1);
  settler.drawn(2);
  settler.unsettle();
  EXPECT_EQ(run(settler, {2}), FrameSettler::kMinFrames);
}

} // namespace
} // namespace quorvel::app
