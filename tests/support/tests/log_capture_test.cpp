/*
 * Tests LogCapture. It records only its targets, or every target when none is named. It keeps a
 * message with its fields as one text, and its helpers look up lines by prefix or by exact target,
 * level and text. It can wait for a line written on another thread. When it ends, each logger gets
 * back the same sinks and level it had before.
 */
#include "quorvel/testing/log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// The sinks and level of one logger, to compare before and after a capture.
struct LoggerState {
  std::vector<spdlog::sink_ptr> sinks;
  log::Level level;
  // The defaulted == compares sink pointers, so the very same sink objects must come back, not
  // equal copies.
  bool operator==(const LoggerState&) const = default;
};
LoggerState state_of(log::Target target) {
  return {log::logger(target).sinks(), log::logger(target).level()};
}

TEST(LogCapture, KeepsTheLinesOfItsTargetsOnly) {
  // Level Trace lets the debug line through.
  LogCapture capture({.targets = {log::Target::Server}, .level = log::Trace});
  // A field follows the message as name=value after a space, giving "joined name=ana".
  log::debug(log::Target::Server, "joined", log::field("name", "ana"));
  log::warn(log::Target::Engine, "not captured");
  log::warn(log::Target::Server, "refused");
  const std::vector<LogLine> expected{{log::Target::Server, log::Debug, "joined name=ana"},
                                      {log::Target::Server, log::Warn, "refused"}};
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"joined name=ana", "refused"}));
  // starting_with matches the start of the text.
  EXPECT_EQ(capture.starting_with("join"), std::vector<LogLine>{expected[0]});
  // count needs the target, level and text to all match, so the same text at Debug gives 0.
  EXPECT_EQ(capture.count(log::Target::Server, log::Warn, "refused"), 1u);
  EXPECT_EQ(capture.count(log::Target::Server, log::Debug, "refused"), 0u);
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LogCapture, EveryTargetWhenNoneIsNamed) {
  // With default options every target is captured, in the order the lines were logged.
  LogCapture capture;
  log::error(log::Target::Link, "link");
  log::error(log::Target::Cli, "cli");
  log::error(log::Target::App, "app");
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{{log::Target::Link, log::Error, "link"},
                                  {log::Target::Cli, log::Error, "cli"},
                                  {log::Target::App, log::Error, "app"}}));
}

TEST(LogCapture, GivesTheLoggersBackTheirSinksAndLevel) {
  struct Case {
    const char* what;
    LogCapture::Options options;
  };
  // With only set, the capture's sink replaces the logger's sinks; otherwise it is added beside
  // them.
  const Case cases[] = {
      {"alongside, level kept", {.targets = {log::Target::Audio}}},
      {"alongside, level set", {.targets = {log::Target::Audio}, .level = log::Trace}},
      {"only, level set", {.targets = {log::Target::Audio}, .level = log::Trace, .only = true}},
  };
  auto& logger = log::logger(log::Target::Audio);
  const auto old_level = logger.level();
  // A starting level of Warn lets a kept level be told apart from Trace.
  logger.set_level(log::Warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = state_of(log::Target::Audio);
    {
      LogCapture capture(c.options);
      const auto during = state_of(log::Target::Audio);
      // Without a level in the options, the logger keeps Warn.
      EXPECT_EQ(during.level, c.options.level.value_or(log::Warn));
      EXPECT_EQ(during.sinks.size(), c.options.only ? 1u : before.sinks.size() + 1);
      // A sink added while the capture lives stays after it.
      if (!c.options.only) {
        logger.sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
      }
    }
    auto after = state_of(log::Target::Audio);
    if (!c.options.only) {
      // The extra sink is removed from both the snapshot and the logger, so the comparison and the
      // next case see the original state.
      ASSERT_EQ(after.sinks.size(), before.sinks.size() + 1);
      after.sinks.pop_back();
      logger.sinks().pop_back();
    }
    EXPECT_EQ(after, before);
  }
  // Restores the level the logger had before this test.
  logger.set_level(old_level);
}

TEST(LogCapture, WaitsForALineFromAnotherThread) {
  LogCapture capture({.targets = {log::Target::Session}, .level = log::Info});
  // Nothing has been logged yet, so this wait times out after 20 ms.
  EXPECT_FALSE(capture.wait_for(log::Target::Session, log::Info, "late", 20ms));
  std::thread writer([] {
    std::this_thread::sleep_for(20ms);
    log::info(log::Target::Session, "late");
  });
  EXPECT_TRUE(capture.wait_for(log::Target::Session, log::Info, "late", 10s));
  writer.join();
}

} // namespace
} // namespace quorvel::test
