#include "quorvel/common/log.hpp"

#include "quorvel/common/log_queue.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorvel::log {
namespace {

constexpr std::array<Target, 7> kTargets{Target::Server,
                                         Target::Engine,
                                         Target::Session,
                                         Target::Audio,
                                         Target::Link,
                                         Target::Cli,
                                         Target::App};

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool parse_level(std::string_view text, Level& out) {
  std::string lower;
  for (char c : text) {
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  static const std::array<std::pair<std::string_view, Level>, 7> names{{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  }};
  for (const auto& [name, level] : names) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

// Upper-case level name, padded to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void
  format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> names{
        "TRACE", "DEBUG", " INFO", " WARN", "ERROR", "CRIT", "OFF"};
    auto name = names[static_cast<size_t>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::mutex install_mutex;
// Loggers are kept alive for the whole process (a repeated install() keeps the
// old ones too), so the lock-free fast path below never sees a dangling pointer.
// Never destroyed: detached threads (the client's network threads) may still
// write an event while the process exits.
auto& owned = *new std::vector<std::shared_ptr<spdlog::logger>>;
std::array<std::atomic<spdlog::logger*>, kTargets.size()> loggers{};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

// As spdlog's colour console sink writes a line: the formatter's colour range
// (the level) in the level's colour.
void format_line(spdlog::formatter& formatter,
                 const spdlog::details::log_msg& msg,
                 bool colour,
                 spdlog::memory_buf_t& out) {
  static constexpr std::array<std::string_view, 7> colours{
      "\033[37m",        // trace: white
      "\033[36m",        // debug: cyan
      "\033[32m",        // info: green
      "\033[33m\033[1m", // warn: yellow bold
      "\033[31m\033[1m", // error: red bold
      "\033[1m\033[41m", // critical: bold on red
      "\033[m",          // off: reset
  };
  static constexpr std::string_view reset = "\033[m";
  msg.color_range_start = 0;
  msg.color_range_end = 0;
  spdlog::memory_buf_t formatted;
  formatter.format(msg, formatted);
  const std::string_view text(formatted.data(), formatted.size());
  if (!colour || msg.color_range_end <= msg.color_range_start) {
    out.append(text);
    return;
  }
  const auto colour_code = colours[static_cast<size_t>(msg.level)];
  out.append(text.substr(0, msg.color_range_start));
  out.append(colour_code);
  out.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
  out.append(reset);
  out.append(text.substr(msg.color_range_end));
}

// Standard output as the writer thread sees it: every byte, however long the
// reader takes; the bytes are lost when it is closed or fails.
void write_to_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output made non-blocking by someone sharing it.
      pollfd fd{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&fd, 1, -1);
    } else {
      return;
    }
  }
}

// Whether the writer's own report of dropped lines is coloured, as the lines
// of the last install() are.
std::atomic<bool> colour_reports{false};

// Whether the last flush() gave up on a stalled output.
std::atomic<bool> last_flush_timed_out{false};

// Large enough for a burst of joins or a status line of a full session; a
// stalled output fills it and then costs nothing more.
constexpr size_t kQueueBytes = size_t{1} << 20;

std::string dropped_report(spdlog::formatter& formatter, uint64_t count, std::string_view source) {
  const auto text = fmt::format("{} log {} dropped: standard output did not take them in time",
                                count,
                                count == 1 ? "line" : "lines");
  spdlog::details::log_msg msg(source, spdlog::level::warn, text);
  spdlog::memory_buf_t line;
  format_line(formatter, msg, colour_reports.load(std::memory_order_relaxed), line);
  return std::string(line.data(), line.size());
}

// The queue between every logging thread and standard output. Never destroyed:
// at exit its writer may be blocked in a write that never returns, and
// detached threads may still log.
LogQueue& console_queue() {
  static LogQueue* const queue = [] {
    std::shared_ptr<spdlog::formatter> formatter = make_formatter();
    auto* q =
        new LogQueue(kQueueBytes, write_to_stdout, [formatter](uint64_t n, std::string_view s) {
          return dropped_report(*formatter, n, s);
        });
    // What was logged just before a normal exit is still written, unless the
    // output is stalled: then the process ends without it, and without a
    // second wait when the program's own flush has just timed out.
    std::atexit([] {
      if (!last_flush_timed_out.load()) {
        flush(kExitFlushTimeout);
      }
    });
    return q;
  }();
  return *queue;
}

// Formats each line on the thread that logs it and hands it to the writer
// thread: logging never waits for standard output.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink(LogQueue& queue, bool colour)
      : queue_(queue)
      , colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    format_line(*formatter_, msg, colour_, line);
    queue_.push(std::string_view(line.data(), line.size()),
                std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  }
  void flush_() override {}

