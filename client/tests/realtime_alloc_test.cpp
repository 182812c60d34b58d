// Shows that the device callbacks allocate and free nothing in an ordinary
// period.
#include "quorvel/client/callbacks.hpp"
#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/jitter_buffer.hpp"
#include "quorvel/testing/allocation_counter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel::client {
namespace {

// Allocator calls (allocations plus frees) on this thread while alive.
using CountAllocations = test::AllocationCounter;

template <class Sample>
void output_periods_allocate_nothing(proto::CodecKind kind) {
  constexpr uint16_t kFrameSize = 120;
  constexpr size_t kDeviceFrames = 128;
  auto shared = std::make_shared<SessionShared>(1, kFrameSize, 2, 3, std::nullopt);
  auto encoder = proto::Encoder::create(kind, 192000, 2);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().text();

  uint32_t seq = 0;
  std::vector<float> pcm(size_t{kFrameSize} * 2);
  auto feed = [&] {
    // Keep the jitter buffer above what two pops take, as the receive thread
    // would: under the playback lock, so the push must not allocate either.
    std::lock_guard lock(shared->playback.mutex);
    proto::JitterBuffer& jitter = shared->playback.value.jitter;
    while (jitter.buffered() < jitter.target() + 1) {
      for (size_t i = 0; i < kFrameSize; ++i) {
        // Loud enough that the decoded frame overshoots full scale now and then.
        const float s = 1.2f * std::sin(static_cast<float>(seq * kFrameSize + i) * 0.05f);
        pcm[2 * i] = s;
        pcm[2 * i + 1] = -s;
      }
      auto payload = encoder->encode(pcm);
      ASSERT_TRUE(payload.has_value());
      CountAllocations count;
      jitter.push(seq++, proto::EncodedFrame{kind, *payload});
      ASSERT_EQ(count.stop(), 0u) << "push of frame " << seq - 1;
    }
  };

  OutputCallbackState state(shared, 2);
  std::vector<Sample> buffer(kDeviceFrames * 2);
  feed();
  output_callback<Sample>(state, buffer); // warm-up: the decoder makes its Opus state

  for (int period = 1; period <= 300; ++period) {
    feed();
    CountAllocations count;
    output_callback<Sample>(state, buffer);
    ASSERT_EQ(count.stop(), 0u) << "period " << period;
  }

  std::lock_guard lock(shared->playback.mutex);
  EXPECT_EQ(shared->playback.value.jitter.lost(), 0u);
  EXPECT_GE(shared->playback.value.jitter.played(), 301u * kDeviceFrames / kFrameSize);
  EXPECT_GT(shared->levels.value.first, 0.01f);
}

TEST(RealtimeAlloc, OutputPeriodAllocatesNothing) {
  {
    SCOPED_TRACE("F32, Opus");
    output_periods_allocate_nothing<float>(proto::CodecKind::Opus);
  }
  {
    SCOPED_TRACE("F32, PCM");
    output_periods_allocate_nothing<float>(proto::CodecKind::Pcm16);
  }
  {
    SCOPED_TRACE("I16, Opus");
    output_periods_allocate_nothing<int16_t>(proto::CodecKind::Opus);
  }
  {
    SCOPED_TRACE("I16, PCM");
    output_periods_allocate_nothing<int16_t>(proto::CodecKind::Pcm16);
  }
}

// A stream of frames that libopus rejects, after a good one made the decoder's
// state: every period decodes, fails and conceals without allocating.
template <class Sample>
void corrupt_frames_allocate_nothing() {
  constexpr uint16_t kFrameSize = 120;
  constexpr size_t kDeviceFrames = 128;
  // A code-3 packet (CELT, 2.5 ms, stereo) that claims no frames.
  const proto::EncodedFrame corrupt{proto::CodecKind::Opus, {0xe7, 0x00}};
  {
    proto::Decoder probe;
    std::vector<float> out(size_t{kFrameSize} * 2);
    const auto result = probe.decode(proto::CodecKind::Opus, 2, corrupt.payload, out);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().text(), "opus: opus_decode_float: corrupted stream");
  }

  auto shared = std::make_shared<SessionShared>(1, kFrameSize, 2, 3, std::nullopt);
  auto encoder = proto::Encoder::create(proto::CodecKind::Opus, 192000, 2);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().text();
  std::vector<float> pcm(size_t{kFrameSize} * 2);
  for (size_t i = 0; i < kFrameSize; ++i) {
    pcm[2 * i] = pcm[2 * i + 1] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  }
  const auto good = encoder->encode(pcm);
  ASSERT_TRUE(good.has_value());

  uint32_t seq = 0;
  auto feed = [&](const proto::EncodedFrame& frame) {
    std::lock_guard lock(shared->playback.mutex);
    proto::JitterBuffer& jitter = shared->playback.value.jitter;
    while (jitter.buffered() < jitter.target() + 1) {
      jitter.push(seq++, frame);
    }
  };

