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

TEST(JitterBuffer, DropsLateFrameWhilePlaying) {
  JitterBuffer buffer(1, 16);
  push_all(buffer, {20, 21});
  ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
  ASSERT_EQ(buffer.next_seq(), kWrap + 21);

  push_all(buffer, {20, 19});
  EXPECT_EQ(buffer.late(), 2u);
  EXPECT_EQ(buffer.keys(), (std::vector<uint64_t>{kWrap + 21}));
  EXPECT_EQ(seq_of(buffer.pop().frame), 21u);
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
  EXPECT_EQ(buffer.good_streak(), 1u);
}

TEST(JitterBuffer, RunningEmptyRefillsToTarget) {
  JitterBuffer buffer(2, 16);
  push_all(buffer, {0, 1});
  ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
  ASSERT_EQ(buffer.pop().kind, PopResult::Frame);

  EXPECT_EQ(buffer.pop().kind, PopResult::Missing);
  EXPECT_FALSE(buffer.primed());
  EXPECT_EQ(buffer.lost(), 1u);
  EXPECT_EQ(buffer.next_seq(), kWrap + 3); // past the missing period
  EXPECT_EQ(buffer.pop().kind, PopResult::NotReady);

  push_all(buffer, {3});
  EXPECT_EQ(buffer.pop().kind, PopResult::NotReady);
  push_all(buffer, {4});
  const auto result = buffer.pop();
  ASSERT_EQ(result.kind, PopResult::Frame);
  EXPECT_EQ(seq_of(result.frame), 3u);
  EXPECT_EQ(buffer.lost(), 1u);
}

