#include "quorvel/common/log.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <string>
#include <vector>

namespace quorvel::log {
namespace {

TEST(LogFilter, ParsesDirectives) {
  Filter f;
  ASSERT_TRUE(parse_filter("info,quorvel_client::session=debug", f));
  EXPECT_EQ(f.level_for("quorvel_client::session"), Debug);
  EXPECT_EQ(f.level_for("quorvel_client::engine"), Info);
  EXPECT_EQ(f.level_for("quorvel_server"), Info);

  ASSERT_TRUE(parse_filter("warn,quorvel_client=trace", f));
  EXPECT_EQ(f.level_for("quorvel_client::audio"), Trace);
  EXPECT_EQ(f.level_for("quorvel_clientx"), Warn);
  EXPECT_EQ(f.level_for("quorvel_cli"), Warn);

  ASSERT_TRUE(parse_filter("DEBUG", f));
  EXPECT_EQ(f.fallback, Debug);
}

TEST(LogFilter, RejectsUnparsableTextAndKeepsPrevious) {
  Filter f;
  f.fallback = Warn;
  for (const char* bad : {"", "quorvel_server=loud", "=debug", "not a level"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_filter(bad, f));
    EXPECT_EQ(f.fallback, Warn);
  }
}

struct Costly {
  int* formatted;
};

} // namespace
} // namespace quorvel::log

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
  CapturedLines(Target target, Level level)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8))
      , logger_(logger(target)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%n: %v", spdlog::pattern_time_type::local, ""));
    old_sinks_ = logger_.sinks();
    old_level_ = logger_.level();
    logger_.sinks() = {sink_};
    logger_.set_level(level);
  }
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
  CapturedLines captured(Target::Link, Warn);
  int calls = 0;
  auto costly = lazy([&] {
    ++calls;
    return std::string("x");
  });
  info(Target::Link, costly);
  info(Target::Link, message("a {}", costly));
  debug(Target::Link, "b", field("c", costly));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(captured.lines().empty());
}

// SPDLOG_LEVEL set for one test, restored (and the loggers installed again) after.
class LevelVariable {
 public:
  explicit LevelVariable(const char* value) {
    if (const char* old = std::getenv("SPDLOG_LEVEL"); old != nullptr) {
      old_ = old;
    }
    ::setenv("SPDLOG_LEVEL", value, 1);
    install();
  }
  LevelVariable(const LevelVariable&) = delete;
  LevelVariable& operator=(const LevelVariable&) = delete;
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

} // namespace
} // namespace quorvel::log
