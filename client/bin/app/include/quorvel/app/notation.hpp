#pragma once

#include "quorvel/common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text object notation of the stored settings: records "(name:value,...)"
// optionally preceded by their type name, quoted texts with backslash escapes,
// None/Some(..), bools, numbers, tuples, lists "[..]", maps "{..}", and
// "//" and nested "/* */" comments wherever white space may stand.
namespace quorvel::app::notation {

// Appends the text in double quotes with the notation's escapes. Bytes that are
// not valid UTF-8 are written as "\xHH" so that they read back unchanged.
void write_text(std::string& out, std::string_view text);

// The shortest decimal form that reads back as the same 32-bit value: "1.0",
// "0.33333334", "5e-5", "1e16", "-0.0", "NaN", "-inf".
std::string format_f32(float value);

// A cursor over one text of the notation. Every operation first skips white
// space and comments. Errors name the line and column where reading stopped.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : text_(text) {}

  // Consumes the character when it comes next.
  Result<bool> accept(char c);
  Result<void> expect(char c);
  // Consumes an identifier when one comes next.
  Result<std::optional<std::string_view>> identifier();
  Result<std::string> text();
  // A whole decimal number from 0 to max.
  Result<uint64_t> unsigned_integer(uint64_t max);
  // Any number, "inf" or "NaN", optionally signed.
  Result<float> f32();
  Result<bool> boolean();
  // Consumes one well-formed value of any kind.
  Result<void> skip_value();
  // Only white space and comments may remain.
  Result<void> expect_end();

  Error error(std::string_view what) const;

 private:
  Result<void> skip_space();
  Result<void> skip_value(int depth);
  Result<void> skip_sequence(char close, int depth);
  Result<std::string> quoted(char quote);
  Result<void> skip_raw_text();
  // Lexes [+-]digits[.digits][e[+-]digits]; the token without its sign.
  Result<std::string_view> number_token(bool& negative, bool& integral);
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  std::string_view text_;
  size_t pos_ = 0;
};

} // namespace quorvel::app::notation
