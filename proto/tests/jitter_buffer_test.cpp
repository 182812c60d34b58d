#include "quorvel/proto/jitter_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace quorvel::proto {
namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;

// A frame whose payload names its sequence number and a variant tag.
EncodedFrame frame(uint32_t seq, uint8_t tag = 0) {
  return EncodedFrame{CodecKind::Opus,
                      {static_cast<uint8_t>(seq),
                       static_cast<uint8_t>(seq >> 8),
                       static_cast<uint8_t>(seq >> 16),
                       static_cast<uint8_t>(seq >> 24),
                       tag}};
}

uint32_t seq_of(const EncodedFrame& f) {
  EXPECT_GE(f.payload.size(), 4u);
  if (f.payload.size() < 4) {
    return 0;
  }
  return static_cast<uint32_t>(f.payload[0]) | static_cast<uint32_t>(f.payload[1]) << 8 |
         static_cast<uint32_t>(f.payload[2]) << 16 | static_cast<uint32_t>(f.payload[3]) << 24;
}

// Pushes the sequence numbers in order without popping.
void push_all(JitterBuffer& buffer, std::initializer_list<uint32_t> seqs) {
  for (const uint32_t seq : seqs) {
    buffer.push(seq, frame(seq));
  }
}

TEST(JitterBuffer, StartsEmptyWithSanitisedTargets) {
  const struct {
    unsigned target, max;
    unsigned want_target, want_min, want_max;
  } cases[] = {
      {0, 5, 1, 1, 5},
      {8, 4, 8, 8, 8},
      {3, 16, 3, 3, 16},
      {0, 0, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "new(" << c.target << ", " << c.max << ")");
    JitterBuffer buffer(c.target, c.max);
    EXPECT_EQ(buffer.target(), c.want_target);
    EXPECT_EQ(buffer.min_target(), c.want_min);
    EXPECT_EQ(buffer.max_target(), c.want_max);
    EXPECT_EQ(buffer.headroom(), 2u);
    EXPECT_FALSE(buffer.next_seq().has_value());
    EXPECT_FALSE(buffer.highest_seq().has_value());
    EXPECT_FALSE(buffer.primed());
    EXPECT_EQ(buffer.pop().kind, PopResult::NotReady);
    EXPECT_EQ(buffer.buffered(), 0u);
    EXPECT_EQ(buffer.lost(), 0u);
  }
}

TEST(JitterBuffer, UnwrapsSequenceNumbers) {
  const struct {
    const char* name;
    std::vector<uint32_t> before;
    uint32_t seq;
    uint64_t key;
    uint64_t highest;
  } cases[] = {
      {"first push sits one wrap up", {}, 7, kWrap + 7, kWrap + 7},
      {"just below the first", {7}, 5, kWrap + 5, kWrap + 7},
      {"forward across the wrap", {0xffffffff}, 0, 2 * kWrap, 2 * kWrap},
      {"behind, before the wrap",
       {0xffffffff},
       4294967290u,
       kWrap + 4294967290u,
       kWrap + 0xffffffff},
      {"back across the wrap", {0xffffffff, 2}, 0xfffffffe, kWrap + 0xfffffffe, 2 * kWrap + 2},
      {"ahead within the window", {0}, 10, kWrap + 10, kWrap + 10},
      {"behind within the window", {20}, 10, kWrap + 10, kWrap + 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(8, 8);
    for (const uint32_t seq : c.before) {
      buffer.push(seq, frame(seq));
    }
    buffer.push(c.seq, frame(c.seq));
    const auto keys = buffer.keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), c.key), keys.end());
    EXPECT_EQ(buffer.highest_seq(), c.highest);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

TEST(JitterBuffer, EarlierFrameBecomesNextWhileFilling) {
  JitterBuffer buffer(3, 16);
  push_all(buffer, {7});
  EXPECT_EQ(buffer.next_seq(), kWrap + 7);
  push_all(buffer, {5});
  EXPECT_EQ(buffer.next_seq(), kWrap + 5);
  EXPECT_EQ(buffer.keys(), (std::vector<uint64_t>{kWrap + 5, kWrap + 7}));
}

TEST(JitterBuffer, PlaysOnceTargetDistinctFramesAreHeld) {
  JitterBuffer buffer(3, 16);
  push_all(buffer, {11});
  EXPECT_EQ(buffer.pop().kind, PopResult::NotReady);
  push_all(buffer, {11}); // a duplicate adds no depth
  EXPECT_EQ(buffer.pop().kind, PopResult::NotReady);
  push_all(buffer, {10});
  EXPECT_EQ(buffer.pop().kind, PopResult::NotReady);
  EXPECT_FALSE(buffer.primed());
  push_all(buffer, {12});

  for (const uint32_t want : {10u, 11u, 12u}) {
    auto result = buffer.pop();
    ASSERT_EQ(result.kind, PopResult::Frame);
    EXPECT_EQ(seq_of(result.frame), want);
  }
  EXPECT_TRUE(buffer.primed());
  EXPECT_EQ(buffer.played(), 3u);
  EXPECT_EQ(buffer.lost(), 0u);
}

