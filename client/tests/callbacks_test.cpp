/*
 * Tests the audio device callbacks: float and integer sample conversions, RMS level measurement,
 * the output callback and the input callback. The output callback takes decoded frames from the
 * playback jitter buffer in SessionShared, maps session channels onto device channels and stores
 * the session levels. The input callback cuts device periods into fixed-size network frames and
 * offers them to a bounded capture queue. Helpers push PCM16 frames under the playback mutex and
 * hold a mutex on another thread to make it busy. The Capture fixture's finish() closes the queue
 * so the frames it holds can be drained.
 */
#include "quorvel/client/callbacks.hpp"
#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/testing/log_capture.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::client {
namespace {

// NaN and infinity are fed to the converters as edge inputs.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Every test relies on the default frame_size of 120 as the network frame length in frames.
std::shared_ptr<SessionShared> make_shared_state(uint8_t channels, uint16_t frame_size = 120) {
  return std::make_shared<SessionShared>(1, frame_size, channels, 1, std::nullopt);
}

// Pushes one PCM frame whose sample j is values[j] / 32767 after decoding.
void push_pcm(SessionShared& shared, uint32_t seq, const std::vector<int16_t>& values) {
  // A Pcm16 frame carries each sample as two little-endian bytes.
  proto::EncodedFrame f;
  f.codec = proto::CodecKind::Pcm16;
  for (int16_t v : values) {
    // Casting to uint16_t keeps the two's complement bit pattern, so -2 becomes 0xFFFE and is
    // pushed as 0xFE, then 0xFF.
    const auto u = static_cast<uint16_t>(v);
    f.payload.push_back(static_cast<uint8_t>(u & 0xff));
    f.payload.push_back(static_cast<uint8_t>(u >> 8));
  }
  // The jitter buffer is guarded by the playback mutex, which the output callback also takes.
  std::lock_guard lock(shared.playback.mutex);
  shared.playback.value.jitter.push(seq, std::move(f));
}

// Holds a mutex on another thread (try_lock on a mutex the caller owns is
// undefined) until destroyed.
class HeldElsewhere {
 public:
  // Returns only once the helper thread owns m, so the code under test always finds it busy.
  explicit HeldElsewhere(std::mutex& m) {
    // The thread locks m before it signals taken_, and it keeps m until release_ is set; m is
    // unlocked when the lambda returns.
    thread_ = std::thread([this, &m] {
      std::unique_lock held(m);
      std::unique_lock lock(sync_);
      taken_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return release_; });
    });
    std::unique_lock lock(sync_);
    // The predicate form also covers a thread that signalled before this wait began.
    cv_.wait(lock, [this] { return taken_; });
  }
  // Setting release_ under sync_ and then joining guarantees that m is free again once the
  // destructor returns.
  ~HeldElsewhere() {
    {
      std::lock_guard lock(sync_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  // sync_ and cv_ guard and signal taken_ and release_ between the two threads.
  std::mutex sync_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool release_ = false;
  std::thread thread_;
};

// The expected values fit scaling by 2^15 or 2^31, truncation toward zero and saturation at both
// ends. For example, 0.5 gives 16384, and -0.00002 gives about -0.655, which becomes 0 for i16,
// and about -42949.67, which becomes -42949 for i32. NaN maps to 0.
TEST(DeviceSamples, OutputConversions) {
  struct Case {
    float x;
    int16_t i16;
    int32_t i32;
  };
  const Case cases[] = {
      {1.0f, 32767, 2147483647},
      {-1.0f, -32768, -2147483647 - 1},
      {2.0f, 32767, 2147483647},
      {-2.0f, -32768, -2147483647 - 1},
      {0.5f, 16384, 1073741824},
      {-0.5f, -16384, -1073741824},
      {32767.9f / 32768.0f, 32767, 2147477120},
      {-0.00002f, 0, -42949},
      {1e-10f, 0, 0},
      {kNaN, 0, 0},
      {kInf, 32767, 2147483647},
      {-kInf, -32768, -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(f32_to_i16_sample(c.x), c.i16);
    EXPECT_EQ(f32_to_i32_sample(c.x), c.i32);
  }
}

// Input samples are divided by 2^15 or 2^31, so -32768 maps exactly to -1 and 32767 to 32767 /
// 32768.
TEST(DeviceSamples, InputConversions) {
  struct I16Case {
    int16_t s;
    float x;
  };
  const I16Case i16_cases[] = {
      {-32768, -1.0f}, {16384, 0.5f}, {0, 0.0f}, {32767, 0.999969482421875f}};
  for (const I16Case& c : i16_cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(i16_to_f32_sample(c.s), c.x);
  }
  struct I32Case {
    int32_t s;
    float x;
  };
  const I32Case i32_cases[] = {
      {1073741824, 0.5f},
      {-2147483647 - 1, -1.0f},
      {2147483647, 1.0f}, // rounds to 2^31 as f32
      {-1073741824, -0.5f},
      {0, 0.0f},
  };
  for (const I32Case& c : i32_cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(i32_to_f32_sample(c.s), c.x);
  }
}

// Mono input and a channel count of 0 report the same RMS on both sides, for example sqrt((9 + 16)
// / 2) for {3, 4}. Channels after the second are skipped, and samples that do not fill a whole
// frame are not counted. With no whole frame the result is 0 rather than a division by zero.
TEST(RmsLevels, MeasuresFirstTwoChannelsOverWholeFrames) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    unsigned channels;
    float left;
    float right;
  };
  const Case cases[] = {
      {"empty", {}, 2, 0.0f, 0.0f},
      {"empty mono", {}, 1, 0.0f, 0.0f},
      {"mono", {3.0f, 4.0f}, 1, std::sqrt(12.5f), std::sqrt(12.5f)},
      {"channels 0 counts as mono", {3.0f, 4.0f}, 0, std::sqrt(12.5f), std::sqrt(12.5f)},
      {"stereo", {1.0f, 0.0f, -1.0f, 0.0f}, 2, 1.0f, 0.0f},
      {"stereo, incomplete last frame ignored", {0.5f, 0.25f, 9.0f}, 2, 0.5f, 0.25f},
      {"third channel ignored", {0.5f, 0.25f, 9.0f, 0.5f, 0.25f, 9.0f}, 3, 0.5f, 0.25f},
      {"a single sample of stereo", {9.0f}, 2, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [l, r] = rms_levels(c.samples, c.channels);
    EXPECT_FLOAT_EQ(l, c.left);
    EXPECT_FLOAT_EQ(r, c.right);
  }
}

// A one-channel device gets the average of left and right. On wider devices, even channels get
// left and odd channels get right, so channels after the second repeat the pair. A mono session
// feeds both sides.
TEST(OutputCallback, MapsSessionChannelsOntoDeviceChannels) {
  struct Case {
    uint8_t session;
    unsigned device;
  };
  const Case cases[] = {{2, 1}, {1, 2}, {2, 6}, {1, 1}, {2, 2}, {1, 3}, {2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int{c.session} << " session channels on " << c.device << " device channels");
    auto shared = make_shared_state(c.session);
    // This is exactly one network frame: 120 frames times the session channel count.
    std::vector<int16_t> values(size_t{120} * c.session);
    for (size_t j = 0; j < values.size(); ++j) {
      // The values alternate sign and differ at each index, for example j = 0 gives 100 and j = 1
      // gives -211, so any swapped or misplaced sample fails.
      values[j] = static_cast<int16_t>(j % 2 == 0 ? 100 + 37 * j : -200 - 11 * j);
    }
    push_pcm(*shared, 0, values);
    OutputCallbackState state(shared, c.device);
    // The buffer is filled with 9.0 first, so any sample the callback leaves unwritten fails the
    // check.
    std::vector<float> buffer(size_t{120} * c.device, 9.0f);
    output_callback<float>(state, buffer);

    for (size_t p = 0; p < 120; ++p) {
      const float l = static_cast<float>(values[p * c.session]) / 32767.0f;
      const float r = c.session == 2 ? static_cast<float>(values[p * 2 + 1]) / 32767.0f : l;
      for (size_t k = 0; k < c.device; ++k) {
        const float want = c.device == 1 ? (l + r) * 0.5f : (k % 2 == 0 ? l : r);
        ASSERT_FLOAT_EQ(buffer[p * c.device + k], want) << "frame " << p << " channel " << k;
      }
    }
  }
}

// Two identical frames are pushed because each of the two calls plays one 120-frame period of 240
// stereo samples.
TEST(OutputCallback, ConvertsToTheDeviceFormat) {
  auto shared = make_shared_state(2);
  std::vector<int16_t> values(240);
  for (size_t j = 0; j < values.size(); ++j) {
    // Indices 0, 3, 6 and so on hold 32767 and indices 1, 4 and so on hold -32768, so both
    // extremes reach the converters.
    values[j] = static_cast<int16_t>(j % 3 == 0 ? 32767 : (j % 3 == 1 ? -32768 : 12345 - 97 * j));
  }
  push_pcm(*shared, 0, values);
  push_pcm(*shared, 1, values);
  OutputCallbackState state(shared, 2);

  std::vector<int16_t> i16(240);
  output_callback<int16_t>(state, i16);
  std::vector<int32_t> i32(240);
  output_callback<int32_t>(state, i32);
  for (size_t j = 0; j < values.size(); ++j) {
    const float x = static_cast<float>(values[j]) / 32767.0f;
    ASSERT_EQ(i16[j], f32_to_i16_sample(x)) << j;
    ASSERT_EQ(i32[j], f32_to_i32_sample(x)) << j;
  }
  // The most negative PCM value decodes below -1 and saturates.
  EXPECT_EQ(i16[1], -32768);
  EXPECT_EQ(i32[1], -2147483647 - 1);
  // 32767 / 32767 is exactly 1.0, which saturates to the i16 maximum.
  EXPECT_EQ(i16[0], 32767);
}

// The levels are measured on the decoded session samples before the channel mapping. The negative
// right channel still gives a positive RMS.
TEST(OutputCallback, StoresLevelsOfTheSessionSamples) {
  auto shared = make_shared_state(2);
  std::vector<int16_t> values(240);
  for (size_t j = 0; j < values.size(); j += 2) {
    values[j] = 16384;     // left: a constant
    values[j + 1] = -8192; // right
  }
  push_pcm(*shared, 0, values);
  // A 6-channel device: the levels come from the two session channels.
  OutputCallbackState state(shared, 6);
  std::vector<float> buffer(120 * 6);
  output_callback<float>(state, buffer);
  const auto [l, r] = shared->levels.value;
  EXPECT_FLOAT_EQ(l, 16384.0f / 32767.0f);
  EXPECT_FLOAT_EQ(r, 8192.0f / 32767.0f);
}

// No frame is pushed, so the jitter buffer has nothing to play. The callback writes zeros over the
// prefilled 77s and resets the preset levels to 0.
TEST(OutputCallback, PlaysZerosWhileTheBufferIsNotReady) {
  auto shared = make_shared_state(1);
  shared->levels.value = {0.5f, 0.5f};
  OutputCallbackState state(shared, 2);
  std::vector<int32_t> buffer(256, 77);
  output_callback<int32_t>(state, buffer);
  EXPECT_EQ(buffer, std::vector<int32_t>(256, 0));
  EXPECT_EQ(shared->levels.value, std::make_pair(0.0f, 0.0f));
}

// The playback mutex is held while the callback runs. If the callback blocked on it, the test
// would deadlock, so finishing proves it does not wait. It plays silence, zeros the levels and
// leaves the jitter buffer unplayed.
TEST(OutputCallback, BusyPlaybackLockPlaysSilenceWithoutWaiting) {
  auto shared = make_shared_state(1);
  push_pcm(*shared, 0, std::vector<int16_t>(120, 20000));
  shared->levels.value = {0.5f, 0.5f};
  OutputCallbackState state(shared, 1);
  std::vector<float> buffer(120, 3.0f);
  {
    HeldElsewhere held(shared->playback.mutex);
    output_callback<float>(state, buffer);
  }
  EXPECT_EQ(buffer, std::vector<float>(120, 0.0f));
  EXPECT_EQ(shared->levels.value, std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(shared->playback.value.jitter.played(), 0u);

  // Once the lock is free again the frame plays.
  output_callback<float>(state, buffer);
  EXPECT_FLOAT_EQ(buffer[0], 20000.0f / 32767.0f);
}

// A busy levels mutex does not stop playback; the stored levels simply stay as they were.
TEST(OutputCallback, BusyLevelsLockKeepsTheLevels) {
  auto shared = make_shared_state(1);
  push_pcm(*shared, 0, std::vector<int16_t>(120, 20000));
  shared->levels.value = {0.125f, 0.25f};
  OutputCallbackState state(shared, 1);
  std::vector<float> buffer(120);
  {
    HeldElsewhere held(shared->levels.mutex);
    output_callback<float>(state, buffer);
  }
  EXPECT_FLOAT_EQ(buffer[0], 20000.0f / 32767.0f);
  EXPECT_EQ(shared->levels.value, std::make_pair(0.125f, 0.25f));
}

// Scratch is reserved at construction for at least 8192 floats, which is 4096 stereo frames. An
// unchanged data() pointer shows that no period in the loop reallocated it. Scratch is resized to
// whole frames times channels, including 0.
TEST(OutputCallback, ScratchHasRoomForLargePeriods) {
  auto shared = make_shared_state(2);
  OutputCallbackState state(shared, 2);
  EXPECT_GE(state.scratch.capacity(), 8192u);
  EXPECT_TRUE(state.scratch.empty());

  // Periods of changing length all reuse the one buffer.
  const float* storage = state.scratch.data();
  for (size_t frames : {4096u, 128u, 1u, 4096u, 0u}) {
    std::vector<float> buffer(frames * 2);
    output_callback<float>(state, buffer);
    EXPECT_EQ(state.scratch.size(), frames * 2);
    EXPECT_EQ(state.scratch.data(), storage);
  }
  // A device buffer with an incomplete last frame: only whole frames are written.
  std::vector<float> odd(7, 5.0f);
  // Seven samples at two channels are three whole frames, so scratch holds 6 and odd[6] keeps its
  // 5.0.
  output_callback<float>(state, odd);
  EXPECT_EQ(state.scratch.size(), 6u);
  EXPECT_FLOAT_EQ(odd[6], 5.0f);
}

// The callback state owns the only sender. It is held in an optional so that finish() can destroy
// it and close the queue.
struct Capture {
  std::shared_ptr<SessionShared> shared;
  std::optional<CaptureReceiver> receiver;
  std::optional<InputCallbackState> state;

  Capture(uint8_t channels, unsigned device_channels, unsigned first_channel) {
    shared = make_shared_state(channels);
    auto [sender, rx] = CaptureQueue::create();
    receiver.emplace(std::move(rx));
    state.emplace(std::move(sender), shared, device_channels, first_channel);
  }
  // Drops the callback state, so that the queue ends after its frames.
  std::vector<CaptureFrame> finish() {
    // Destroying the last sender makes receive() return nullopt after the queued frames instead of
    // blocking forever.
    state.reset();
    std::vector<CaptureFrame> out;
    while (auto f = receiver->receive()) {
      out.push_back(std::move(*f));
    }
    return out;
  }
};

// Device frame p, channel k holds p * 16 + k.
template <class Sample>
std::vector<Sample>
device_buffer(size_t first_frame, size_t frames, unsigned channels, Sample scale) {
  std::vector<Sample> b;
  for (size_t p = first_frame; p < first_frame + frames; ++p) {
    for (unsigned k = 0; k < channels; ++k) {
      // The inner cast turns the index into Sample before scaling. The outer cast brings int16_t
      // arithmetic, which is promoted to int, back to Sample.
      b.push_back(static_cast<Sample>(static_cast<Sample>(p * 16 + k) * scale));
    }
  }
  return b;
}

// The session is mono, taken from device channel 1 of 2. Five calls of 50 frames give 250 frames:
// two network frames of 120, with 10 left over.
TEST(InputCallback, CutsNetworkFramesAcrossDevicePeriods) {
  Capture c(1, 2, 1);
  for (size_t call = 0; call < 5; ++call) {
    input_callback<float>(*c.state,
                          std::span<const float>(device_buffer<float>(call * 50, 50, 2, 1.0f)));
  }
  // 250 device frames: two network frames of 120, 10 samples pending.
  EXPECT_EQ(c.state->pending.size(), 10u);
  EXPECT_GE(c.state->pending.capacity(), 120u);
  const std::vector<CaptureFrame> frames = c.finish();
  ASSERT_EQ(frames.size(), 2u);
  for (size_t f = 0; f < 2; ++f) {
    ASSERT_EQ(frames[f].size(), 120u);
    for (size_t j = 0; j < 120; ++j) {
      // Each sample is the device frame index times 16 plus channel 1, which shows that network
      // frames run on across the 50-frame call boundaries.
      ASSERT_EQ(frames[f][j], static_cast<float>((f * 120 + j) * 16 + 1));
    }
  }
}

// The stereo session takes device channels 2 and 3 of 4 and interleaves them into one frame of 240
// samples.
TEST(InputCallback, StereoFromInputChannelThreeOfFour) {
  Capture c(2, 4, 2);
  // An incomplete last device frame is ignored.
  std::vector<int16_t> buffer = device_buffer<int16_t>(0, 120, 4, 2);
  // One extra sample makes an incomplete device frame, which is left out.
  buffer.push_back(1234);
  input_callback<int16_t>(*c.state, std::span<const int16_t>(buffer));
  const std::vector<CaptureFrame> frames = c.finish();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 240u);
  for (size_t p = 0; p < 120; ++p) {
    ASSERT_EQ(frames[0][2 * p], i16_to_f32_sample(static_cast<int16_t>((p * 16 + 2) * 2)));
    ASSERT_EQ(frames[0][2 * p + 1], i16_to_f32_sample(static_cast<int16_t>((p * 16 + 3) * 2)));
  }
}

// 2^30 converts to 0.5 and INT32_MIN to exactly -1. Only the first two samples are checked.
TEST(InputCallback, ConvertsI32Samples) {
  Capture c(1, 1, 0);
  std::vector<int32_t> buffer(120, 1073741824);
  buffer[1] = -2147483647 - 1;
  input_callback<int32_t>(*c.state, std::span<const int32_t>(buffer));
  const std::vector<CaptureFrame> frames = c.finish();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], 0.5f);
  EXPECT_EQ(frames[0][1], -1.0f);
}

