/*
 * Runs table-driven tests of parse_decimal_u64 and parse_decimal_i64, each row pairing an input
 * text with the value or DecimalError expected. The unsigned parser is run with a leading plus
 * both allowed and rejected, and the signed one with both signs. Together the rows cover each
 * type's limit and one past it, leading zeros, empty input and a range of stray characters, from
 * white space to non-ASCII digits and an embedded NUL. Each row runs under SCOPED_TRACE so a
 * failure names its input.
 */
#include "quorvel/common/decimal.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <string>

namespace tl {
// Declared in tl so gtest finds it by argument-dependent lookup and prints a failing result as its
// value or the error's number.
template <class T>
void PrintTo(const expected<T, quorvel::DecimalError>& e, std::ostream* os) {
  if (e) {
    *os << *e;
  } else {
    *os << "error " << static_cast<int>(e.error());
  }
}
} // namespace tl

namespace quorvel {
namespace {

using Error = DecimalError;

TEST(Decimal, UnsignedTable) {
  struct Case {
    std::string_view text;
    LeadingPlus plus;
    tl::expected<uint64_t, Error> expected;
  };
  constexpr auto kMax = std::numeric_limits<uint64_t>::max();
  constexpr auto R = LeadingPlus::Rejected;
  constexpr auto A = LeadingPlus::Allowed;
  // Leading zeros do not count toward the limit, so the 21-character text with a leading 0 still
  // gives the maximum, while 2^64 and anything past it is OutOfRange.
  const Case cases[] = {
      {"0", R, 0},
      {"7", R, 7},
      {"000120", R, 120},
      {"18446744073709551615", R, kMax},
      {"018446744073709551615", R, kMax},
      {"18446744073709551616", R, tl::unexpected(Error::OutOfRange)},
      {"18446744073709551620", R, tl::unexpected(Error::OutOfRange)},
      {"99999999999999999999999", R, tl::unexpected(Error::OutOfRange)},
      {"", R, tl::unexpected(Error::Empty)},
      {"", A, tl::unexpected(Error::Empty)},
      {"+5", R, tl::unexpected(Error::NotDigits)},
      {"+5", A, 5},
      {"+", A, tl::unexpected(Error::NotDigits)},
      {"++5", A, tl::unexpected(Error::NotDigits)},
      {"+18446744073709551615", A, kMax},
      {"-0", A, tl::unexpected(Error::NotDigits)},
      {"-5", R, tl::unexpected(Error::NotDigits)},
      {" 5", A, tl::unexpected(Error::NotDigits)},
      {"5 ", A, tl::unexpected(Error::NotDigits)},
      {"5\n", A, tl::unexpected(Error::NotDigits)},
      {"1_0", A, tl::unexpected(Error::NotDigits)},
      {"1.0", A, tl::unexpected(Error::NotDigits)},
      {"0x10", A, tl::unexpected(Error::NotDigits)},
      {"1e3", A, tl::unexpected(Error::NotDigits)},
      {"\xd9\xa3", A, tl::unexpected(Error::NotDigits)}, // ARABIC-INDIC DIGIT THREE
      {std::string_view("1\0", 2), A, tl::unexpected(Error::NotDigits)},
      // Junk is reported even after the value has grown too large.
      {"99999999999999999999x", A, tl::unexpected(Error::NotDigits)},
  };
  for (const auto& c : cases) {
    // The trace marks rows run with the plus allowed, since some texts appear under both settings.
    SCOPED_TRACE(std::string(c.text) + (c.plus == A ? " (plus allowed)" : ""));
    EXPECT_EQ(parse_decimal_u64(c.text, c.plus), c.expected);
  }
}

TEST(Decimal, SignedTable) {
  struct Case {
    std::string_view text;
    tl::expected<int64_t, Error> expected;
  };
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  // No LeadingPlus argument here: the signed parser takes either sign, and its negative limit is
  // one larger in magnitude than its positive one.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-007", -7},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775807", kMin + 1},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", tl::unexpected(Error::OutOfRange)},
      {"-9223372036854775809", tl::unexpected(Error::OutOfRange)},
      {"18446744073709551616", tl::unexpected(Error::OutOfRange)},
      {"-99999999999999999999", tl::unexpected(Error::OutOfRange)},
      {"", tl::unexpected(Error::Empty)},
      {"-", tl::unexpected(Error::NotDigits)},
      {"+", tl::unexpected(Error::NotDigits)},
      {"+-1", tl::unexpected(Error::NotDigits)},
      {"--1", tl::unexpected(Error::NotDigits)},
      {" -1", tl::unexpected(Error::NotDigits)},
      {"- 1", tl::unexpected(Error::NotDigits)},
      {"1-", tl::unexpected(Error::NotDigits)},
      {"12x", tl::unexpected(Error::NotDigits)},
      {"1.5", tl::unexpected(Error::NotDigits)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_decimal_i64(c.text), c.expected);
  }
}

} // namespace
} // namespace quorvel