TEST(JitterBuffer, DropsLateFrameAndCopiesOfPlayedOnesWhilePlaying) {
  JitterBuffer buffer(1, 16);
  push_all(buffer, {20, 21});
  ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
  ASSERT_EQ(buffer.next_seq(), kWrap + 21);

  push_all(buffer, {20}); // a copy of the frame just played: nothing came late
  EXPECT_EQ(buffer.late(), 0u);
  push_all(buffer, {19}); // its period passed before playing started
  EXPECT_EQ(buffer.late(), 1u);
  EXPECT_EQ(buffer.keys(), (std::vector<uint64_t>{kWrap + 21}));
  EXPECT_EQ(seq_of(buffer.pop().frame), 21u);
  EXPECT_EQ(buffer.target(), 1u); // no period was concealed for want of it
}

TEST(JitterBuffer, DuplicateReplacesTheStoredFrame) {
  JitterBuffer buffer(1, 16);
  buffer.push(5, frame(5, 1));
  buffer.push(5, frame(5, 2));
  EXPECT_EQ(buffer.buffered(), 1u);
  const auto result = buffer.pop();
  ASSERT_EQ(result.kind, PopResult::Frame);
  EXPECT_EQ(result.frame, frame(5, 2));
  EXPECT_EQ(buffer.pop().kind, PopResult::Missing);
}

TEST(JitterBuffer, DepthLimitDropsTheOldest) {
  // Filling: next_seq follows the new oldest.
  JitterBuffer filling(3, 16);
  push_all(filling, {0, 1, 2, 3, 4});
  EXPECT_EQ(filling.buffered(), 5u);
  push_all(filling, {5});
  EXPECT_EQ(filling.keys(),
            (std::vector<uint64_t>{kWrap + 1, kWrap + 2, kWrap + 3, kWrap + 4, kWrap + 5}));
  EXPECT_EQ(filling.next_seq(), kWrap + 1);

  // Playing: the wanted frame is pushed out, so playing resumes after it.
  JitterBuffer playing(3, 16);
  push_all(playing, {0, 1, 2});
  ASSERT_EQ(seq_of(playing.pop().frame), 0u);
  push_all(playing, {3, 4, 5, 6, 7});
  EXPECT_EQ(playing.buffered(), 5u);
  EXPECT_EQ(playing.next_seq(), kWrap + 3);
  EXPECT_EQ(seq_of(playing.pop().frame), 3u);
  EXPECT_EQ(playing.lost(), 0u);
  EXPECT_EQ(playing.late(), 0u);
}

TEST(JitterBuffer, GapWhilePlayingIsMissingAndKeepsPlaying) {
  JitterBuffer buffer(1, 16);
  push_all(buffer, {0, 1, 3});
  std::vector<PopResult::Kind> kinds;
  for (int i = 0; i < 4; ++i) {
    kinds.push_back(buffer.pop().kind);
    EXPECT_TRUE(buffer.primed());
  }
  EXPECT_EQ(kinds,
            (std::vector<PopResult::Kind>{
                PopResult::Frame, PopResult::Frame, PopResult::Missing, PopResult::Frame}));
  EXPECT_EQ(buffer.played(), 3u);
  EXPECT_EQ(buffer.lost(), 1u);
  // A frame that never comes is no sign of a shallow buffer.
  EXPECT_EQ(buffer.good_streak(), 4u);
  EXPECT_EQ(buffer.target(), 1u);
}

// Running empty while playing is one lateness event; the periods of silence
// until the buffer holds its (new) target again are counted as lost.
TEST(JitterBuffer, RunningEmptyGrowsTheTargetAndCountsTheSilence) {
  JitterBuffer buffer(2, 16);
  push_all(buffer, {0, 1});
  ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
  ASSERT_EQ(buffer.pop().kind, PopResult::Frame);

  EXPECT_EQ(buffer.pop().kind, PopResult::Missing);
  EXPECT_FALSE(buffer.primed());
  EXPECT_EQ(buffer.lost(), 1u);
  EXPECT_EQ(buffer.target(), 3u);
  EXPECT_EQ(buffer.next_seq(), kWrap + 3); // past the missing period
  EXPECT_EQ(buffer.pop().kind, PopResult::NotReady);
  EXPECT_EQ(buffer.lost(), 2u);

  for (const uint32_t seq : {3u, 4u}) {
    push_all(buffer, {seq});
    EXPECT_EQ(buffer.pop().kind, PopResult::NotReady);
  }
  EXPECT_EQ(buffer.lost(), 4u);
  push_all(buffer, {5});
  const auto result = buffer.pop();
  ASSERT_EQ(result.kind, PopResult::Frame);
  EXPECT_EQ(seq_of(result.frame), 3u);
  EXPECT_EQ(buffer.lost(), 4u);
  EXPECT_EQ(buffer.played(), 3u);
  EXPECT_EQ(buffer.target(), 3u);
}

