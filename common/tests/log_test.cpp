/*
 * Tests the logging layer: filter parsing, per-target levels read from SPDLOG_LEVEL, lazy
 * formatting of messages and fields, the byte-bounded LogQueue that feeds an output thread, and
 * the console format on standard output. Most log tests call install() first to reset the global
 * loggers. They then change one logger through a helper that puts its sinks, level or environment
 * back when it goes out of scope. HeldOutput and StdoutPipe make the output stop taking bytes on
 * demand, so the queue tests can check what is dropped, reported and kept in order.
 */
#include "quorvel/common/log.hpp"
#include "quorvel/common/log_queue.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::log {
namespace {

TEST(LogFilter, ParsesDirectives) {
  Filter f;
  // Directives are comma-separated; a bare level sets the fallback and target=level applies to
  // that target and everything beneath it by :: path.
  ASSERT_TRUE(parse_filter("info,quorvel_client::session=debug", f));
  EXPECT_EQ(f.level_for("quorvel_client::session"), Debug);
  EXPECT_EQ(f.level_for("quorvel_client::engine"), Info);
  EXPECT_EQ(f.level_for("quorvel_server"), Info);

  ASSERT_TRUE(parse_filter("warn,quorvel_client=trace", f));
  EXPECT_EQ(f.level_for("quorvel_client::audio"), Trace);
  // A target directive matches only at a :: boundary, so neither a longer name sharing the prefix
  // nor a shorter one gets trace.
  EXPECT_EQ(f.level_for("quorvel_clientx"), Warn);
  EXPECT_EQ(f.level_for("quorvel_cli"), Warn);

  // Level names are read without regard to case.
  ASSERT_TRUE(parse_filter("DEBUG", f));
  EXPECT_EQ(f.fallback, Debug);
}

TEST(LogFilter, RejectsUnparsableTextAndKeepsPrevious) {
  Filter f;
  f.fallback = Warn;
  // Each bad text is refused as a whole and leaves the filter as it was, including the fallback
  // set above.
  for (const char* bad : {"", "quorvel_server=loud", "=debug", "not a level"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_filter(bad, f));
    EXPECT_EQ(f.fallback, Warn);
  }
}

// Counts through the pointer how often it is formatted, so a test can see whether a disabled event
// touched its fields.
struct Costly {
  int* formatted;
};

} // namespace
} // namespace quorvel::log

// The specialization has to sit in fmt's namespace, so the test namespaces are closed around it;
// it prints 1 and counts the call.
template <>
struct fmt::formatter<quorvel::log::Costly> : fmt::formatter<int> {
  auto format(const quorvel::log::Costly& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<int>::format(1, ctx);
  }
};

