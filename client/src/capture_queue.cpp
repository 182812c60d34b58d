#include "quorvel/client/capture_queue.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <semaphore>
#include <thread>

namespace quorvel::client {

namespace detail {

// Spare frame storage: a bounded lock-free ring (Vyukov's, every slot carrying
// a turn counter) that any number of threads may put to and take from. Frames
// are swapped in and out, so neither side ever frees.
class SpareRing {
 public:
  static constexpr size_t kSize = CaptureQueue::kSpareCapacity;
  static_assert((kSize & (kSize - 1)) == 0, "the ring size must be a power of two");

  SpareRing() {
    for (size_t i = 0; i < kSize; ++i) {
      slots_[i].turn.store(i, std::memory_order_relaxed);
    }
  }

  // Swaps frame into a free slot; false when all are taken.
  bool try_put(CaptureFrame& frame) {
    size_t pos = put_pos_.load(std::memory_order_relaxed);
    while (true) {
      Slot& slot = slots_[pos & (kSize - 1)];
      const auto diff =
          static_cast<std::ptrdiff_t>(slot.turn.load(std::memory_order_acquire) - pos);
      if (diff == 0) {
        if (put_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.frame.swap(frame);
          slot.turn.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = put_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  // Swaps a spare frame into out; false when none is there.
  bool try_take(CaptureFrame& out) {
    size_t pos = take_pos_.load(std::memory_order_relaxed);
    while (true) {
      Slot& slot = slots_[pos & (kSize - 1)];
      const auto diff =
          static_cast<std::ptrdiff_t>(slot.turn.load(std::memory_order_acquire) - (pos + 1));
      if (diff == 0) {
        if (take_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out.swap(slot.frame);
          slot.turn.store(pos + kSize, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = take_pos_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Slot {
    std::atomic<size_t> turn;
    CaptureFrame frame;
  };
  std::array<Slot, kSize> slots_;
  alignas(64) std::atomic<size_t> put_pos_{0};
  alignas(64) std::atomic<size_t> take_pos_{0};
};

// A bounded lock-free ring (each slot carries a turn counter, so any number of
// senders may put without a lock and without waiting) and a semaphore that
// counts the frames put plus one token for the close. With several senders a
// frame may be complete while the slot before it is still being written, so the
// receiver goes by the count of complete frames, not by the head slot alone.
struct CaptureQueueState {
  static constexpr size_t kSize = CaptureQueue::kCapacity;
  static_assert((kSize & (kSize - 1)) == 0, "the ring size must be a power of two");

  struct Slot {
    // Equal to the put position when the slot is free for it, one above it when
    // it holds that put's frame.
    std::atomic<size_t> turn;
    CaptureFrame frame;
  };

  CaptureQueueState() {
    for (size_t i = 0; i < kSize; ++i) {
      slots[i].turn.store(i, std::memory_order_relaxed);
    }
  }

  bool try_put(CaptureFrame&& frame) {
    size_t pos = put_pos.load(std::memory_order_relaxed);
    while (true) {
      Slot& slot = slots[pos & (kSize - 1)];
      const size_t turn = slot.turn.load(std::memory_order_acquire);
      if (turn == pos) {
        if (put_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          // Moving into the emptied slot frees nothing, so no allocator call.
          slot.frame = std::move(frame);
          slot.turn.store(pos + 1, std::memory_order_release);
          committed.fetch_add(1, std::memory_order_release);
          return true;
        }
      } else if (turn < pos) {
        return false; // full: the slot still holds the frame of the previous round
      } else {
        pos = put_pos.load(std::memory_order_relaxed);
      }
    }
  }

  // Only the one receiver takes.
  std::optional<CaptureFrame> try_take() {
    Slot& slot = slots[take_pos & (kSize - 1)];
    if (slot.turn.load(std::memory_order_acquire) != take_pos + 1) {
      return std::nullopt;
    }
    CaptureFrame out;
    out.swap(slot.frame);
    slot.turn.store(take_pos + kSize, std::memory_order_release);
    ++take_pos;
    return out;
  }

  std::array<Slot, kSize> slots;
  alignas(64) std::atomic<size_t> put_pos{0};
  alignas(64) std::atomic<size_t> committed{0}; // frames completely put, ever
  size_t take_pos = 0;                          // frames taken, ever
  std::counting_semaphore<> available{0};
  SpareRing spares;
  std::atomic<size_t> senders{0};
  std::atomic<bool> receiver_alive{true};
};

} // namespace detail

namespace {

void add_sender(const std::shared_ptr<detail::CaptureQueueState>& state) {
  if (state) {
    state->senders.fetch_add(1, std::memory_order_relaxed);
  }
}

void drop_sender(std::shared_ptr<detail::CaptureQueueState>& state) {
  if (!state) {
    return;
  }
  // acq_rel: the last sender's put frames are visible to the receiver that
  // sees the count at zero.
  if (state->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    state->available.release();
  }
  state.reset();
}

} // namespace

CaptureSender::CaptureSender(std::shared_ptr<detail::CaptureQueueState> state)
    : state_(std::move(state)) {
  add_sender(state_);
}

bool CaptureSender::try_send(CaptureFrame&& frame) {
  if (!state_ || !state_->receiver_alive.load(std::memory_order_relaxed)) {
    return false;
  }
  if (!state_->try_put(std::move(frame))) {
    return false;
  }
  state_->available.release();
  return true;
}

bool CaptureSender::take_spare(CaptureFrame& out) {
  return state_ && state_->spares.try_take(out);
}

void CaptureSender::prepare_spares(size_t count, size_t samples) {
  if (!state_) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    CaptureFrame frame;
    frame.reserve(samples);
    if (!state_->spares.try_put(frame)) {
      return;
    }
  }
}

void CaptureSender::reset() {
  drop_sender(state_);
}

CaptureSender::CaptureSender(const CaptureSender& other)
    : state_(other.state_) {
  add_sender(state_);
}

CaptureSender& CaptureSender::operator=(const CaptureSender& other) {
  if (this != &other) {
    auto copy = other.state_;
    add_sender(copy);
    drop_sender(state_);
    state_ = std::move(copy);
  }
  return *this;
}

CaptureSender::CaptureSender(CaptureSender&& other) noexcept
    : state_(std::move(other.state_)) {}

CaptureSender& CaptureSender::operator=(CaptureSender&& other) noexcept {
  if (this != &other) {
    drop_sender(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

CaptureSender::~CaptureSender() {
  drop_sender(state_);
}

CaptureReceiver::CaptureReceiver(std::shared_ptr<detail::CaptureQueueState> state)
    : state_(std::move(state)) {}

std::optional<CaptureFrame> CaptureReceiver::receive() {
  if (!state_) {
    return std::nullopt;
  }
  // One token per frame put, plus one once the last sender is gone.
  state_->available.acquire();
  if (state_->committed.load(std::memory_order_acquire) > state_->take_pos) {
    // A frame is complete; the head slot is at most a few instructions away
    // from complete (its sender never waits between claiming and filling it).
    while (true) {
      if (auto frame = state_->try_take()) {
        return frame;
      }
      std::this_thread::yield();
    }
  }
  // Every frame is taken, so this was the close token: keep it for the next call.
  state_->available.release();
  return std::nullopt;
}

void CaptureReceiver::recycle(CaptureFrame&& frame) {
  if (!state_ || frame.capacity() == 0) {
    return;
  }
  frame.clear();
  CaptureFrame spare = std::move(frame);
  (void)state_->spares.try_put(spare);
}

CaptureReceiver::CaptureReceiver(CaptureReceiver&&) noexcept = default;

CaptureReceiver& CaptureReceiver::operator=(CaptureReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->receiver_alive.store(false, std::memory_order_relaxed);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

CaptureReceiver::~CaptureReceiver() {
  if (state_) {
    state_->receiver_alive.store(false, std::memory_order_relaxed);
  }
}

std::pair<CaptureSender, CaptureReceiver> CaptureQueue::create() {
  auto state = std::make_shared<detail::CaptureQueueState>();
  return {CaptureSender(state), CaptureReceiver(state)};
}

} // namespace quorvel::client
