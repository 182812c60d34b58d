/*
 * Tests the client's tone source and null output: how tone_frame builds its sine samples, how
 * tone_thread paces its frames, and how null_out_thread drains a jitter buffer and stores levels.
 * The tone and drain threads share a SessionShared with the test and stop once its running flag is
 * cleared. Timing tests run on VirtualClock, so results are exact; the steady clock tests use
 * loose bounds. In every thread test the order is the same: clear running first, then let the
 * thread wake (set_time or real time), then join.
 */
#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/client/tone.hpp"
#include "quorvel/proto/frame_period.hpp"
#include "quorvel/testing/eventually.hpp"
#include "virtual_clock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::client {
namespace {

using Clock = std::chrono::steady_clock;
using proto::frame_period_us;
using std::chrono::milliseconds;
using test_support::VirtualClock;

// The depth goes to SessionShared's fourth argument; only the null-out test sets it to more than
// 1.
std::shared_ptr<SessionShared>
make_shared_state(uint8_t channels, uint16_t frame_size, unsigned depth = 1) {
  return std::make_shared<SessionShared>(1, frame_size, channels, depth, std::nullopt);
}

double elapsed_us(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

// Writes each sample as two bytes, low byte first: 8192 (0x2000) becomes 0x00 then 0x20. The frame
// is pushed under the playback mutex, because the drain thread pops from the same jitter buffer.
void push_constant_pcm(SessionShared& shared, uint32_t seq, size_t samples, int16_t value) {
  proto::EncodedFrame f;
  f.codec = proto::CodecKind::Pcm16;
  for (size_t i = 0; i < samples; ++i) {
    // Casting to uint16_t first keeps the two's-complement bits of a negative value before the
    // byte split.
    f.payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xff));
    f.payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
  }
  std::lock_guard lock(shared.playback.mutex);
  shared.playback.value.jitter.push(seq, std::move(f));
}

// Names of this process's threads, as the kernel keeps them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Reads the per-thread comm file under /proc, so this helper works only on Linux.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

bool has_thread(const std::string& name) {
  for (const std::string& n : thread_names()) {
    if (n == name) {
      return true;
    }
  }
  return false;
}

// Waits up to a deadline for the detached thread to let go of the session.
bool released(const std::shared_ptr<SessionShared>& shared, milliseconds limit) {
  // A use count of 1 means only the test still holds the session; the check repeats every
  // millisecond until the limit.
  return test::eventually([&] { return shared.use_count() == 1; }, limit, milliseconds(1));
}

// Sample i is taken after i+1 phase steps: frame[0] = sin(2π/48)·0.2 ≈ 0.02611, and frame[11] is
// 12 steps in, sin(π/2)·0.2 = 0.2. After 48 steps the phase has wrapped, so it may sit just above
// 0 or just below 1.
TEST(Tone, SineStartsOneStepIntoThePhase) {
  float phase = 0.0f;
  CaptureFrame frame;
  tone_frame(1000.0f, phase, 48, 1, frame);
  ASSERT_EQ(frame.size(), 48u);
  EXPECT_NEAR(frame[0], 0.02611f, 1e-5f);
  EXPECT_FLOAT_EQ(frame[0], std::sin(6.2831855f / 48.0f) * 0.2f);
  EXPECT_NEAR(frame[11], 0.2f, 1e-3f); // a quarter period in
  // One whole period of 1000 Hz: the phase is back at about 0.
  EXPECT_GE(phase, 0.0f);
  EXPECT_LT(phase, 1.0f);
  EXPECT_LT(std::min(phase, 1.0f - phase), 1e-5f);
  EXPECT_NEAR(frame[47], 0.0f, 1e-4f);
}

// One call of 240 samples and two calls of 120 must give the same samples and an exactly equal
// phase. Each sample also appears once per interleaved channel.
TEST(Tone, PhaseCarriesOnAndEveryChannelGetsTheSample) {
  float whole_phase = 0.0f;
  CaptureFrame whole;
  tone_frame(441.0f, whole_phase, 240, 1, whole);

  float phase = 0.0f;
  CaptureFrame first;
  CaptureFrame second;
  tone_frame(441.0f, phase, 120, 2, first);
  tone_frame(441.0f, phase, 120, 2, second);
  ASSERT_EQ(first.size(), 240u);
  ASSERT_EQ(second.size(), 240u);
  EXPECT_EQ(phase, whole_phase);
  for (size_t i = 0; i < 120; ++i) {
    ASSERT_EQ(first[2 * i], whole[i]);
    ASSERT_EQ(first[2 * i + 1], whole[i]);
    ASSERT_EQ(second[2 * i], whole[120 + i]);
    ASSERT_EQ(second[2 * i + 1], whole[120 + i]);
  }
}

