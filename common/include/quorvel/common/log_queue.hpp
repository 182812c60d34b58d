#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::log {

// Formatted log lines on their way from the threads that log to the one thread
// that writes them, so that no thread that logs waits for the output (a pipe
// whose reader stopped reading, a terminal held with Ctrl-S). Bounded: a line
// that does not fit is dropped and counted, and once the output takes bytes
// again the writer reports the count in a line of its own.
class LogQueue {
 public:
  // Writes bytes to the output; may block for as long as the output does.
  // Called on the writer thread only.
  using Output = std::function<void(std::string_view bytes)>;
  // The line reporting `count` dropped lines, the last of them logged by the
  // logger named `source`. Called on the writer thread only.
  using DropLine = std::function<std::string(uint64_t count, std::string_view source)>;

  // Starts the writer thread "quorvel-log", owned by the queue. The queue holds
  // at most `capacity` bytes of lines not yet written.
  LogQueue(size_t capacity, Output output, DropLine drop_line);
  // Writes what is queued, then ends and joins the writer: waits for as long as
  // the output blocks (a queue that serves a stalled output must never be
  // destroyed; the process's own one lives until the process ends).
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues the line (its bytes exactly as they are to be written). False when
  // it did not fit: it is dropped and counted.
  // Thread-safe: yes. Realtime-safe: no (a short lock and a copy; it never
  // waits for the output and never allocates).
  bool push(std::string_view line, std::string_view source);

  // Waits until every line queued before the call and the report of every line
  // dropped before it have been written, at most `timeout`. False on time-out
  // (the output does not take bytes fast enough, or not at all).
  // Thread-safe: yes. Realtime-safe: no (waits).
  bool flush(std::chrono::milliseconds timeout);

  // Lines dropped since the queue started.
  // Thread-safe: yes. Realtime-safe: no (a short lock).
  uint64_t dropped() const;

 private:
  void write_loop();

  const size_t capacity_;
  const std::unique_ptr<char[]> ring_;
  const Output output_;
  const DropLine drop_line_;

  mutable std::mutex mutex_;
  std::condition_variable queued_;  // lines or a drop report for the writer, or stopping
  std::condition_variable written_; // progress for flush()
  size_t head_ = 0;                 // first byte not yet written
  size_t size_ = 0;                 // bytes queued from head_ on, those being written included
  uint64_t pushed_bytes_ = 0;
  uint64_t written_bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t reported_ = 0; // dropped lines whose report has been written
  uint64_t taken_ = 0;    // dropped lines whose report the writer has taken
  std::string last_dropped_source_;
  bool stopping_ = false;
  std::thread writer_;
};

} // namespace quorvel::log
