#pragma once

#include "quorvel/common/log.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <spdlog/common.h>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

// One event as a logger received it: the message with its fields, without
// time stamp or level prefix.
struct LogLine {
  log::Target target;
  log::Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Captures the events written to the loggers of some targets for as long as it
// lives, then gives each logger back the sinks and level it had. Not nestable
// with another capture of the same target unless the inner one ends first.
// Thread-safe: construction and destruction no (they change the loggers' sink
// lists, which no other thread may log through meanwhile); the queries yes.
// Realtime-safe: no.
class LogCapture {
 public:
  struct Options {
    // The targets to capture; empty: every target.
    std::vector<log::Target> targets{};
    // The level the loggers are set to while captured; none: left as it is.
    std::optional<log::Level> level{};
    // Replace the loggers' sinks instead of adding to them, so the test's
    // output stays quiet.
    bool only = false;
  };

  LogCapture()
      : LogCapture(Options{}) {}
  explicit LogCapture(Options options);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // The texts of every line, in order.
  std::vector<std::string> texts() const;
  // The lines whose text starts with the prefix.
  std::vector<LogLine> starting_with(std::string_view prefix) const;
  // How many lines of the target and level have exactly this text.
  size_t count(log::Target target, log::Level level, std::string_view text) const;
  // Waits until count(target, level, text) > 0.
  bool wait_for(log::Target target,
                log::Level level,
                std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
  void clear();

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
  };
  struct Attached {
    log::Target target;
    spdlog::sink_ptr sink;
    std::vector<spdlog::sink_ptr> old_sinks;
    log::Level old_level;
  };

  std::shared_ptr<Store> store_;
  std::vector<Attached> attached_;
  Options options_;
};

} // namespace quorvel::test