TEST(ToneThread, KeepsRealTimePaceAndEndsWithinAPeriod) {
  struct Case {
    uint16_t frame_size;
    uint8_t channels;
  };
  for (const Case c : {Case{120, 1}, Case{480, 2}}) {
    SCOPED_TRACE(c.frame_size);
    auto shared = make_shared_state(c.channels, c.frame_size);
    auto [sender, receiver] = CaptureQueue::create();
    const uint64_t period = frame_period_us(c.frame_size);
    VirtualClock clock;
    const uint64_t start = clock.now_us();
    std::thread tone(tone_thread,
                     std::move(sender),
                     period,
                     shared,
                     c.frame_size,
                     c.channels,
                     1000.0f,
                     std::ref(clock));

    // Settling shows the thread already sleeping until start + period, so its first frame was sent
    // at start with no wait.
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(clock.next_wake(), start + period) << "the first frame goes at once";
    ASSERT_TRUE(clock.advance_to(start + period));
    EXPECT_EQ(clock.next_wake(), start + 2 * period);
    // Two and a half periods late: the frames it is behind on go back to back
    // and the deadlines stay where they were.
    ASSERT_TRUE(clock.advance_to(start + 4 * period + period / 2));
    EXPECT_EQ(clock.next_wake(), start + 5 * period);

    // Running is cleared before time moves, so the wake at 5 periods ends the loop without a sixth
    // frame; on the virtual clock the join would wait forever without set_time.
    shared->running = false;
    clock.set_time(start + 5 * period);
    tone.join(); // at its next deadline, so within a period

    // The tone released its queue end on its way out, which ends the queue.
    std::vector<CaptureFrame> frames;
    // receive returns empty once the queue is drained and the sender is gone.
    while (auto frame = receiver.receive()) {
      frames.push_back(std::move(*frame));
    }
    ASSERT_EQ(frames.size(), 5u) << "at 0 and 1 period, then 2, 3 and 4 at once";
    float phase = 0.0f;
    CaptureFrame expected;
    // Frames are compared with a sequence built with one running phase, so a skipped or repeated
    // frame would show.
    for (size_t i = 0; i < frames.size(); ++i) {
      tone_frame(1000.0f, phase, c.frame_size, c.channels, expected);
      EXPECT_EQ(frames[i], expected) << "frame " << i;
    }
  }
}

