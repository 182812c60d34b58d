// Replaces the global allocation functions of the test program with counting
// ones, to show that the device callbacks allocate and free nothing in an
// ordinary period.
#include "quorvel/client/callbacks.hpp"
#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/proto/codec.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Counted only on the thread that set the flag: allocations and frees alike.
thread_local bool counting = false;
thread_local size_t allocations = 0;

void release(void* p) noexcept {
  if (counting && p != nullptr) {
    ++allocations;
  }
  std::free(p);
}

void* allocate(size_t size) {
  if (counting) {
    ++allocations;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  return nullptr;
}

void* allocate_aligned(size_t size, std::align_val_t align) {
  if (counting) {
    ++allocations;
  }
  const auto a = static_cast<size_t>(align);
  const size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

void* checked(void* p) {
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

} // namespace

void* operator new(size_t size) {
  return checked(allocate(size));
}
void* operator new[](size_t size) {
  return checked(allocate(size));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new(size_t size, std::align_val_t align) {
  return checked(allocate_aligned(size, align));
}
void* operator new[](size_t size, std::align_val_t align) {
  return checked(allocate_aligned(size, align));
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
// Every allocation function above takes its memory from malloc, so free is the
// matching release; GCC cannot see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, size_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
#pragma GCC diagnostic pop

namespace quorvel::client {
namespace {

// Allocator calls (allocations plus frees) on this thread while alive.
class CountAllocations {
 public:
  CountAllocations() {
    allocations = 0;
    counting = true;
  }
  ~CountAllocations() { counting = false; }
  size_t stop() {
    counting = false;
    return allocations;
  }
};

TEST(RealtimeAlloc, CountingSeesAllocationsAndFrees) {
  CountAllocations count;
  { auto v = std::make_unique<std::vector<float>>(16); }
  EXPECT_EQ(count.stop(), 4u);
}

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

} // namespace
} // namespace quorvel::client