// One call of 1200 frames yields ten network frames, but the queue holds eight. The last two
// offers fail and those frames are lost, not kept pending.
TEST(InputCallback, DropsFramesBeyondTheQueueAndGoesOn) {
  Capture c(1, 1, 0);
  // Ten frames while the send thread is stalled: frame f starts with f * 16 * 120.
  input_callback<float>(*c.state, std::span<const float>(device_buffer<float>(0, 1200, 1, 1.0f)));
  for (size_t f = 0; f < 8; ++f) {
    std::optional<CaptureFrame> frame = c.receiver->receive();
    ASSERT_TRUE(frame.has_value());
    // Frame f begins at device frame f * 120, whose mono value is f * 120 * 16.
    EXPECT_EQ(frame->front(), static_cast<float>(f * 120 * 16));
  }
  // Frames 8 and 9 were dropped; capture goes on with frame 10.
  input_callback<float>(*c.state, std::span<const float>(device_buffer<float>(1200, 120, 1, 1.0f)));
  const std::vector<CaptureFrame> rest = c.finish();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].front(), static_cast<float>(1200 * 16));
}

// 100 stereo frames are 200 samples, too few for a network frame, so they stay pending. Once
// running is false, further periods add nothing to pending and send nothing.
TEST(InputCallback, SendsNothingOnceRunningIsCleared) {
  Capture c(2, 2, 0);
  input_callback<float>(*c.state, std::span<const float>(device_buffer<float>(0, 100, 2, 1.0f)));
  EXPECT_EQ(c.state->pending.size(), 200u);
  c.shared->running = false;
  input_callback<float>(*c.state, std::span<const float>(device_buffer<float>(100, 500, 2, 1.0f)));
  EXPECT_EQ(c.state->pending.size(), 200u);
  EXPECT_TRUE(c.finish().empty());
}

// Each error function logs one Error line on the Audio target, prefixed with the stream direction.
TEST(StreamErrors, LogAtErrorOnTheAudioTarget) {
  test::LogCapture capture({.targets = {log::Target::Audio}});
  input_stream_error("device unplugged");
  output_stream_error("underrun");
  EXPECT_EQ(capture.lines(),
            (std::vector<test::LogLine>{
                {log::Target::Audio, log::Error, "input stream error: device unplugged"},
                {log::Target::Audio, log::Error, "output stream error: underrun"}}));
}

} // namespace
} // namespace quorvel::client