  OutputCallbackState state(shared, 2);
  std::vector<Sample> buffer(kDeviceFrames * 2);
  feed(proto::EncodedFrame{proto::CodecKind::Opus, *good});
  output_callback<Sample>(state, buffer); // warm-up: the decoder makes its Opus state
  {
    std::lock_guard lock(shared->playback.mutex);
    ASSERT_TRUE(shared->playback.value.decoder.has_opus_state());
  }

  for (int period = 1; period <= 100; ++period) {
    feed(corrupt);
    CountAllocations count;
    output_callback<Sample>(state, buffer);
    ASSERT_EQ(count.stop(), 0u) << "period " << period;
  }

  // The corrupt frames were played (decoded and concealed), not lost.
  std::lock_guard lock(shared->playback.mutex);
  EXPECT_EQ(shared->playback.value.jitter.lost(), 0u);
  EXPECT_GE(shared->playback.value.jitter.played(), 101u * kDeviceFrames / kFrameSize);
}

TEST(RealtimeAlloc, CorruptOpusFramesAllocateNothing) {
  {
    SCOPED_TRACE("F32");
    corrupt_frames_allocate_nothing<float>();
  }
  {
    SCOPED_TRACE("I16");
    corrupt_frames_allocate_nothing<int16_t>();
  }
}

