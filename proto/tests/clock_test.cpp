/*
 * Tests the microsecond clock now_us, its helper detail::elapsed_us and ClockSync's window of
 * ping-pong samples. now_us is shown to start near zero at a process's first call, never to go
 * backwards, and to follow real time. elapsed_us rounds down and clamps negative spans to zero.
 * ClockSync derives a round trip of now - sent and an offset of server - sent - rtt/2 in wrapping
 * arithmetic. It ignores pongs from before their ping, keeps the newest capacity samples, and
 * reports the offset of the least round trip, the oldest on ties.
 */
#include "quorvel/proto/clock.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <vector>

namespace quorvel::proto {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Runs in a fresh process: several threads race for the first reading.
[[noreturn]] void first_readings_then_exit() {
  constexpr int threads = 8;
  std::vector<uint64_t> readings(threads);
  {
    // The jthreads join when this block ends, so every slot is written before it is read below.
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&readings, i] { readings[i] = now_us(); });
    }
  }
  const uint64_t after = now_us();
  uint64_t first = kMax;
  for (uint64_t r : readings) {
    // Every reading was taken before after, so a larger one means the clock went backwards.
    if (r > after) {
      std::_Exit(1);
    }
    first = std::min(first, r);
  }
  // The epoch is this process's first call, not boot time. Only the earliest
  // reading is bounded: on a loaded machine a thread may start much later.
  std::_Exit(first <= 100'000 ? 0 : 1);
}

TEST(NowUs, FirstReadingOfAProcessIsNearZero) {
  // The threadsafe style runs the child as a fresh run of the test binary, so no earlier test has
  // already fixed the clock's epoch.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_readings_then_exit(), testing::ExitedWithCode(0), "");
}

TEST(NowUs, NeverDecreasesAndCountsMicroseconds) {
  uint64_t previous = now_us();
  for (int i = 0; i < 100'000; ++i) {
    const uint64_t reading = now_us();
    ASSERT_GE(reading, previous);
    previous = reading;
  }
  std::this_thread::sleep_for(2ms);
  // After a 2 ms sleep the clock must have moved at least 2000 µs; the test checks only a lower
  // bound.
  EXPECT_GE(now_us() - previous, 2000u);
}

TEST(NowUs, ElapsedRoundsDownAndClampsToZero) {
  // Any epoch works, because only its difference from the later point counts.
  const steady_clock::time_point epoch{1000s};
  struct Case {
    steady_clock::duration since_epoch;
    uint64_t expected;
  };
  // Nanoseconds are cut down to whole microseconds: 3 s + 999 999 ns is 3 000 999.999 µs, which
  // gives 3 000 999. Any negative span gives 0.
  const Case cases[] = {
      {0ns, 0},
      {-5ns, 0},
      {-2s, 0},
      {999ns, 0},
      {1000ns, 1},
      {1999ns, 1},
      {3s + 999'999ns, 3'000'999},
      {1'000'000s + 1us, 1'000'000'000'001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::nanoseconds(c.since_epoch).count());
    EXPECT_EQ(detail::elapsed_us(epoch, epoch + c.since_epoch), c.expected);
  }
}

TEST(ClockSync, EmptyWindowGivesNothing) {
  ClockSync sync;
  EXPECT_EQ(sync.min_rtt_us(), std::nullopt);
  EXPECT_EQ(sync.offset_us(), std::nullopt);
  EXPECT_EQ(sync.size(), 0u);
}

TEST(ClockSync, RecordsRoundTripAndOffset) {
  struct Case {
    const char* name;
    uint64_t sent, server, now;
    std::vector<ClockSample> expected;
  };
  // Traced for "odd round trip": rtt = 1201 - 1000 = 201, and offset = 5000 - 1000 - 100 = 3900.
  // For "largest round trip", rtt/2 is 2^63 - 1, so the offset is its negation, INT64_MIN + 1.
  const Case cases[] = {
      {"pong from the future is ignored", 1000, 5000, 999, {}},
      {"zero round trip", 1000, 5000, 1000, {{0, 4000}}},
      {"odd round trip halves down", 1000, 5000, 1201, {{201, 3900}}},
      {"server started after the client", 10'000, 100, 10'400, {{400, -10'100}}},
      {"server clock one below client, wrapping", 0, kMax, 0, {{0, -1}}},
      {"largest round trip", 0, 0, kMax, {{kMax, std::numeric_limits<int64_t>::min() + 1}}},
      {"client clock near the top", kMax - 1, 5, kMax, {{1, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockSync sync;
    sync.add_sample(c.sent, c.server, c.now);
    EXPECT_EQ(sync.samples(), c.expected);
    if (!c.expected.empty()) {
      EXPECT_EQ(sync.min_rtt_us(), c.expected[0].rtt_us);
      EXPECT_EQ(sync.offset_us(), c.expected[0].offset_us);
    }
  }
}

TEST(ClockSync, KeepsTheLast32Samples) {
  ClockSync sync;
  for (uint64_t i = 1; i <= 33; ++i) {
    // With sent 0 and server i, half the round trip equals i, so every offset is 0.
    sync.add_sample(0, i, 2 * i); // rtt 2i, offset 0
  }
  sync.add_sample(10, 0, 9); // ignored: must not push out the oldest
  const auto samples = sync.samples();
  ASSERT_EQ(samples.size(), ClockSync::capacity);
  for (size_t k = 0; k < samples.size(); ++k) {
    // After 33 samples the window holds numbers 2..33, so slot k holds rtt 2(k + 2).
    EXPECT_EQ(samples[k].rtt_us, 2 * (k + 2)) << k;
  }
  EXPECT_EQ(sync.min_rtt_us(), 4u);
}

TEST(ClockSync, LeastRoundTripDecidesOffsetOldestOnTies) {
  ClockSync sync;
  const std::pair<uint64_t, int64_t> samples[] = {{300, 1}, {200, 2}, {200, 3}};
  for (auto [rtt, offset] : samples) {
    // Sending at 0 with server = offset + rtt/2 makes the derived offset equal the chosen one.
    sync.add_sample(0, static_cast<uint64_t>(offset) + rtt / 2, rtt);
  }
  EXPECT_EQ(sync.min_rtt_us(), 200u);
  // Two samples share the least round trip of 200, and the earlier one, offset 2, wins.
  EXPECT_EQ(sync.offset_us(), 2);
}

TEST(ClockSync, TiesFollowArrivalOrderAfterTheRingWraps) {
  ClockSync sync;
  // 40 samples of rtt 500 except numbers 10 and 35 with rtt 100; the window
  // holds 9..40, and number 10 sits behind number 35 in storage.
  for (uint64_t i = 1; i <= 40; ++i) {
    const uint64_t rtt = (i == 10 || i == 35) ? 100 : 500;
    // server - sent - rtt/2 is exactly i, so the reported offset tells which sample won.
    sync.add_sample(1000, 1000 + rtt / 2 + i, 1000 + rtt); // offset i
  }
  EXPECT_EQ(sync.min_rtt_us(), 100u);
  EXPECT_EQ(sync.offset_us(), 10);
  for (uint64_t i = 41; i <= 42; ++i) {
    // These rtt-500 samples push out numbers 9 and 10, which leaves number 35 as the only least
    // round trip.
    sync.add_sample(1000, 1000 + 250 + i, 1500); // pushes out 9 and 10
  }
  EXPECT_EQ(sync.offset_us(), 35);
}

} // namespace
} // namespace quorvel::proto
