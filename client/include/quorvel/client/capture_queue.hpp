#pragma once

#include <memory>
#include <optional>
#include <vector>

namespace quorvel::client {

namespace detail {
struct CaptureQueueState;
}

using CaptureFrame = std::vector<float>;

// Sending end of the bounded capture queue (8 frames). Copyable: every copy is
// one more sending end; the queue closes when the last one is gone.
// Thread-safe: one sender per copy. Realtime-safe: try_send never waits or allocates.
class CaptureSender {
 public:
  CaptureSender() = default;
  // Puts the frame into the queue without waiting; false (frame dropped) when
  // the queue is full or the receiving end is gone.
  bool try_send(CaptureFrame&& frame);
  // Releases this sending end.
  void reset();
  explicit operator bool() const { return static_cast<bool>(state_); }

  CaptureSender(const CaptureSender& other);
  CaptureSender& operator=(const CaptureSender& other);
  CaptureSender(CaptureSender&& other) noexcept;
  CaptureSender& operator=(CaptureSender&& other) noexcept;
  ~CaptureSender();

 private:
  friend struct CaptureQueue;
  explicit CaptureSender(std::shared_ptr<detail::CaptureQueueState> state);
  std::shared_ptr<detail::CaptureQueueState> state_;
};

// Receiving end, owned by the send thread.
class CaptureReceiver {
 public:
  CaptureReceiver() = default;
  // Waits for the next frame; none when the queue has no sending end left and
  // is empty.
  std::optional<CaptureFrame> receive();

  CaptureReceiver(CaptureReceiver&&) noexcept;
  CaptureReceiver& operator=(CaptureReceiver&&) noexcept;
  ~CaptureReceiver();

 private:
  friend struct CaptureQueue;
  explicit CaptureReceiver(std::shared_ptr<detail::CaptureQueueState> state);
  std::shared_ptr<detail::CaptureQueueState> state_;
};

struct CaptureQueue {
  static constexpr size_t kCapacity = 8;
  // A new queue: its first sending end and its receiving end.
  static std::pair<CaptureSender, CaptureReceiver> create();
};

} // namespace quorvel::client