TEST(JitterBuffer, FrameOfAPassedPeriodIsLateAfterRunningEmpty) {
  const struct {
    const char* name;
    uint32_t seq;
    uint64_t late;
  } cases[] = {
      {"a copy of a played frame", 11, 0},
      {"the frame of the concealed period", 12, 1},
      {"a frame older than anything played", 9, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(1, 16);
    push_all(buffer, {10, 11});
    ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
    ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
    ASSERT_EQ(buffer.pop().kind, PopResult::Missing); // period 12
    ASSERT_FALSE(buffer.primed());
    ASSERT_EQ(buffer.target(), 2u);

    buffer.push(c.seq, frame(c.seq));
    EXPECT_EQ(buffer.late(), c.late);
    EXPECT_EQ(buffer.buffered(), 0u);
    EXPECT_EQ(buffer.next_seq(), kWrap + 13);
    // Running empty counted this lateness already.
    EXPECT_EQ(buffer.target(), 2u);

    push_all(buffer, {13, 14});
    const auto result = buffer.pop();
    ASSERT_EQ(result.kind, PopResult::Frame);
    EXPECT_EQ(seq_of(result.frame), 13u);
  }
}

// Delivers one stream period by period: each period first hands the buffer
// the frames due in it, then pops once. Started with `depth` frames held at
// every pop.
class Line {
 public:
  Line(JitterBuffer& buffer, unsigned depth)
      : buffer_(buffer) {
    for (unsigned i = 1; i < depth; ++i) {
      send();
    }
    steady(1);
    EXPECT_TRUE(buffer_.primed());
  }

  // Sends the next frame, arriving `delay` periods from now, or never.
  void send(std::optional<int> delay = 0) {
    const uint32_t seq = next_++;
    if (delay) {
      const int due = period_ + *delay;
      const auto at = std::upper_bound(
          due_.begin(), due_.end(), due, [](int d, const Due& f) { return d < f.period; });
      due_.insert(at, Due{due, seq});
    }
  }
  PopResult period() {
    while (!due_.empty() && due_.front().period <= period_) {
      buffer_.push(due_.front().seq, frame(due_.front().seq));
      due_.erase(due_.begin());
    }
    ++period_;
    held_before_pop_ = buffer_.buffered();
    auto result = buffer_.pop();
    if (result.kind == PopResult::Frame) {
      played_.push_back(seq_of(result.frame));
    }
    return result;
  }
  // n periods, each sending one frame that arrives at once; every nth of them
  // is lost instead when lose_every is set.
  void steady(int n, int lose_every = 0) {
    for (int i = 0; i < n; ++i) {
      send(lose_every > 0 && i % lose_every == lose_every - 1 ? std::nullopt
                                                              : std::optional<int>(0));
      period();
    }
  }
  // A period whose frame arrives one period after it was concealed, at the
  // given depth.
  PopResult late(unsigned depth) {
    send(static_cast<int>(depth));
    return period();
  }
  // n periods whose frames arrive together, one period after the last of them
  // was concealed (n below the depth, so that the buffer does not run empty).
  void late_run(unsigned depth, int n) {
    for (int i = 0; i < n; ++i) {
      send(n - 1 + static_cast<int>(depth) - i);
      period();
    }
  }

  size_t held_before_pop() const { return held_before_pop_; }
  const std::vector<uint32_t>& played() const { return played_; }

 private:
  struct Due {
    int period;
    uint32_t seq;
  };
  JitterBuffer& buffer_;
  std::vector<Due> due_;
  uint32_t next_ = 0;
  int period_ = 0;
  size_t held_before_pop_ = 0;
  std::vector<uint32_t> played_;
};

TEST(JitterBuffer, LatenessGrowsTheTargetAndLossDoesNot) {
  constexpr unsigned kDepth = 5;
  const struct {
    const char* name;
    void (*script)(Line&);
    unsigned target;
    uint64_t late;
  } cases[] = {
      {"a frame lost in every tenth period", [](Line& l) { l.steady(2000, 10); }, 5, 0},
      {"one late frame",
       [](Line& l) {
         l.late(kDepth);
         l.steady(40);
       },
       6,
       1},
      {"a backlog of four released at once",
       [](Line& l) {
         l.late_run(kDepth, 4);
         l.steady(40);
       },
       6,
       4},
      {"late frames in two periods",
       [](Line& l) {
         l.late(kDepth);
         l.steady(20);
         l.late(kDepth + 1);
         l.steady(40);
       },
       7,
       2},
      {"the stream runs dry for eight periods",
       [](Line& l) {
         for (int i = 0; i < 8; ++i) {
           l.send(std::nullopt);
           l.period();
         }
         l.steady(40);
       },
       6,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(kDepth, 10);
    Line line(buffer, kDepth);
    c.script(line);
    EXPECT_EQ(buffer.target(), c.target);
    EXPECT_EQ(buffer.late(), c.late);
  }
}

TEST(JitterBuffer, QuietPopsShrinkTheTargetWhateverWasLost) {
  JitterBuffer buffer(3, 8);
  Line line(buffer, 3);
  line.late(3);
  line.steady(3);
  ASSERT_EQ(buffer.target(), 4u);
  const uint32_t quiet = buffer.good_streak();
  const uint64_t lost = buffer.lost();

  line.steady(static_cast<int>(1499 - quiet), 7);
  EXPECT_EQ(buffer.good_streak(), 1499u);
  EXPECT_EQ(buffer.target(), 4u);
  EXPECT_GT(buffer.lost(), lost + 200);
  line.steady(1);
  EXPECT_EQ(buffer.target(), 3u);
  EXPECT_EQ(buffer.good_streak(), 0u);

  // A late frame starts the count again; at the minimum it starts over all the same.
  line.steady(1000);
  // A frame lost just then may have held off the step forward (too few frames
  // held): the late frame is sent for the depth the buffer plays at.
  const auto depth = static_cast<unsigned>(line.held_before_pop());
  line.late(depth);
  line.steady(static_cast<int>(depth));
  EXPECT_EQ(buffer.target(), 4u);
  EXPECT_EQ(buffer.good_streak(), 1u);
  line.steady(1498);
  EXPECT_EQ(buffer.target(), 4u);
  line.steady(1);
  EXPECT_EQ(buffer.target(), 3u);
  line.steady(1500);
  EXPECT_EQ(buffer.target(), 3u);
  EXPECT_EQ(buffer.good_streak(), 0u);
}

// The playing point follows each step of the target a period per pop: back by
// a concealed pop that consumes nothing, forward by skipping the oldest frame.
TEST(JitterBuffer, DepthFollowsTheTargetWhilePlaying) {
  JitterBuffer buffer(3, 8);
  Line line(buffer, 3);
  line.steady(100);
  ASSERT_EQ(line.held_before_pop(), 3u);

  // Each late frame conceals its own period, raises the target, and the pop
  // after it conceals once more without consuming.
  for (unsigned depth : {3u, 4u}) {
    ASSERT_EQ(line.late(depth).kind, PopResult::Frame);
    for (unsigned i = 0; i + 2 < depth; ++i) {
      line.send();
      ASSERT_EQ(line.period().kind, PopResult::Frame);
    }
    line.send();
    ASSERT_EQ(line.period().kind, PopResult::Missing); // the late frame's period
    const auto wanted = buffer.next_seq();
    line.send();
    ASSERT_EQ(line.period().kind, PopResult::Missing); // the step back
    EXPECT_EQ(buffer.next_seq(), wanted);
    EXPECT_EQ(buffer.target(), depth + 1);
    line.steady(20);
    EXPECT_EQ(line.held_before_pop(), depth + 1);
  }
  EXPECT_EQ(buffer.lost(), 4u);
  // Stepping back conceals a period but loses no frame: only the two late ones
  // went unplayed.
  size_t unplayed = 0;
  for (size_t i = 1; i < line.played().size(); ++i) {
    unplayed += line.played()[i] - line.played()[i - 1] - 1;
  }
  EXPECT_EQ(unplayed, 2u);

  // Quiet: each step down skips one frame, and the depth follows.
  line.steady(1500);
  ASSERT_EQ(buffer.target(), 4u);
  EXPECT_EQ(line.held_before_pop(), 4u);
  const auto& seqs = line.played();
  size_t skips = 0;
  for (size_t i = seqs.size() - 1500; i < seqs.size(); ++i) {
    skips += seqs[i] - seqs[i - 1] - 1;
  }
  EXPECT_EQ(skips, 1u);
  EXPECT_EQ(buffer.lost(), 4u);
}

TEST(JitterBuffer, DeepEnoughBufferDoesNotStepBack) {
  JitterBuffer buffer(3, 8);
  Line line(buffer, 5); // the headroom full: arrivals ran ahead
  line.steady(10);
  ASSERT_EQ(line.held_before_pop(), 5u);
  line.late(5);
  line.steady(40);
  EXPECT_EQ(buffer.target(), 4u);
  EXPECT_EQ(buffer.lost(), 1u); // only the late frame's period
  EXPECT_EQ(line.held_before_pop(), 5u);
}

// The target steps down while the buffer is full to its headroom and the
// period to play has no frame: the depth limit holds all the same.
TEST(JitterBuffer, StepDownKeepsTheDepthLimit) {
  JitterBuffer buffer(3, 8);
  Line line(buffer, 5);
  line.late(5);
  line.steady(5);
  ASSERT_EQ(buffer.target(), 4u);
  line.send(); // one more on its way: the limit of 6 held
  line.steady(2);
  ASSERT_EQ(line.held_before_pop(), 6u);

  while (buffer.good_streak() < 1493) {
    line.steady(1);
  }
  // Two frames lost, each with the next one sent in its period, so that the
  // buffer stays full and the step down finds gaps at the head.
  for (int i = 0; i < 2; ++i) {
    line.send(std::nullopt);
    line.send();
    line.period();
  }
  for (int i = 0; i < 5; ++i) {
    line.steady(1);
    ASSERT_LE(buffer.buffered(), size_t{buffer.target()} + buffer.headroom());
  }
  EXPECT_EQ(buffer.target(), 3u);
}

TEST(JitterBuffer, PayloadComesOutByteExactOrIsDropped) {
  JitterBuffer buffer(1, 16);
  EncodedFrame full = frame(1);
  full.payload.resize(FramePayload::kCapacity);
  full.payload.data()[FramePayload::kCapacity - 1] = 0xab;
  buffer.push(1, full);
  const auto result = buffer.pop();
  ASSERT_EQ(result.kind, PopResult::Frame);
  EXPECT_EQ(result.frame, full);

  // Bytes the storage cannot hold would decode to a cut frame: dropped.
  const std::vector<uint8_t> oversized(FramePayload::kCapacity + 1, 0x11);
  buffer.push(2, EncodedFrame{CodecKind::Pcm16, oversized});
  EXPECT_EQ(buffer.buffered(), 0u);
  push_all(buffer, {3});
  EXPECT_EQ(buffer.pop().kind, PopResult::Missing); // period 2
  EXPECT_EQ(seq_of(buffer.pop().frame), 3u);
}

TEST(JitterBuffer, FarFrameIsNotTakenIntoTheStream) {
  const struct {
    const char* name;
    std::vector<uint32_t> before;
    uint32_t seq;
    uint64_t late;
  } cases[] = {
      {"half a wrap behind", {0x80000000}, 0, 1},
      {"half a wrap ahead", {0}, 0x80000000, 1}, // the tie goes below: behind
      {"just under half a wrap ahead", {0}, 0x7fffffff, 0},
      {"one past the window ahead", {0}, 16 + 2 + 1, 0},
      {"one past the window behind", {100}, 100 - 16 - 2 - 1, 1},
      {"ahead across the wrap", {0xffffff00}, 0x40000000, 0},
      {"behind across the wrap", {5}, 0xc0000000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(8, 16);
    for (const uint32_t seq : c.before) {
      buffer.push(seq, frame(seq));
    }
    const auto keys = buffer.keys();
    const auto highest = buffer.highest_seq();
    buffer.push(c.seq, frame(c.seq));
    EXPECT_EQ(buffer.keys(), keys);
    EXPECT_EQ(buffer.highest_seq(), highest);
    EXPECT_EQ(buffer.late(), c.late);
  }
}

// Plays a stream period by period (one push, one pop) and records what each
// pop gave, with the sequence number and tag of every frame played.
struct Player {
  struct Played {
    uint32_t seq;
    uint8_t tag;
  };
  JitterBuffer buffer;
  std::vector<PopResult::Kind> kinds;
  std::vector<Played> played;

  void period(std::optional<uint32_t> seq, uint8_t tag = 0) {
    if (seq) {
      buffer.push(*seq, frame(*seq, tag));
    }
    auto result = buffer.pop();
    kinds.push_back(result.kind);
    if (result.kind == PopResult::Frame) {
      played.push_back({seq_of(result.frame), result.frame.payload[4]});
    }
  }
  size_t count_tag(uint8_t tag) const {
    return static_cast<size_t>(
        std::count_if(played.begin(), played.end(), [&](const Played& f) { return f.tag == tag; }));
  }
};

// A lone frame far from the stream, sent in the middle of a steady stream: it
// costs no frame, and once the stream stops the buffer runs empty and refills
// instead of concealing for ever.
TEST(JitterBuffer, LoneFarFrameCostsAtMostAFewFrames) {
  const struct {
    const char* name;
    uint32_t start;
    uint32_t stray;
    bool while_refilling;
  } cases[] = {
      {"far ahead", 1000, 1000 + 200 + (1u << 30), false},
      {"far behind", 1u << 31, (1u << 31) + 200 - (1u << 30), false},
      {"ahead across the wrap", 0xffffff00u, 0xffffff00u + 200 + (1u << 30), false},
      {"behind across the wrap", 100, 0xf0000000u, false},
      {"just past the window ahead", 1000, 1000 + 200 + 40, false},
      {"just past the window behind", 1000, 1000 + 200 - 3 - 40, false},
      {"far ahead while refilling", 1000, 1000 + 200 + (1u << 30), true},
  };
  constexpr uint8_t kStray = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Player p{JitterBuffer(3, 32), {}, {}};
    uint32_t seq = c.start;
    for (int i = 0; i < 200; ++i) {
      p.period(seq++);
    }
    if (c.while_refilling) {
      for (int i = 0; i < 8; ++i) {
        p.period(std::nullopt); // the route stalls: the buffer runs empty
      }
      seq += 8;
      ASSERT_FALSE(p.buffer.primed());
    }
    const uint64_t lost_before = p.buffer.lost();
    p.buffer.push(c.stray, frame(c.stray, kStray));
    for (int i = 0; i < 200; ++i) {
      p.period(seq++);
    }
    // The stall ran the buffer dry once, which raised the target by one.
    const unsigned depth = c.while_refilling ? 4 : 3;
    EXPECT_LE(p.buffer.lost() - lost_before, depth);
    EXPECT_EQ(p.count_tag(kStray), 0u);
    EXPECT_EQ(p.played.back().seq, seq - depth) << "plays at the target depth";
    EXPECT_EQ(p.buffer.target(), depth);

    // The stream stops: the buffer plays out what it holds, then refills.
    for (int i = 0; i < 6; ++i) {
      p.period(std::nullopt);
    }
    EXPECT_EQ(p.buffer.buffered(), 0u);
    EXPECT_FALSE(p.buffer.primed());
    EXPECT_EQ(p.buffer.target(), depth + 1);
  }
}

// A sender whose numbers start again elsewhere (restarted on the same address,
// or back after an outage) is heard again within the buffer's depth.
TEST(JitterBuffer, RestartedStreamIsHeardWithinTheDepth) {
  const struct {
    const char* name;
    unsigned target, max;
    uint32_t old_start;
    uint32_t periods_before;
    uint32_t new_start;
    size_t within;
    unsigned depth; // it then plays at
  } cases[] = {
      // Silent periods: the old frames still buffered, the run that proves the
      // new stream, and a refill to the target.
      {"server, restart at 0 after 5200 frames", 3, 16, 0, 5200, 0, 3 + 3 + 3, 3},
      {"client, restart at 0 after 5200 frames", 3, 32, 0, 5200, 0, 3 + 3 + 3, 3},
      {"restart at 0 after 30 frames", 3, 16, 0, 30, 0, 3 + 3 + 3, 3},
      // The new frames look like copies of those played until the old stream
      // runs dry, which raises the target once.
      {"restart just inside the window", 3, 16, 0, 12, 0, 12 + 4, 4},
      {"restart across the wrap", 3, 16, 0xfffff000u, 5200, 0xfffff000u - 1000, 3 + 3 + 3, 3},
      {"jump ahead", 3, 16, 0, 5200, 1u << 20, 3 + 3 + 3, 3},
      {"deeper target", 8, 16, 0, 5200, 0, 8 + 3 + 8, 8},
  };
  constexpr uint8_t kNew = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Player p{JitterBuffer(c.target, c.max), {}, {}};
    uint32_t seq = c.old_start;
    for (uint32_t i = 0; i < c.periods_before; ++i) {
      p.period(seq++);
    }
    const size_t restart = p.kinds.size();
    uint32_t next = c.new_start;
    for (int i = 0; i < 400; ++i) {
      p.period(next++, kNew);
    }
    const auto first = std::find_if(
        p.played.begin(), p.played.end(), [](const Player::Played& f) { return f.tag == kNew; });
    ASSERT_NE(first, p.played.end());
    // The pop that played it.
    size_t frames = 0;
    size_t heard_at = 0;
    for (size_t i = 0; i < p.kinds.size(); ++i) {
      if (p.kinds[i] == PopResult::Frame &&
          frames++ == static_cast<size_t>(first - p.played.begin())) {
        heard_at = i;
        break;
      }
    }
    EXPECT_LE(heard_at - restart, c.within);
    // From then on the new stream plays gap-free and in order, at the target depth.
    for (auto it = first + 1; it != p.played.end(); ++it) {
      ASSERT_EQ(it->tag, kNew);
      ASSERT_EQ(it->seq, (it - 1)->seq + 1);
    }
    EXPECT_EQ(p.played.back().seq, next - c.depth);
  }
}

// A stream of 2.5 ms frames over a scripted network in virtual time: frame s
// leaves at s periods and arrives 20 ms later plus its jitter and spread,
// unless it is lost or sent during the outage; some frames come twice. The
// consumer pops once a period, half a period after the frame's nominal
// arrival.
struct Network {
  double loss = 0;
  double sigma_ms = 0; // normal jitter
  double jitter_until_s = 1e9;
  double spread_ms = 0; // uniform extra delay, reordering without a tail
  double outage_at_s = -1;
  double outage_ms = 0;
  double duplicates = 0; // share of frames sent again, the copy up to 50 ms later
};

constexpr int64_t kPeriodUs = 2500;
constexpr size_t kPopsPerSecond = 1'000'000 / kPeriodUs;

struct PopRecord {
  PopResult::Kind kind;
  unsigned target;
  // Just before the pop: the periods from the one to play up to the newest
  // frame held, gaps of frames still on their way included.
  uint64_t depth;
  bool playing;  // primed just before the pop
  uint64_t lost; // counters after the pop
  uint64_t late;
};

struct NetworkRun {
  std::vector<PopRecord> pops;
  std::vector<uint32_t> played;
};

NetworkRun run_network(JitterBuffer& buffer, const Network& net, double seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr double kDelayUs = 20'000;
  const size_t periods = static_cast<size_t>(seconds * kPopsPerSecond);
  struct Arrival {
    double at_us;
    uint32_t seq;
  };
  std::vector<Arrival> arrivals;
  for (uint32_t s = 0; s < periods + 100; ++s) {
    const double sent = static_cast<double>(s) * kPeriodUs;
    const double jitter = sent < net.jitter_until_s * 1e6 ? net.sigma_ms * 1e3 * normal(rng) : 0.0;
    const double delay = std::max(0.0, kDelayUs + jitter + net.spread_ms * 1e3 * unit(rng));
    const bool lost = unit(rng) < net.loss;
    const bool out = net.outage_at_s >= 0 && sent >= net.outage_at_s * 1e6 &&
                     sent < net.outage_at_s * 1e6 + net.outage_ms * 1e3;
    if (!lost && !out) {
      arrivals.push_back({sent + delay, s});
      if (unit(rng) < net.duplicates) {
        arrivals.push_back({sent + delay + 50'000 * unit(rng), s});
      }
    }
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
    return a.at_us < b.at_us;
  });

  NetworkRun run;
  run.pops.reserve(periods);
  size_t next = 0;
  for (size_t n = 0; n < periods; ++n) {
    const double now = static_cast<double>(n) * kPeriodUs + kDelayUs + kPeriodUs / 2.0;
    for (; next < arrivals.size() && arrivals[next].at_us <= now; ++next) {
      buffer.push(arrivals[next].seq, frame(arrivals[next].seq));
    }
    const auto keys = buffer.keys();
    const uint64_t depth = keys.empty() ? 0 : keys.back() + 1 - *buffer.next_seq();
    PopRecord record{PopResult::NotReady, 0, depth, buffer.primed(), 0, 0};
    const PopResult result = buffer.pop();
    record.kind = result.kind;
    record.target = buffer.target();
    record.lost = buffer.lost();
    record.late = buffer.late();
    run.pops.push_back(record);
    if (result.kind == PopResult::Frame) {
      run.played.push_back(seq_of(result.frame));
    }
  }
  return run;
}

// What a run of pops shows between two instants.
struct Window {
  size_t pops = 0;
  uint64_t lost = 0;
  uint64_t late = 0;
  double depth = 0;  // mean depth before a pop while playing
  double target = 0; // mean target over those pops
  unsigned max_target = 0;
};

Window window(const NetworkRun& run, double from_s, double to_s) {
  const size_t from = static_cast<size_t>(from_s * kPopsPerSecond);
  const size_t to = std::min(run.pops.size(), static_cast<size_t>(to_s * kPopsPerSecond));
  Window w;
  size_t playing = 0;
  for (size_t i = from; i < to; ++i) {
    const PopRecord& p = run.pops[i];
    ++w.pops;
    w.max_target = std::max(w.max_target, p.target);
    if (p.playing) {
      ++playing;
      w.depth += static_cast<double>(p.depth);
      w.target += p.target;
    }
  }
  if (w.pops > 0 && from > 0) {
    w.lost = run.pops[to - 1].lost - run.pops[from - 1].lost;
    w.late = run.pops[to - 1].late - run.pops[from - 1].late;
  }
  if (playing > 0) {
    w.depth /= static_cast<double>(playing);
    w.target /= static_cast<double>(playing);
  }
  return w;
}

struct Buffers {
  const char* name;
  unsigned target, max;
};
constexpr Buffers kServerAndClient[] = {{"server", 3, 16}, {"client", 3, 32}};

TEST(JitterBuffer, LossWithoutJitterLeavesTheTargetNearItsStart) {
  const Buffers cases[] = {{"server", 3, 16}, {"client", 3, 32}, {"shallowest", 1, 32}};
  uint32_t seed = 2100;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
    JitterBuffer buffer(c.target, c.max);
    const NetworkRun run = run_network(buffer, Network{.loss = 0.02}, 60, seed++);
    const Window all = window(run, 0, 60);
    EXPECT_LE(all.max_target, c.target + 2);
    EXPECT_EQ(buffer.late(), 0u);
    EXPECT_GT(buffer.lost(), 0u);
  }
}

TEST(JitterBuffer, NormalJitterIsAbsorbedWithinTenSeconds) {
  uint32_t seed = 2200;
  for (const double sigma_ms : {2.0, 3.0, 5.0}) {
    for (const auto& c : kServerAndClient) {
      SCOPED_TRACE(testing::Message() << c.name << ", sigma " << sigma_ms << " ms, seed " << seed);
      JitterBuffer buffer(c.target, c.max);
      const NetworkRun run = run_network(buffer, Network{.sigma_ms = sigma_ms}, 60, seed++);
      const Window settled = window(run, 10, 60);
      // Frames concealed because they came late, and all concealment (the
      // steps back included).
      EXPECT_LT(static_cast<double>(settled.late) / settled.pops, 0.001);
      EXPECT_LT(static_cast<double>(settled.lost) / settled.pops, 0.002);
      EXPECT_NEAR(settled.depth, settled.target, 1.0);
    }
  }
}

TEST(JitterBuffer, TargetComesBackWithinAMinuteAfterJitterStops) {
  uint32_t seed = 2300;
  for (const auto& c : kServerAndClient) {
    SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
    JitterBuffer buffer(c.target, c.max);
    const NetworkRun run =
        run_network(buffer, Network{.sigma_ms = 5, .jitter_until_s = 10}, 70, seed++);
    EXPECT_GE(window(run, 0, 10).max_target, c.target + 4);
    EXPECT_EQ(buffer.target(), c.target);
    EXPECT_EQ(window(run, 10, 70).late, 0u);
  }
}

TEST(JitterBuffer, OutageIsCountedAsLostAndBarelyMovesTheTarget) {
  uint32_t seed = 2400;
  for (const auto& c : kServerAndClient) {
    SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
    JitterBuffer buffer(c.target, c.max);
    const NetworkRun run =
        run_network(buffer, Network{.outage_at_s = 20, .outage_ms = 300}, 40, seed++);
    const Window around = window(run, 19, 40);
    // 120 periods of the outage, and the few it takes to refill.
    EXPECT_GE(around.lost, 120u);
    EXPECT_LE(around.lost, 130u);
    EXPECT_LE(around.max_target, c.target + 1);
    EXPECT_EQ(buffer.target(), c.target);
    EXPECT_EQ(run.pops.back().kind, PopResult::Frame);
  }
}

TEST(JitterBuffer, ReorderingAndCopiesWithinTheDepthCostNothing) {
  const struct {
    const char* name;
    Network net;
  } cases[] = {
      {"reordered within two periods", Network{.spread_ms = 5}},
      {"a tenth sent twice", Network{.duplicates = 0.1}},
      {"both", Network{.spread_ms = 5, .duplicates = 0.1}},
  };
  uint32_t seed = 2500;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
    JitterBuffer buffer(3, 16);
    const NetworkRun run = run_network(buffer, c.net, 30, seed++);
    EXPECT_EQ(buffer.lost(), 0u);
    EXPECT_EQ(buffer.late(), 0u);
    EXPECT_EQ(window(run, 0, 30).max_target, 3u);
    // Every frame played once, in order.
    ASSERT_FALSE(run.played.empty());
    for (size_t i = 1; i < run.played.size(); ++i) {
      ASSERT_EQ(run.played[i], run.played[i - 1] + 1);
    }
  }
}