// The capture callback against a send thread that encodes and recycles each
// frame, as the session's does.
template <class Sample>
void capture_periods_allocate_nothing(proto::CodecKind kind) {
  constexpr uint16_t kFrameSize = 120;
  auto shared = std::make_shared<SessionShared>(1, kFrameSize, 2, 3, std::nullopt);
  auto [sender, receiver] = CaptureQueue::create();
  auto encoder = proto::Encoder::create(kind, 192000, 2);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().text();
  std::atomic<size_t> encoded{0};
  std::thread send_thread([&, receiver = std::move(receiver)]() mutable {
    while (auto frame = receiver.receive()) {
      if (encoder->encode(*frame)) {
        encoded.fetch_add(1, std::memory_order_relaxed);
      }
      receiver.recycle(std::move(*frame));
    }
  });

  constexpr size_t kPeriods = 300;
  constexpr size_t kDeviceFrames = 128;
  constexpr size_t kFrameLen = size_t{kFrameSize} * 2;
  std::vector<Sample> buffer(kDeviceFrames * 2);
  size_t worst = 0;
  size_t finished = 0;
  {
    InputCallbackState state(std::move(sender), shared, 2, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (size_t period = 0; period < kPeriods; ++period) {
      CountAllocations count;
      input_callback<Sample>(state, std::span<const Sample>(buffer));
      worst = std::max(worst, count.stop());
      // Let the send thread catch up, so that every frame goes through the
      // queue and its storage comes back.
      finished = (period + 1) * buffer.size() / kFrameLen;
      while (encoded.load() < finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  } // the last sending end goes: the send thread ends
  send_thread.join();
  EXPECT_EQ(worst, 0u);
  EXPECT_EQ(encoded.load(), finished);
}

TEST(RealtimeAlloc, CapturePeriodAllocatesNothing) {
  {
    SCOPED_TRACE("F32, Opus");
    capture_periods_allocate_nothing<float>(proto::CodecKind::Opus);
  }
  {
    SCOPED_TRACE("F32, PCM");
    capture_periods_allocate_nothing<float>(proto::CodecKind::Pcm16);
  }
  {
    SCOPED_TRACE("I16, Opus");
    capture_periods_allocate_nothing<int16_t>(proto::CodecKind::Opus);
  }
  {
    SCOPED_TRACE("I16, PCM");
    capture_periods_allocate_nothing<int16_t>(proto::CodecKind::Pcm16);
  }
}

// The receive thread pushes under the playback lock that the output callback
// try-locks, so no path of push or pop may allocate at the depths the buffer
// is made for. Each script plays one path; `reached` shows that it did.
struct JitterScript {
  const char* name;
  unsigned target;
  unsigned max;
  void (*run)(proto::JitterBuffer& jitter, const proto::EncodedFrame& frame);
  bool (*reached)(const proto::JitterBuffer& jitter);
};

constexpr uint64_t kWrap = uint64_t{1} << 32;
// A held-back frame number meaning none is held.
constexpr uint32_t kNoFrame = UINT32_MAX;

const JitterScript kJitterScripts[] = {
    {"in order",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       for (uint32_t s = 0; s < 300; ++s) {
         j.push(s, f);
         j.pop();
       }
     },
     [](const proto::JitterBuffer& j) { return j.played() >= 290 && j.lost() == 0; }},
    {"reordered, duplicated and late frames",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       // The frame sent once its period was concealed; kNoFrame while none.
       // (Not an optional: GCC at -O1 under TSan warns that it may be unset.)
       uint32_t held = kNoFrame;
       for (uint32_t s = 20; s < 400; s += 2) {
         j.push(s + 1, f);
         if (s % 20 == 0) {
           held = s;
         } else {
           j.push(s, f);
           j.push(s, f);
         }
         if (s >= 40) {
           j.push(s - 9, f); // a copy of a frame played
         }
         j.pop();
         j.pop();
         if (held != kNoFrame && static_cast<uint32_t>(*j.next_seq()) > held) {
           j.push(held, f);
           held = kNoFrame;
         }
       }
     },
     [](const proto::JitterBuffer& j) { return j.late() >= 15 && j.played() >= 300; }},
    {"bursts trimmed to the depth",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       uint32_t s = 0;
       for (int round = 0; round < 10; ++round) {
         for (int i = 0; i < 20; ++i) {
           j.push(s++, f);
         }
         for (int i = 0; i < 20; ++i) {
           j.pop();
         }
       }
     },
     [](const proto::JitterBuffer& j) { return j.played() > 0 && j.played() < 150; }},
    {"late frames grow the target to its maximum, then the full depth arrives",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       uint32_t s = 0;
       uint32_t held = kNoFrame; // sent once its period was concealed
       for (; s < 3000; ++s) {
         if (held == kNoFrame && s % 8 == 0) {
           held = s;
         } else {
           j.push(s, f);
         }
         j.pop();
         if (held != kNoFrame && static_cast<uint32_t>(*j.next_seq()) > held) {
           j.push(held, f);
           held = kNoFrame;
         }
       }
       for (int i = 0; i < 40; ++i) {
         j.push(s++, f);
       }
     },
     [](const proto::JitterBuffer& j) { return j.target() == 32 && j.buffered() == 34; }},
    {"the deepest prepared target, full",
     64,
     64,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       uint32_t s = 0;
       for (int round = 0; round < 5; ++round) {
         for (int i = 0; i < 30; ++i) {
           j.pop();
         }
         for (int i = 0; i < 70; ++i) {
           j.push(s++, f);
         }
       }
     },
     [](const proto::JitterBuffer& j) { return j.buffered() == 66 && j.played() > 0; }},
    {"a lone far frame now and then",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       for (uint32_t s = 0; s < 300; ++s) {
         j.push(s, f);
         if (s % 50 == 25) {
           j.push(s + 100'000, f);
         }
         j.pop();
       }
     },
     [](const proto::JitterBuffer& j) { return j.played() >= 290 && j.lost() == 0; }},
    {"a sender that restarted its numbers takes over",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       for (uint32_t s = 0; s < 200; ++s) {
         j.push(s, f);
         j.pop();
       }
       for (int i = 0; i < 20; ++i) {
         j.pop();
       }
       for (uint32_t s = 0; s < 100; ++s) {
         j.push(s, f);
         j.pop();
       }
     },
     [](const proto::JitterBuffer& j) { return j.highest_seq() == kWrap + 99; }},
    {"numbers wrapping past 32 bits",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       uint32_t s = 0xffff'ff00u;
       for (int i = 0; i < 512; ++i) {
         j.push(s++, f);
         j.pop();
       }
     },
     [](const proto::JitterBuffer& j) {
       return j.highest_seq() == 2 * kWrap + 0xff && j.lost() == 0;
     }},
    {"oversized payloads dropped",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       proto::EncodedFrame big = f;
       big.payload.resize(proto::FramePayload::kCapacity + 1);
       for (uint32_t s = 0; s < 300; ++s) {
         j.push(s, s % 2 == 0 ? f : big);
         j.pop();
       }
     },
     [](const proto::JitterBuffer& j) { return j.lost() >= 100 && j.played() >= 100; }},
    {"stalls that run the buffer empty",
     3,
     32,
     [](proto::JitterBuffer& j, const proto::EncodedFrame& f) {
       uint32_t s = 0;
       for (int round = 0; round < 20; ++round) {
         for (int i = 0; i < 10; ++i) {
           j.push(s++, f);
           j.pop();
         }
         for (int i = 0; i < 10; ++i) {
           j.pop();
         }
       }
     },
     [](const proto::JitterBuffer& j) { return j.lost() > 0 && j.played() >= 100; }},
};

TEST(RealtimeAlloc, JitterBufferPushAndPopAllocateNothing) {
  const proto::EncodedFrame frame{proto::CodecKind::Opus, {0xfc, 0xff, 0xfe}};
  for (const JitterScript& script : kJitterScripts) {
    SCOPED_TRACE(script.name);
    proto::JitterBuffer jitter(script.target, script.max);
    CountAllocations count;
    script.run(jitter, frame);
    EXPECT_EQ(count.stop(), 0u);
    EXPECT_TRUE(script.reached(jitter))
        << "played " << jitter.played() << ", lost " << jitter.lost() << ", late " << jitter.late()
        << ", target " << jitter.target() << ", buffered " << jitter.buffered();
  }
}

} // namespace
} // namespace quorvel::client