TEST(JitterBuffer, FrameOfAPassedPeriodIsLateAfterRunningEmpty) {
  const struct {
    const char* name;
    uint32_t seq;
  } cases[] = {
      {"a duplicate of a played frame", 11},
      {"the frame of the concealed period", 12},
      {"a frame older than anything played", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer(1, 16);
    push_all(buffer, {10, 11});
    ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
    ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
    ASSERT_EQ(buffer.pop().kind, PopResult::Missing); // period 12
    ASSERT_FALSE(buffer.primed());

    buffer.push(c.seq, frame(c.seq));
    EXPECT_EQ(buffer.late(), 1u);
    EXPECT_EQ(buffer.buffered(), 0u);
    EXPECT_EQ(buffer.next_seq(), kWrap + 13);

    push_all(buffer, {13});
    const auto result = buffer.pop();
    ASSERT_EQ(result.kind, PopResult::Frame);
    EXPECT_EQ(seq_of(result.frame), 13u);
  }
}

// Drives one stream period by period: each period delivers its frame (or loses
// it) and pops once, so the buffer stays shallow and primed.
class Stream {
 public:
  explicit Stream(JitterBuffer& buffer)
      : buffer_(buffer) {
    buffer_.push(seq_, frame(seq_));
    ++seq_;
    EXPECT_EQ(buffer_.pop().kind, PopResult::Frame);
  }
  void good(int periods) {
    for (int i = 0; i < periods; ++i) {
      buffer_.push(seq_, frame(seq_));
      ++seq_;
      ASSERT_EQ(buffer_.pop().kind, PopResult::Frame);
    }
  }
  // One frame lost: the pop that wants it misses, the next plays its successor.
  void gap() {
    ++seq_;
    buffer_.push(seq_, frame(seq_));
    ++seq_;
    ASSERT_EQ(buffer_.pop().kind, PopResult::Missing);
    ASSERT_EQ(buffer_.pop().kind, PopResult::Frame);
  }

 private:
  JitterBuffer& buffer_;
  uint32_t seq_ = 0;
};

TEST(JitterBuffer, EveryThirdMissGrowsTheTargetDespiteGoodPops) {
  JitterBuffer buffer(1, 3);
  Stream stream(buffer);
  stream.gap();
  stream.good(1000);
  stream.gap();
  stream.good(1000);
  EXPECT_EQ(buffer.miss_count(), 2u);
  EXPECT_EQ(buffer.target(), 1u);
  stream.gap();
  EXPECT_EQ(buffer.target(), 2u);
  EXPECT_EQ(buffer.miss_count(), 0u);

  for (int i = 0; i < 6; ++i) {
    stream.gap();
  }
  EXPECT_EQ(buffer.target(), 3u); // the maximum
  EXPECT_EQ(buffer.miss_count(), 0u);
  EXPECT_EQ(buffer.lost(), 9u);
}

TEST(JitterBuffer, LongGoodStreakShrinksTheTargetAndClearsMisses) {
  JitterBuffer buffer(1, 4);
  Stream stream(buffer);
  for (int i = 0; i < 4; ++i) {
    stream.gap();
  }
  ASSERT_EQ(buffer.target(), 2u);
  ASSERT_EQ(buffer.miss_count(), 1u);
  ASSERT_EQ(buffer.good_streak(), 1u);

  stream.good(1498);
  EXPECT_EQ(buffer.good_streak(), 1499u);
  EXPECT_EQ(buffer.target(), 2u);
  stream.good(1);
  EXPECT_EQ(buffer.target(), 1u);
  EXPECT_EQ(buffer.miss_count(), 0u);
  EXPECT_EQ(buffer.good_streak(), 0u);

  // At the minimum the streak still starts over.
  stream.good(1500);
  EXPECT_EQ(buffer.target(), 1u);
  EXPECT_EQ(buffer.good_streak(), 0u);
}

TEST(JitterBuffer, MissOnEmptyBufferCountsTowardsGrowth) {
  JitterBuffer buffer(1, 8);
  uint32_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    buffer.push(seq, frame(seq));
    ++seq;
    ASSERT_EQ(buffer.pop().kind, PopResult::Frame);
    ASSERT_EQ(buffer.pop().kind, PopResult::Missing);
    ++seq; // the missed period
  }
  EXPECT_EQ(buffer.target(), 2u);
  EXPECT_EQ(buffer.good_streak(), 0u);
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
    EXPECT_LE(p.buffer.lost() - lost_before, 3u);
    EXPECT_EQ(p.count_tag(kStray), 0u);
    EXPECT_EQ(p.played.back().seq, seq - 3) << "plays at the start depth";

    // The stream stops: the buffer plays out what it holds, then refills.
    for (int i = 0; i < 6; ++i) {
      p.period(std::nullopt);
    }
    EXPECT_EQ(p.buffer.buffered(), 0u);
    EXPECT_FALSE(p.buffer.primed());
    EXPECT_EQ(p.buffer.target(), 3u);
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
  } cases[] = {
      // Silent periods: the old frames still buffered, the run that proves the
      // new stream, and a refill to the target.
      {"server, restart at 0 after 5200 frames", 3, 16, 0, 5200, 0, 3 + 3 + 3},
      {"client, restart at 0 after 5200 frames", 3, 32, 0, 5200, 0, 3 + 3 + 3},
      {"restart at 0 after 30 frames", 3, 16, 0, 30, 0, 3 + 3 + 3},
      {"restart just inside the window", 3, 16, 0, 12, 0, 12 + 3},
      {"restart across the wrap", 3, 16, 0xfffff000u, 5200, 0xfffff000u - 1000, 3 + 3 + 3},
      {"jump ahead", 3, 16, 0, 5200, 1u << 20, 3 + 3 + 3},
      {"deeper target", 8, 16, 0, 5200, 0, 8 + 3 + 8},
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
    EXPECT_EQ(p.played.back().seq, next - c.target);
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
  uint64_t not_ready = 0;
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

    const auto result = buffer.pop();
    ++pops;
    if (result.kind == PopResult::Frame) {
      const uint32_t played = seq_of(result.frame);
      if (last_played) {
        // Wrapping distance: strictly forward.
        ASSERT_GT(static_cast<int32_t>(played - *last_played), 0) << "period " << period;
      }
      last_played = played;
    } else if (result.kind == PopResult::NotReady) {
      ++not_ready;
    }
    ASSERT_GE(buffer.target(), buffer.min_target());
    ASSERT_LE(buffer.target(), buffer.max_target());
  }
  EXPECT_EQ(buffer.played() + buffer.lost() + not_ready, pops);
  // Misses on this network make the buffer deepen rather than keep starving.
  EXPECT_GT(buffer.target(), buffer.min_target());
  EXPECT_GT(buffer.played(), kPeriods * 8 / 10);
  EXPECT_GT(buffer.late(), 0u);
  EXPECT_GT(*buffer.highest_seq(), 2 * kWrap);
}

} // namespace
} // namespace quorvel::proto
