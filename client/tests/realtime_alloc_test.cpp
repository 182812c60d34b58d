// Replaces the global allocation functions of the test program with counting
// ones, to show that the device callbacks allocate nothing in an ordinary period.
#include "quorvel/client/callbacks.hpp"
#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/proto/codec.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

// Counted only on the thread that set the flag.
thread_local bool counting = false;
thread_local size_t allocations = 0;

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
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace quorvel::client {
namespace {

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

TEST(RealtimeAlloc, CountingSeesAllocations) {
  CountAllocations count;
  auto v = std::make_unique<std::vector<float>>(16);
  EXPECT_GE(count.stop(), 2u);
}

TEST(RealtimeAlloc, OutputPeriodAllocatesNothing) {
  constexpr uint16_t kFrameSize = 120;
  constexpr size_t kDeviceFrames = 128;
  auto shared = std::make_shared<SessionShared>(1, kFrameSize, 2, 3, std::nullopt);
  auto encoder = proto::Encoder::create(proto::CodecKind::Opus, 192000, 2);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().text();

  uint32_t seq = 0;
  std::vector<float> pcm(size_t{kFrameSize} * 2);
  auto feed = [&] {
    // Keep the jitter buffer above what two pops take, as the receive thread would.
    std::lock_guard lock(shared->playback.mutex);
    proto::JitterBuffer& jitter = shared->playback.value.jitter;
    while (jitter.buffered() < jitter.target() + 1) {
      for (size_t i = 0; i < kFrameSize; ++i) {
        const float s = 0.3f * std::sin(static_cast<float>(seq * kFrameSize + i) * 0.05f);
        pcm[2 * i] = s;
        pcm[2 * i + 1] = -s;
      }
      auto payload = encoder->encode(pcm);
      ASSERT_TRUE(payload.has_value());
      jitter.push(seq++, proto::EncodedFrame{proto::CodecKind::Opus, std::move(*payload)});
    }
  };

  OutputCallbackState state(shared, 2);
  std::vector<float> buffer(kDeviceFrames * 2);
  feed();
  output_callback<float>(state, buffer); // warm-up: the decoder makes its Opus state

  for (int period = 1; period <= 300; ++period) {
    feed();
    CountAllocations count;
    output_callback<float>(state, buffer);
    ASSERT_EQ(count.stop(), 0u) << "period " << period;
  }

  std::lock_guard lock(shared->playback.mutex);
  EXPECT_EQ(shared->playback.value.jitter.lost(), 0u);
  EXPECT_GE(shared->playback.value.jitter.played(), 301u * kDeviceFrames / kFrameSize);
  EXPECT_GT(shared->levels.value.first, 0.01f);
}

TEST(RealtimeAlloc, CaptureAllocatesOncePerFinishedFrame) {
  auto shared = std::make_shared<SessionShared>(1, 120, 2, 3, std::nullopt);
  auto [sender, receiver] = CaptureQueue::create();
  InputCallbackState state(std::move(sender), shared, 2, 0);
  std::vector<int16_t> buffer(128 * 2, 1000);

  size_t samples = 0;
  for (int period = 0; period < 100; ++period) {
    const size_t finished = (samples + buffer.size()) / 240 - samples / 240;
    samples += buffer.size();
    size_t counted;
    {
      CountAllocations count;
      input_callback<int16_t>(state, std::span<const int16_t>(buffer));
      counted = count.stop();
    }
    ASSERT_EQ(counted, finished) << "period " << period;
    for (size_t i = 0; i < finished; ++i) {
      ASSERT_TRUE(receiver.receive().has_value());
    }
  }
}

} // namespace
} // namespace quorvel::client
