#include "quorvel/common/log_queue.hpp"

#include "quorvel/common/thread_name.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <utility>

namespace quorvel::log {

LogQueue::LogQueue(size_t capacity, Output output, DropLine drop_line)
    : capacity_(std::max<size_t>(capacity, 1))
    , ring_(new char[capacity_])
    , output_(std::move(output))
    , drop_line_(std::move(drop_line)) {
  // Target names are short: noting the last one never allocates.
  last_dropped_source_.reserve(64);
  // The writer starts with every signal blocked, whatever the thread that
  // installs logging had: a program that waits for its stop signals on a thread
  // of its own (sigwait) must never see one taken, or the process killed by
  // it, on this thread.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Owned by the queue and joined by its destructor.
  writer_ = std::thread([this] {
    set_current_thread_name("quorvel-log");
    write_loop();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

bool LogQueue::push(std::string_view line, std::string_view source) {
  bool wake;
  bool fits = true;
  {
    std::lock_guard lock(mutex_);
    // The writer waits only while nothing is queued.
    wake = size_ == 0 && taken_ == dropped_;
    if (line.size() > capacity_ - size_) {
      ++dropped_;
      last_dropped_source_.assign(source.substr(0, last_dropped_source_.capacity()));
      fits = false;
    } else {
      const size_t tail = (head_ + size_) % capacity_;
      const size_t first = std::min(line.size(), capacity_ - tail);
      if (first > 0) {
        std::memcpy(ring_.get() + tail, line.data(), first);
      }
      if (line.size() > first) {
        std::memcpy(ring_.get(), line.data() + first, line.size() - first);
      }
      size_ += line.size();
      pushed_bytes_ += line.size();
    }
  }
  if (wake) {
    queued_.notify_one();
  }
  return fits;
}

bool LogQueue::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const uint64_t bytes = pushed_bytes_;
  const uint64_t drops = dropped_;
  return written_.wait_for(
      lock, timeout, [&] { return written_bytes_ >= bytes && reported_ >= drops; });
}

uint64_t LogQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LogQueue::write_loop() {
  std::string source;
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [&] { return stopping_ || size_ > 0 || taken_ < dropped_; });
    if (size_ == 0 && taken_ == dropped_) {
      return; // stopping, everything written
    }
    // Producers only append behind head_ + size_, so the taken bytes stay put
    // while they are written without the lock.
    const size_t head = head_;
    const size_t size = size_;
    const uint64_t drops = dropped_ - taken_;
    taken_ = dropped_;
    if (drops > 0) {
      source = last_dropped_source_;
    }
    lock.unlock();
    try {
      const size_t first = std::min(size, capacity_ - head);
      if (first > 0) {
        output_(std::string_view(ring_.get() + head, first));
      }
      if (size > first) {
        output_(std::string_view(ring_.get(), size - first));
      }
      if (drops > 0) {
        output_(drop_line_(drops, source));
      }
    } catch (...) {
      // Nothing leaves this thread; what could not be written is lost.
    }
    lock.lock();
    head_ = (head + size) % capacity_;
    size_ -= size;
    written_bytes_ += size;
    reported_ += drops;
    written_.notify_all();
  }
}

} // namespace quorvel::log
