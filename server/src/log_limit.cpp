/*
 * Limits how often one kind of log line appears: within each window of kWindowUs at most kLines
 * lines are admitted and the rest are counted. Once the window has ended, the next admit or report
 * call logs that count as a single "left out" line.
 */
#include "quorvel/server/log_limit.hpp"

#include <utility>

namespace quorvel::server {

void LogLimit::close_ended_window(uint64_t now_us) {
  // A clock that went backwards ends nothing.
  if (window_start_us_ && now_us >= *window_start_us_ && now_us - *window_start_us_ >= kWindowUs) {
    window_start_us_.reset();
    ready_ += std::exchange(left_out_, 0);
  }
}

void LogLimit::report(uint64_t now_us) {
  close_ended_window(now_us);
  if (ready_ == 0) {
    return;
  }
  const uint64_t n = std::exchange(ready_, 0);
  log::event(log::Target::Server, level_, log::message("left out {} more \"{}\" lines", n, what_));
}

bool LogLimit::admit(uint64_t now_us) {
  report(now_us);
  if (!window_start_us_) {
    window_start_us_ = now_us;
    lines_ = 0;
  }
  if (lines_ < kLines) {
    ++lines_;
    return true;
  }
  ++left_out_;
  return false;
}

} // namespace quorvel::server
