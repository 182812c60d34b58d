#include "quorvel/server/console_text.hpp"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

TEST(EscapeControls, WritesControlCharactersVisiblyAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"anna", "anna"},
      {"a\\b \"c\"", "a\\b \"c\""},
      {"\xc3\xa4str\xc3\xb6m \xe2\x99\xab", "\xc3\xa4str\xc3\xb6m \xe2\x99\xab"},
      {"x\ny", "x\\ny"},
      {"\t\r", "\\t\\r"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x9b"
       "31m",
       "\\u{9b}31m"},           // C1 CSI
      {"\xc2\xa0", "\xc2\xa0"}, // no-break space is not a control
      {"end\xc2", "end\xc2"},   // a cut sequence stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escape_controls(c.in), c.out);
  }
}

} // namespace
} // namespace quorvel::server
