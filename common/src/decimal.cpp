#include "quorvel/common/decimal.hpp"

#include <limits>

namespace quorvel {
namespace {

// The magnitude of one or more digits, at most `max`.
tl::expected<uint64_t, DecimalError> magnitude(std::string_view digits, uint64_t max) {
  if (digits.empty()) {
    return tl::unexpected(DecimalError::NotDigits);
  }
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      // Junk anywhere outranks a value too large to hold.
      return tl::unexpected(DecimalError::NotDigits);
    }
    const auto digit = static_cast<uint64_t>(c - '0');
    if (overflow || value > (max - digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflow) {
    return tl::unexpected(DecimalError::OutOfRange);
  }
  return value;
}

} // namespace

tl::expected<uint64_t, DecimalError> parse_decimal_u64(std::string_view text, LeadingPlus plus) {
  if (text.empty()) {
    return tl::unexpected(DecimalError::Empty);
  }
  if (plus == LeadingPlus::Allowed && text.front() == '+') {
    text.remove_prefix(1);
  }
  return magnitude(text, std::numeric_limits<uint64_t>::max());
}

tl::expected<int64_t, DecimalError> parse_decimal_i64(std::string_view text) {
  if (text.empty()) {
    return tl::unexpected(DecimalError::Empty);
  }
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') {
    text.remove_prefix(1);
  }
  // 2^63 is the magnitude of the most negative value; the positive side ends one below.
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  auto value = magnitude(text, negative ? kMaxPositive + 1 : kMaxPositive);
  if (!value) {
    return tl::unexpected(value.error());
  }
  // Unsigned negation, then the two's-complement conversion C++20 defines.
  return negative ? static_cast<int64_t>(0 - *value) : static_cast<int64_t>(*value);
}

} // namespace quorvel
