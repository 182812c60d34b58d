/*
 * Tests the Unicode text helpers: splitting, trimming and blank checks by the White_Space
 * property, full lower-casing, UTF-8 validation, fixed-point formatting, and the quoted and
 * printable escapes for names shown on a terminal or in logs. Inputs are UTF-8 byte strings, with
 * hex escapes for characters the comments name.
 */
#include "quorvel/common/text.hpp"

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

// The literal is broken into pieces so each hex escape ends before letters such as b, which would
// otherwise extend it. Runs of white space at both ends and between words yield no empty words.
TEST(Text, SplitsAtUnicodeWhiteSpace) {
  // U+00A0 no-break space, U+2003 em space, U+3000 ideographic space.
  auto words = split_whitespace("  vol\xC2\xA0"
                                "big\xE2\x80\x83"
                                "bob \t 1.5\xE3\x80\x80");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "vol");
  EXPECT_EQ(words[1], "big");
  EXPECT_EQ(words[2], "bob");
  EXPECT_EQ(words[3], "1.5");
  EXPECT_TRUE(split_whitespace(" \t\n ").empty());
}

// The literal is broken before "a" for the same reason: a is a hex digit and would extend the
// escape.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  // Trimming removes Unicode white space from both ends and keeps the inner space.
  EXPECT_EQ(trim("\xE2\x80\x83 anna bell \xC2\xA0"), "anna bell");
  EXPECT_EQ(trim("   "), "");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");
  // is_blank is true when nothing but white space remains, including the ideographic space.
  EXPECT_TRUE(is_blank("\xE3\x80\x80 \t"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, LowerCasesFullUnicode) {
  EXPECT_EQ(to_lower("ÄSTRÖM"), "äström");
  EXPECT_EQ(to_lower("ΣΟΦΙΑ"), "σοφια");
  // U+0130 lowers to "i" plus a combining dot: two characters, three bytes.
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower("MiXeD"), "mixed");
}

TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("héllo"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));         // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));     // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80")); // above U+10FFFF
}

// Rounding uses the exact binary value with ties to even. 0.125 is exact, so it rounds to 0.12,
// while 0.375 rounds up to 0.38. A negative input keeps its sign, so -0.25 becomes -0.2, and
// decimals pads 120.0 with zeros.
TEST(Text, FixedRoundsExactValueTiesToEven) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {93.25, 1, "93.2"},
      {93.35, 1, "93.3"}, // 93.35 is slightly below the tie in binary
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {120.0, 1, "120.0"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {7.5, 1, "7.5"},
      {-0.25, 1, "-0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(fixed(c.value, c.decimals), c.text);
  }
}

TEST(Text, QuotesWithBackslashEscapes) {
  EXPECT_EQ(quoted("ASIO"), "\"ASIO\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(quoted("\x1b"), "\"\\u{1b}\"");
  EXPECT_EQ(quoted("Mikrofon (Äußen)"), "\"Mikrofon (Äußen)\"");
}

// These are the same escapes without surrounding quotes. They cover C0 and DEL, C1 given in its
// two-byte form, and the bidi embedding, override and isolate controls, while code points next to
// those ranges pass through. Invalid bytes become \xNN, and a backslash is doubled so the output
// cannot be misread as an escape.
TEST(Text, PrintableEscapesWhatCouldDriveATerminal) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "anna", "anna"},
      {"unicode and quotes stay", "Zoë \"ÄSTRÖM\" ✓ 'x'", "Zoë \"ÄSTRÖM\" ✓ 'x'"},
      {"newline forging a log line", "bob\n2026 INFO fake", "bob\\n2026 INFO fake"},
      {"tab, cr, nul", std::string_view("a\tb\rc\0d", 7), "a\\tb\\rc\\0d"},
      {"title and clear", "\x1b]0;owned\x07\x1b[2J", "\\u{1b}]0;owned\\u{7}\\u{1b}[2J"},
      {"DEL", "a\x7f", "a\\u{7f}"},
      {"C1 CSI",
       "a\xc2\x9b"
       "2J",
       "a\\u{9b}2J"},
      {"backslash is escaped", "C:\\n", "C:\\\\n"},
      {"bidi override", "abc\u202Egpj.exe", "abc\\u{202e}gpj.exe"},
      {"bidi embedding", "\u202Ax", "\\u{202a}x"},
      {"bidi isolates", "\u2066x\u2069", "\\u{2066}x\\u{2069}"},
      {"neighbours of bidi controls stay", "\u2029\u202F\u2065\u206A", "\u2029\u202F\u2065\u206A"},
      {"invalid bytes", "a\xff\x9b", "a\\xff\\x9b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.in), c.out);
  }
}

TEST(Text, QuotedSharesTheEscapesAndEscapesItsQuote) {
  // quoted applies printable's escapes and, in addition, escapes its own double quote.
  EXPECT_EQ(quoted("a\"b\u202E"), "\"a\\\"b\\u{202e}\"");
}

} // namespace
} // namespace quorvel::text