 private:
  LogQueue& queue_;
  const bool colour_;
};

std::shared_ptr<spdlog::sinks::sink> make_sink() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = (no_color == nullptr || no_color[0] == '\0') &&
                      spdlog::details::os::in_terminal(stdout) &&
                      spdlog::details::os::is_color_terminal();
  colour_reports.store(colour, std::memory_order_relaxed);
  auto sink = std::make_shared<ConsoleSink>(console_queue(), colour);
  sink->set_formatter(make_formatter());
  return sink;
}

void install_locked() {
  Filter filter;
  if (const char* env = std::getenv("SPDLOG_LEVEL"); env != nullptr) {
    Filter parsed;
    if (parse_filter(env, parsed)) {
      filter = parsed;
    }
  }
  auto sink = make_sink();
  for (size_t i = 0; i < kTargets.size(); ++i) {
    auto name = std::string(target_name(kTargets[i]));
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(filter.level_for(name));
    loggers[i].store(logger.get(), std::memory_order_release);
    owned.push_back(std::move(logger));
  }
}

} // namespace

std::string_view target_name(Target target) {
  switch (target) {
  case Target::Server:
    return "quorvel_server";
  case Target::Engine:
    return "quorvel_client::engine";
  case Target::Session:
    return "quorvel_client::session";
  case Target::Audio:
    return "quorvel_client::audio";
  case Target::Link:
    return "quorvel_client::link";
  case Target::Cli:
    return "quorvel_cli";
  case Target::App:
    return "quorvel";
  }
  return "quorvel";
}

Level Filter::level_for(std::string_view target) const {
  // The longest matching target prefix (at a module boundary) wins.
  Level level = fallback;
  size_t best = 0;
  for (const auto& [name, l] : targets) {
    bool matches =
        target == name || (target.size() > name.size() && target.substr(0, name.size()) == name &&
                           target.substr(name.size(), 2) == "::");
    if (matches && name.size() >= best) {
      best = name.size();
      level = l;
    }
  }
  return level;
}

bool parse_filter(std::string_view text, Filter& out) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string item = trim_ascii(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      Level level;
      if (eq == std::string::npos) {
        if (parse_level(item, level)) {
          filter.fallback = level;
        } else if (item.find_first_of(" \t") == std::string::npos) {
          filter.targets.emplace_back(item, spdlog::level::trace);
        } else {
          return false;
        }
      } else {
        std::string name = trim_ascii(std::string_view(item).substr(0, eq));
        if (name.empty() ||
            !parse_level(trim_ascii(std::string_view(item).substr(eq + 1)), level)) {
          return false;
        }
        filter.targets.emplace_back(std::move(name), level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  if (!any) {
    return false;
  }
  out = std::move(filter);
  return true;
}

void install() {
  std::lock_guard lock(install_mutex);
  install_locked();
}

spdlog::logger& logger(Target target) {
  auto index = static_cast<size_t>(target);
  if (auto* l = loggers[index].load(std::memory_order_acquire); l != nullptr) {
    return *l;
  }
  std::lock_guard lock(install_mutex);
  if (loggers[index].load(std::memory_order_acquire) == nullptr) {
    install_locked();
  }
  return *loggers[index].load(std::memory_order_acquire);
}

bool flush(std::chrono::milliseconds timeout) {
  const bool flushed = console_queue().flush(timeout);
  last_flush_timed_out.store(!flushed);
  return flushed;
}

namespace detail {
void write(Target target, Level level, std::string_view line) {
  logger(target).log(level, "{}", line);
}
} // namespace detail

} // namespace quorvel::log