// The same pacing on the steady clock.
TEST(ToneThread, KeepsPaceOnTheSteadyClock) {
  auto shared = make_shared_state(1, 120);
  auto [sender, receiver] = CaptureQueue::create();
  const uint64_t period = frame_period_us(120);
  const Clock::time_point start = Clock::now();
  std::thread tone(tone_thread,
                   std::move(sender),
                   period,
                   shared,
                   uint16_t{120},
                   1u,
                   1000.0f,
                   std::ref(steady_session_clock()));

  size_t count = 0;
  // receive blocks until each frame arrives, so the count follows the thread's real pace.
  while (elapsed_us(start) < 300'000) {
    ASSERT_TRUE(receiver.receive().has_value());
    ++count;
  }
  const double elapsed = elapsed_us(start);
  shared->running = false;
  const Clock::time_point cleared = Clock::now();
  // Drains until the thread drops its sender; the time this takes measures how late the thread
  // notices running.
  while (receiver.receive()) {
  }
  const double ending = elapsed_us(cleared);
  tone.join();

  // Frames expected in the elapsed time at one per period. The ±40 % band and the extra 2 (the
  // immediate first frame) absorb scheduling noise.
  const double expected_count = elapsed / static_cast<double>(period);
  EXPECT_GT(static_cast<double>(count), expected_count * 0.6);
  EXPECT_LT(static_cast<double>(count), expected_count * 1.4 + 2);
  EXPECT_LT(ending, static_cast<double>(period) + 100'000);
}

TEST(ToneThread, NeverWaitsForAStalledQueue) {
  auto shared = make_shared_state(1, 120);
  auto [sender, receiver] = CaptureQueue::create();
  const uint64_t period = frame_period_us(120);
  VirtualClock clock;
  const uint64_t start = clock.now_us();
  std::thread tone(
      tone_thread, std::move(sender), period, shared, uint16_t{120}, 1u, 440.0f, std::ref(clock));
  // Nobody receives for 20 periods; the queue holds 8 frames.
  ASSERT_TRUE(clock.run_until(start + 20 * period));
  EXPECT_EQ(clock.next_wake(), start + 21 * period) << "the tone kept its pace";
  shared->running = false;
  clock.set_time(start + 21 * period);
  tone.join();
  size_t count = 0;
  while (receiver.receive()) {
    ++count;
  }
  // Exactly kCapacity frames were kept; frames sent to the full queue were dropped, not waited
  // for.
  EXPECT_EQ(count, CaptureQueue::kCapacity);
}

TEST(NullOutThread, DrainsOneFramePerPeriodAndKeepsTheLevels) {
  constexpr unsigned kDepth = 32;
  // Two frames more than the depth; they are pushed with sequence numbers 0 to 33.
  constexpr uint32_t kFrames = kDepth + 2;
  auto shared = make_shared_state(2, 240, kDepth);
  // 0.75 differs from both 8192/32767 and 0, so a stored value from the drain is clearly visible.
  shared->levels.value = {0.75f, 0.75f};
  for (uint32_t k = 0; k < kFrames; ++k) {
    push_constant_pcm(*shared, k, 480, 8192);
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + milliseconds(5000);
  std::thread drain(null_out_thread,
                    uint16_t{240},
                    shared,
                    frame_period_us(240),
                    std::ref(steady_session_clock()));
  bool levels_seen = false;
  uint64_t played = 0;
  uint64_t lost = 0;
  // Polls until the first lost frame, which comes when the drain pops past the last pushed
  // sequence number.
  while (lost == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(shared->playback.mutex);
    const proto::JitterBuffer& jitter = shared->playback.value.jitter;
    played = jitter.played();
    lost = jitter.lost();
    // Two frames played and more to come: the levels of a played frame are stored
    // and the next store (held off by this lock) is of the same frame content.
    if (!levels_seen && played >= 2 && jitter.buffered() > 0) {
      std::lock_guard levels(shared->levels.mutex);
      // A constant 8192 sample gives a level of 8192/32767 ≈ 0.25 on each channel.
      EXPECT_FLOAT_EQ(shared->levels.value.first, 8192.0f / 32767.0f);
      EXPECT_FLOAT_EQ(shared->levels.value.second, 8192.0f / 32767.0f);
      levels_seen = true;
    }
  }
  // The first pop past the stream's end is a miss.
  const double drained_us = elapsed_us(start);
  EXPECT_TRUE(levels_seen);
  ASSERT_EQ(played, kFrames);
  ASSERT_EQ(lost, 1u);
  // The first frame goes at once, each further one a period (5 ms) later.
  EXPECT_GE(drained_us, kFrames * 5000.0);
  EXPECT_LT(drained_us, kFrames * 5000.0 * 3);

  // Then the buffer is filling again: silence, and levels of 0.
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(shared->levels.mutex);
        return shared->levels.value == std::make_pair(0.0f, 0.0f);
      },
      std::max(left, milliseconds(0)),
      milliseconds(1)));

  shared->running = false;
  const Clock::time_point cleared = Clock::now();
  drain.join();
  // The drain ends at its next period, plus 100 ms of slack.
  EXPECT_LT(elapsed_us(cleared), 5000.0 + 100'000);
}

TEST(SpawnedThreads, AreNamedAndEndWhenRunningIsCleared) {
  auto shared = make_shared_state(1, 120);
  auto [sender, receiver] = CaptureQueue::create();
  ASSERT_TRUE(spawn_tone(shared, sender, 1000.0f).has_value());
  sender.reset();
  ASSERT_TRUE(spawn_null_out(shared).has_value());

  // Frames arrive from the detached tone thread.
  ASSERT_TRUE(receiver.receive().has_value());
  // The waiting result is not checked here; the two EXPECTs below report which name is missing.
  test::eventually([] { return has_thread("quorvel-tone") && has_thread("quorvel-null-ou"); },
                   milliseconds(2000),
                   milliseconds(1));
  EXPECT_TRUE(has_thread("quorvel-tone"));
  EXPECT_TRUE(has_thread("quorvel-null-ou")); // "quorvel-null-out" cut to 15 bytes

  shared->running = false;
  // The queue ends only after the tone thread lets go of its end, which it does after seeing
  // running cleared.
  while (receiver.receive()) {
  }
  EXPECT_TRUE(released(shared, milliseconds(2000)));
}

} // namespace
} // namespace quorvel::client