namespace quorvel::log {
namespace {

TEST(Log, DisabledEventDoesNotFormatFields) {
  install();
  logger(Target::Session).set_level(Info);
  int formatted = 0;
  Costly costly{&formatted};
  debug(Target::Session, "hidden", field("x", costly));
  EXPECT_EQ(formatted, 0);
  info(Target::Session, "shown", field("x", costly));
  EXPECT_EQ(formatted, 1);
}

// Target name and text of every event written to one target while it lives.
class CapturedLines {
 public:
  // The ring keeps the last 8 formatted lines, and the pattern keeps only the logger name and the
  // text, so assertions need no time or level.
  CapturedLines(Target target, Level level)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8))
      , logger_(logger(target)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%n: %v", spdlog::pattern_time_type::local, ""));
    // Sinks and level are saved before being replaced so the destructor can put them back for
    // later tests.
    old_sinks_ = logger_.sinks();
    old_level_ = logger_.level();
    logger_.sinks() = {sink_};
    logger_.set_level(level);
  }
  // Copying is deleted since each copy would restore the saved sinks and level again.
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;
  ~CapturedLines() {
    logger_.sinks() = old_sinks_;
    logger_.set_level(old_level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::logger& logger_;
  std::vector<spdlog::sink_ptr> old_sinks_;
  Level old_level_;
};

TEST(Log, MessagesWithValuesAndLazyValuesAreWrittenAsText) {
  install();
  CapturedLines captured(Target::Server, Info);
  std::string error = "Connection refused (os error 111)";
  int calls = 0;
  // Counts calls so the test can show each lazy value is computed once per enabled use.
  auto render = [&] {
    ++calls;
    return error;
  };
  info(Target::Server, message("recv error: {}", lazy(render)));
  info(Target::Server,
       message("codec {} unavailable ({}), using {}", std::string_view("opus"), 7, "PCM"),
       field("from", "127.0.0.1:9"));
  warn(Target::Server, "could not join", field("error", lazy(render)), field("id", 3));
  info(Target::Server, lazy([] { return std::string("status 5 players"); }));
  // Two enabled events used render, once as a message argument and once as a field, and each
  // called it once.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(captured.lines(),
            (std::vector<std::string>{
                "quorvel_server: recv error: Connection refused (os error 111)",
                "quorvel_server: codec opus unavailable (7), using PCM from=127.0.0.1:9",
                "quorvel_server: could not join error=Connection refused (os error 111) id=3",
                "quorvel_server: status 5 players",
            }));
}

TEST(Log, DisabledEventComputesNoLazyValue) {
  install();
  // Warn leaves every info and debug event below disabled.
  CapturedLines captured(Target::Link, Warn);
  int calls = 0;
  auto costly = lazy([&] {
    ++calls;
    return std::string("x");
  });
  info(Target::Link, costly);
  info(Target::Link, message("a {}", costly));
  debug(Target::Link, "b", field("c", costly));
  // No kind of use, whole message, message argument or field, computed the lazy value.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(captured.lines().empty());
}

// SPDLOG_LEVEL set for one test, restored (and the loggers installed again) after.
class LevelVariable {
 public:
  // The previous value is kept, if any, so the destructor can restore it; install() then runs so
  // the loggers take the new value.
  explicit LevelVariable(const char* value) {
    if (const char* old = std::getenv("SPDLOG_LEVEL"); old != nullptr) {
      old_ = old;
    }
    ::setenv("SPDLOG_LEVEL", value, 1);
    install();
  }
  LevelVariable(const LevelVariable&) = delete;
  LevelVariable& operator=(const LevelVariable&) = delete;
  // Installing again after restoring keeps later tests from inheriting this test's levels.
  ~LevelVariable() {
    if (old_) {
      ::setenv("SPDLOG_LEVEL", old_->c_str(), 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    install();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Log, TheDesktopTargetTakesItsLevelFromTheFilter) {
  // The desktop target is named quorvel, so a quorvel directive reaches it but not quorvel_client
  // targets, and quorvel::app matches neither, leaving both at Info.
  EXPECT_EQ(target_name(Target::App), "quorvel");
  struct Case {
    const char* filter;
    Level app;
    Level engine;
  };
  const Case cases[] = {
      {"warn,quorvel=debug", Debug, Warn},
      {"error,quorvel_client=trace", Error, Trace},
      {"quorvel::app=trace", Info, Info},
      {"debug", Debug, Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    LevelVariable variable(c.filter);
    EXPECT_EQ(logger(Target::App).level(), c.app);
    EXPECT_EQ(logger(Target::Engine).level(), c.engine);
  }
}

// The lines of a text, each ended by a line end; a text that ends in the
// middle of a line fails the test.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Each line is returned without its line end; a final line end empties the text and ends the
  // loop.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unfinished line: " << text;
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The number at the start of the text and the text after it, or none.
std::optional<std::pair<uint64_t, std::string_view>> leading_number(std::string_view text) {
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes neither a plus sign nor white space, so the number must start at the first
  // character.
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return std::pair{n, text.substr(static_cast<size_t>(end - text.data()))};
}

// The line after its time stamp (UTC, microseconds), or none without one.
std::optional<std::string_view> after_time_stamp(std::string_view line) {
  // Each 0 in the shape stands for any digit and every other character must match as written; the
  // 27 characters of the shape are then cut off.
  constexpr std::string_view shape = "0000-00-00T00:00:00.000000Z";
  if (line.size() < shape.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) {
      return std::nullopt;
    }
  }
  return line.substr(shape.size());
}

// An output that takes bytes only while it is open, as a pipe whose reader
// may stop reading.
class HeldOutput {
 public:
  // The callback captures this, so a HeldOutput must outlive every queue using it; the tests
  // declare it first so it is destroyed last.
  LogQueue::Output output() {
    return [this](std::string_view bytes) { write(bytes); };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Notifying after the lock is released wakes every held write, which then appends its bytes.
    changed_.notify_all();
  }
  // Waits until a write is held up; false after 10 s.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void write(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    // held_ is raised and announced before waiting, which is what wait_until_held watches for.
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --held_;
    text_.append(bytes);
  }

  // Mutable so the const text() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int held_ = 0;
  std::string text_;
};

std::string report(uint64_t count, std::string_view source) {
  return fmt::format("[{} dropped, last from {}]\n", count, source);
}

TEST(LogQueue, DropsWhatDoesNotFitWhileTheOutputIsHeldAndReportsTheCountOnce) {
  HeldOutput out;
  LogQueue queue(64, out.output(), report);
  out.hold();
  ASSERT_TRUE(queue.push("first\n", "a"));
  // Waiting until the writer is blocked inside write sets how much room the queue has for the
  // pushes below.
  ASSERT_TRUE(out.wait_until_held());
  // The line being written keeps its 6 bytes until the write returns: 58 are
  // left, five lines of 10.
  std::vector<bool> fitted;
  for (int i = 0; i < 8; ++i) {
    fitted.push_back(queue.push(fmt::format("line {:04}\n", i), i < 6 ? "b" : "c"));
  }
  EXPECT_EQ(fitted, (std::vector<bool>{true, true, true, true, true, false, false, false}));
  EXPECT_EQ(queue.dropped(), 3u);
  // A zero timeout fails while the first line is still held in write.
  EXPECT_FALSE(queue.flush(std::chrono::milliseconds(0)));

  out.open();
  ASSERT_TRUE(queue.flush(std::chrono::seconds(10)));
  ASSERT_TRUE(queue.push("after\n", "a"));
  ASSERT_TRUE(queue.flush(std::chrono::seconds(10)));
  // The drop report comes once the queued lines are out and before any later line, and the second
  // flush adds no repeat.
  EXPECT_EQ(out.text(),
            "first\nline 0000\nline 0001\nline 0002\nline 0003\nline 0004\n"
            "[3 dropped, last from c]\n"
            "after\n");
  // dropped() keeps the running total; writing the report does not clear it.
  EXPECT_EQ(queue.dropped(), 3u);
}

TEST(LogQueue, KeepsLinesWholeAndInOrderAcrossTheEndOfItsBuffer) {
  HeldOutput out;
  LogQueue queue(10, out.output(), report);
  std::string expected;
  // One line at a time, each written before the next: the ring's start moves
  // round, lines wrap at its end, one of exactly its size fits, a longer one
  // never does.
  for (std::string_view line : {"abc\n",
                                "defgh\n",
                                "ijklmn\n",
                                "123456789\n",
                                "o\n",
                                "0123456789\n" /* 11 bytes */,
                                "pqrstuvw\n",
                                "xyz\n"}) {
    SCOPED_TRACE(line);
    // Each push finds the queue empty after the previous flush, so a line fits exactly when it is
    // at most the 10-byte capacity.
    const bool fits = line.size() <= 10;
    EXPECT_EQ(queue.push(line, "s"), fits);
    // A refused line shows up as a report counting 1, from s.
    expected += fits ? std::string(line) : report(1, "s");
    // Also the report of a line too long for an empty queue is written
    // without another line behind it.
    ASSERT_TRUE(queue.flush(std::chrono::seconds(10)));
    EXPECT_EQ(out.text(), expected);
  }
}

TEST(LogQueue, WritesWhatIsQueuedBeforeItEnds) {
  HeldOutput out;
  {
    // The queue lives in an inner scope so its destructor runs before the check, while out
    // outlives it.
    LogQueue queue(1024, out.output(), report);
    out.hold();
    ASSERT_TRUE(queue.push("one\n", "s"));
    ASSERT_TRUE(out.wait_until_held());
    ASSERT_TRUE(queue.push("two\n", "s"));
    // Opening releases one, and two is still queued when the queue's destructor runs; both must
    // reach the output.
    out.open();
  }
  EXPECT_EQ(out.text(), "one\ntwo\n");
}

// Several threads log while the output is slower than they are: every line
// arrives whole, each thread's in its order, and the reports account for
// exactly the lines refused.
TEST(LogQueue, AccountsForEveryLineOfManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::mutex mutex;
  std::string text;
  // A 512-byte queue and a 50 microsecond sleep per write make four producing threads outrun the
  // output, so some lines are refused.
  LogQueue queue(
      512,
      [&](std::string_view bytes) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::lock_guard lock(mutex);
        text.append(bytes);
      },
      [](uint64_t count, std::string_view) { return fmt::format("dropped {}\n", count); });
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (!queue.push(fmt::format("t{} {}\n", t, i), "s")) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Nothing is pushed after the joins, so a successful flush leaves text final, reports included.
  ASSERT_TRUE(queue.flush(std::chrono::seconds(30)));

  std::lock_guard lock(mutex);
  std::vector<uint64_t> next(kThreads, 0);
  uint64_t written = 0;
  uint64_t reported = 0;
  for (const auto line : lines_of(text)) {
    if (line.starts_with("dropped ")) {
      // The 8 characters of the prefix are skipped and the rest must be the count alone.
      const auto count = leading_number(line.substr(8));
      ASSERT_TRUE(count && count->second.empty()) << line;
      reported += count->first;
      continue;
    }
    ASSERT_TRUE(line.starts_with("t")) << line;
    const auto t = leading_number(line.substr(1));
    ASSERT_TRUE(t && t->first < kThreads && t->second.starts_with(" ")) << line;
    const auto i = leading_number(t->second.substr(1));
    ASSERT_TRUE(i && i->second.empty()) << line;
    auto& expected_next = next[static_cast<size_t>(t->first)];
    // At least, not equal: refused lines leave gaps in a thread's numbers but never reorder them.
    EXPECT_GE(i->first, expected_next) << line;
    expected_next = i->first + 1;
    ++written;
  }
  // Every line was either written whole or refused, and both the reports and dropped() account for
  // exactly the refused ones.
  EXPECT_EQ(written + refused.load(), uint64_t{kThreads} * kLines);
  EXPECT_EQ(reported, refused.load());
  EXPECT_EQ(queue.dropped(), refused.load());
}

// Standard output replaced by a pipe for one test, put back after.
class StdoutPipe {
 public:
  StdoutPipe() {
    // Buffered C output is flushed first so it goes to the real standard output and not into the
    // pipe.
    std::fflush(stdout);
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // saved_ keeps the original standard output for the destructor to restore.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;
  ~StdoutPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Fills the pipe until one more byte would wait, as when its reader stopped.
  void fill() {
    // O_NONBLOCK belongs to the open file description, which standard output shares after dup2, so
    // the old flags are put back before returning.
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '\n');
    // Writes of halving size, down to one byte, fill the pipe to its last free byte; each size
    // stops when a write fails.
    for (size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fds_[1], chunk.data(), size) > 0) {
      }
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  // Reads what is in the pipe now.
  std::string drain() {
    std::string out;
    char buf[65536];
    // Non-blocking reads return what is buffered and stop with an error once the pipe is empty,
    // since the write end stays open.
    const int flags = ::fcntl(fds_[0], F_GETFL);
    ::fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    ::fcntl(fds_[0], F_SETFL, flags);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Log, WritesOneLinePerEventInTheConsoleFormat) {
  ::setenv("NO_COLOR", "1", 1);
  // NO_COLOR is set before install so the console lines carry no colour codes.
  install();
  std::string text;
  {
    StdoutPipe out;
    info(Target::Server, message("listening on udp://{}", "127.0.0.1:9"), field("x", 1));
    warn(Target::Engine, "late");
    // flush waits until the queued lines are in the pipe before it is drained.
    EXPECT_TRUE(flush(std::chrono::seconds(10)));
    text = out.drain();
  }
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  // After the time stamp come the level padded to six columns, the target name, the text and the
  // fields.
  EXPECT_EQ(after_time_stamp(lines[0]), "  INFO quorvel_server: listening on udp://127.0.0.1:9 x=1")
      << lines[0];
  EXPECT_EQ(after_time_stamp(lines[1]), "  WARN quorvel_client::engine: late") << lines[1];
}

// A reader that stopped reading holds up no thread that logs: lines beyond the
// queue are dropped, and once the reader reads again the count is reported.
TEST(Log, AStalledStandardOutputCostsLinesNotTime) {
  ::setenv("NO_COLOR", "1", 1);
  install();
  constexpr int kLines = 20000; // about 2 MB, more than the queue and the pipe hold
  std::string text;
  bool flushed_while_stalled = true;
  bool flushed = false;
  {
    StdoutPipe out;
    // With the pipe full, any write to standard output blocks until something reads, and nothing
    // reads until after the burst.
    out.fill();
    for (int i = 0; i < kLines; ++i) {
      info(Target::Server,
           message("line {} of a burst that the stalled reader does not take", i),
           field("padding", std::string_view("................................")));
    }
    // Right after the burst the output is still stalled, so a zero-timeout flush must fail.
    flushed_while_stalled = flush(std::chrono::milliseconds(0));
    // Read until the writer has caught up.
    std::atomic<bool> done{false};
    // The reader drains every millisecond until flush returns; only it touches text until it is
    // joined.
    std::thread reader([&] {
      while (!done.load()) {
        text += out.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    flushed = flush(std::chrono::seconds(30));
    done.store(true);
    reader.join();
    // A last drain picks up what arrived after the reader's final pass.
    text += out.drain();
  }
  EXPECT_FALSE(flushed_while_stalled);
  ASSERT_TRUE(flushed);

  int lines = 0;
  uint64_t reported = 0;
  int reports = 0;
  uint64_t last = 0;
  for (const auto line : lines_of(text)) {
    if (line.empty()) {
      continue; // the filler
    }
    const auto rest = after_time_stamp(line);
    ASSERT_TRUE(rest) << line;
    if (rest->starts_with("  WARN quorvel_server: ")) {
      // 23 skips the level and target prefix, leaving the dropped count.
      const auto count = leading_number(rest->substr(23));
      ASSERT_TRUE(count) << line;
      EXPECT_EQ(count->second, " log lines dropped: standard output did not take them in time");
      reported += count->first;
      ++reports;
    } else {
      // 28 skips everything up to the line number.
      ASSERT_TRUE(rest->starts_with("  INFO quorvel_server: line ")) << line;
      const auto i = leading_number(rest->substr(28));
      ASSERT_TRUE(i) << line;
      // Numbers must rise strictly: lines may be missing but never repeated or reordered.
      EXPECT_TRUE(lines == 0 || i->first > last) << line;
      last = i->first;
      ++lines;
    }
  }
  EXPECT_GE(reports, 1);
  EXPECT_GT(lines, 0);
  // Each of the lines was either written or counted in a report.
  EXPECT_EQ(static_cast<uint64_t>(lines) + reported, uint64_t{kLines});
}

} // namespace
} // namespace quorvel::log
