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
// one more sending end; the queue closes when the last one is gone. Beside the
// frames the queue keeps spare frame storage that the receiving end gives back,
// so that a real-time sender never needs the allocator.
// Thread-safe: one thread per copy. Realtime-safe: try_send and take_spare yes
// (never wait, allocate or free; try_send into an empty queue wakes the
// receiver with one system call); reset and the destructor no (the last end
// frees the queue).
class CaptureSender {
 public:
  CaptureSender() = default;
  // Puts the frame into the queue without waiting; false when the queue is full
  // or the receiving end is gone, and then the frame is left as it was (its
  // storage can be reused).
  bool try_send(CaptureFrame&& frame);
  // Moves spare storage (empty, with its capacity) into out, which must hold
  // no storage of its own; false when none is spare.
  bool take_spare(CaptureFrame& out);
  // Adds `count` spare frames with room for `samples` each. Allocates: call
  // before streaming.
  void prepare_spares(size_t count, size_t samples);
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

// Receiving end, owned by the send thread. Thread-safe: one thread.
// Realtime-safe: no (receive waits; recycle may free).
class CaptureReceiver {
 public:
  CaptureReceiver() = default;
  // Waits for the next frame; none when the queue has no sending end left and
  // is empty.
  std::optional<CaptureFrame> receive();
  // Gives a received frame's storage back to the senders; frees it when enough
  // are spare already.
  void recycle(CaptureFrame&& frame);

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
  // Spare storage the queue can keep: more than the frames that can be on
  // their way at once (queued, being encoded, being filled).
  static constexpr size_t kSpareCapacity = 16;
  // A new queue: its first sending end and its receiving end. Allocates.
  static std::pair<CaptureSender, CaptureReceiver> create();
};

} // namespace quorvel::client
