#include "quorvel/common/log.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace quorvel::log