// Random network (delay of 0 to 4 periods, so reordering, plus loss, duplicates
// and stalls that end in a burst) against the buffer's invariants: bounded depth, sorted keys,
// nothing played twice or out of order, every pop accounted for.
TEST(JitterBuffer, RandomArrivalKeepsInvariants) {
  constexpr uint32_t kSeed = 424242;
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> delay(0, 4);

  JitterBuffer buffer(2, 6);
  struct InFlight {
    int due;
    uint32_t seq;
  };
  std::vector<InFlight> network; // by due period, in sending order within one
  const auto send = [&network](int due, uint32_t seq) {
    const auto at = std::upper_bound(
        network.begin(), network.end(), due, [](int d, const InFlight& f) { return d < f.due; });
    network.insert(at, InFlight{due, seq});
  };
  // Start close to the wrap so that it is crossed on the way.
  uint32_t sent = 0xffffff00u;
  std::optional<uint32_t> last_played;
  uint64_t pops = 0;
  uint64_t not_ready_uncounted = 0; // silence before anything played
  constexpr int kPeriods = 20000;
  int stalled_until = 0; // the route holds everything back, then delivers a burst
  for (int period = 0; period < kPeriods; ++period) {
    if (period >= stalled_until && percent(rng) == 0) {
      stalled_until = period + 12;
    }
    const uint32_t seq = sent++;
    if (percent(rng) >= 3) { // 3 % lost
      send(std::max(period, stalled_until) + delay(rng), seq);
      if (percent(rng) < 2) {
        send(period + delay(rng), seq);
      }
    }
    while (!network.empty() && network.front().due <= period) {
      buffer.push(network.front().seq, frame(network.front().seq));
      network.erase(network.begin());
      ASSERT_LE(buffer.buffered(), size_t{buffer.target()} + buffer.headroom());
    }

    const auto keys = buffer.keys();
    ASSERT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end());
    if (!keys.empty() && buffer.played() + buffer.lost() > 0) {
      ASSERT_GE(keys.front(), *buffer.next_seq());
    }

    const uint64_t lost_before = buffer.lost();
    const auto result = buffer.pop();
    ++pops;
    if (result.kind == PopResult::Frame) {
      const uint32_t played = seq_of(result.frame);
      if (last_played) {
        // Wrapping distance: strictly forward.
        ASSERT_GT(static_cast<int32_t>(played - *last_played), 0) << "period " << period;
      }
      last_played = played;
    } else if (result.kind == PopResult::NotReady && buffer.lost() == lost_before) {
      ASSERT_EQ(buffer.played() + buffer.lost(), 0u);
      ++not_ready_uncounted;
    }
    ASSERT_GE(buffer.target(), buffer.min_target());
    ASSERT_LE(buffer.target(), buffer.max_target());
  }
  EXPECT_EQ(buffer.played() + buffer.lost() + not_ready_uncounted, pops);
  // Late frames on this network make the buffer deepen rather than keep starving.
  EXPECT_GT(buffer.target(), buffer.min_target());
  EXPECT_GT(buffer.played(), kPeriods * 8 / 10);
  EXPECT_GT(buffer.late(), 0u);
  EXPECT_GT(*buffer.highest_seq(), 2 * kWrap);
}

} // namespace
} // namespace quorvel::proto
