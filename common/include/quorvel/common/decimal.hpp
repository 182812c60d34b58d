#pragma once

#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>

namespace quorvel {

// Why a text is not a whole decimal number. Callers word each kind their own way.
enum class DecimalError : uint8_t {
  Empty,      // the text is empty
  NotDigits,  // anything but the allowed sign and one or more ASCII digits
  OutOfRange, // beyond the 64-bit range of the result
};

enum class LeadingPlus : uint8_t { Rejected, Allowed };

// Strict whole decimals: an optional sign, then ASCII digits to the end of the
// text. No white space, base prefix, digit separator or fraction; leading zeros
// are fine. The result is exact or an error, never saturated.
// Thread-safe: yes (pure). Realtime-safe: yes (no allocation, no lock, no system call).

// Digits, after a '+' only when `plus` allows it; '-' is never taken, not even for 0.
tl::expected<uint64_t, DecimalError> parse_decimal_u64(std::string_view text, LeadingPlus plus);

// Digits after an optional '+' or '-'; -9223372036854775808 fits.
tl::expected<int64_t, DecimalError> parse_decimal_i64(std::string_view text);

} // namespace quorvel
