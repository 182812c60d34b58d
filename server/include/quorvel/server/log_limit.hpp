#pragma once

#include "quorvel/common/log.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::server {

// Bounds the log lines of one kind that other hosts cause (joins, leaves,
// tempo changes, undecodable datagrams): at most kLines in a window of a second
// that opens with the first line. The rest are counted, and once the window
// has ended one line says how many were left out:
//   left out {n} more "{what}" lines
// It is written, at the kind's level, before the next line of the kind or by
// report(), whichever comes first. A session that behaves normally stays below
// the limit and logs every event.
// Thread-safe: no. Realtime-safe: yes, except when a line about left-out lines
// is written.
class LogLimit {
 public:
  static constexpr unsigned kLines = 5;
  static constexpr uint64_t kWindowUs = 1'000'000;

  // `what` names the kind in the left-out line; it must outlive the limit.
  LogLimit(std::string_view what, log::Level level)
      : what_(what)
      , level_(level) {}

  // Reports the lines left out in windows over by `now_us`, then tells whether
  // a line of this kind may be written; one that may not is counted.
  bool admit(uint64_t now_us);
  // Reports the lines left out in windows over by `now_us`, if any.
  void report(uint64_t now_us);

  // Lines left out and not yet reported.
  uint64_t left_out() const { return left_out_ + ready_; }

 private:
  void close_ended_window(uint64_t now_us);

  std::string_view what_;
  log::Level level_;
  std::optional<uint64_t> window_start_us_; // none: no window open
  unsigned lines_ = 0;                      // admitted in the open window
  uint64_t left_out_ = 0;                   // of the open window
  uint64_t ready_ = 0;                      // of ended windows, not yet reported
};

} // namespace quorvel::server
