/*
 * Writes and reads a text notation that has quoted and raw text, numbers, booleans, tuples, lists,
 * maps and named records. write_text and format_f32 produce text and numbers, and a Reader walks a
 * text_ view with a byte cursor pos_. Each reader method skips leading space and comments first,
 * advances pos_ past what it consumed, and returns a Result that carries an error with its line
 * and column. skip_value checks the structure of a whole value without building it, recursing
 * through skip_sequence up to kMaxDepth levels. expect_end confirms that nothing but space and
 * comments follows.
 */
#include "quorvel/app/notation.hpp"

#include "quorvel/common/text.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <unicode/uchar.h>

namespace quorvel::app::notation {
namespace {

// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 128;

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when the
// bytes there are not well-formed UTF-8.
struct Decoded {
  char32_t cp = 0;
  size_t len = 0;
};

// Callers must pass i < s.size(), because the first byte is read unchecked. Overlong forms are
// rejected by the min check: C0 80 would decode to 0, which is below 0x80.
Decoded decode(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + len > s.size()) {
    return {};
  }
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return {};
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {};
  }
  return {cp, len};
}

// Assumes cp is at most 0x10FFFF; quoted checks this before calling.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Invisible, unassigned and combining characters are written as \u{..} so the
// stored text stays readable and unambiguous.
bool needs_unicode_escape(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_SURROGATE:
  case U_PRIVATE_USE_CHAR:
  case U_UNASSIGNED:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
    return true;
  // Only the ASCII space passes through; other space separators, such as U+00A0, are escaped.
  case U_SPACE_SEPARATOR:
    return cp != U' ';
  default:
    // Combining marks are escaped so they cannot attach visibly to the quote or to a preceding
    // escape.
    return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) {
  return is_ident_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

// Each byte that is not part of well-formed UTF-8 is written as \xNN. Reader::quoted reads \xNN
// back as that same raw byte, so arbitrary bytes survive a write and read.
void write_text(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode(text, i);
    if (d.len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (d.cp) {
    case U'\0':
      out += "\\0";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'"':
      out += "\\\"";
      break;
    case U'\'':
      out += "\\'";
      break;
    case U'\\':
      out += "\\\\";
      break;
    default:
      if (needs_unicode_escape(d.cp)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(d.cp));
      } else {
        out.append(text.substr(i, d.len));
      }
    }
    i += d.len;
  }
  out += '"';
}

// to_chars gives the shortest digits, and the layout is rebuilt from them. For 1234.5f,
// "1.2345e+03" gives digits "12345" with exponent 3, which becomes "1234.5". For 100.0f, "1e+02"
// becomes "100.0". For 0.00125f, "1.25e-03" becomes "0.00125". For 1e20f the result is "1e20".
std::string format_f32(float value) {
  if (std::isnan(value)) {
    return std::signbit(value) ? "-NaN" : "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // Shortest round-trip digits, then laid out by our own rules.
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) {
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  auto exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  float magnitude = std::fabs(value);
  // Zero is excluded from the small case, so 0.0f takes the exponent >= 0 branch and prints "0.0",
  // and -0.0f prints "-0.0".
  if (magnitude >= 1e16f || (magnitude != 0.0f && magnitude < 1e-4f)) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  } else if (exponent >= 0) {
    // Pads with zeros when the digits run out before the decimal point, and always adds ".0" so
    // the result reads as a float.
    auto int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    // For exponent -3, two zeros follow "0." before the digits.
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Counts from the start of the text up to pos_.
Error Reader::error(std::string_view what) const {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", what, line, column));
}

Result<void> Reader::skip_space() {
  while (!at_end()) {
    // A line comment consumes its newline too, or runs to the end of the text.
    if (text_.substr(pos_, 2) == "//") {
      auto eol = text_.find('\n', pos_);
      pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
      continue;
    }
    if (text_.substr(pos_, 2) == "/*") {
      size_t start = pos_;
      int open = 0;
      do {
        if (text_.substr(pos_, 2) == "/*") {
          ++open;
          pos_ += 2;
        } else if (text_.substr(pos_, 2) == "*/") {
          --open;
          pos_ += 2;
        } else {
          ++pos_;
        }
      } while (open > 0 && !at_end());
      if (open > 0) {
        pos_ = start;
        return fail(error("unterminated comment"));
      }
      continue;
    }
    Decoded d = decode(text_, pos_);
    // Invalid UTF-8 or any non-space code point stops the skipping without an error; the next
    // reader method reports it.
    if (d.len == 0 || !text::is_white_space(d.cp)) {
      break;
    }
    pos_ += d.len;
  }
  return {};
}

Result<bool> Reader::accept(char c) {
  if (auto r = skip_space(); !r) {
    return fail(r.error());
  }
  // The at_end check keeps a match from being reported past the end of the text.
  if (peek() == c && !at_end()) {
    ++pos_;
    return true;
  }
  return false;
}

Result<void> Reader::expect(char c) {
  auto got = accept(c);
  if (!got) {
    return fail(got.error());
  }
  if (!*got) {
    return fail(error(fmt::format("expected '{}'", c)));
  }
  return {};
}

Result<std::optional<std::string_view>> Reader::identifier() {
  if (auto r = skip_space(); !r) {
    return fail(r.error());
  }
  // Returns an empty optional rather than an error, so callers can try other forms at the same
  // position.
  if (!is_ident_start(peek())) {
    return std::optional<std::string_view>{};
  }
  size_t start = pos_;
  while (!at_end() && is_ident_char(text_[pos_])) {
    ++pos_;
  }
  return std::optional<std::string_view>(text_.substr(start, pos_ - start));
}

// The caller must leave pos_ on the opening quote. The result is the decoded content, and pos_
// ends just past the closing quote.
Result<std::string> Reader::quoted(char quote) {
  ++pos_; // the opening quote
  std::string out;
  while (true) {
    if (at_end()) {
      return fail(error("unterminated text"));
    }
    char c = text_[pos_];
    if (c == quote) {
      ++pos_;
      return out;
    }
    if (c != '\\') {
      Decoded d = decode(text_, pos_);
      if (d.len == 0) {
        return fail(error("invalid UTF-8"));
      }
      out.append(text_.substr(pos_, d.len));
      pos_ += d.len;
      continue;
    }
    ++pos_;
    char e = peek();
    ++pos_;
    switch (e) {
    case '0':
      out += '\0';
      break;
    case 't':
      out += '\t';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case '"':
    case '\'':
    case '\\':
      out += e;
      break;
    case 'x': {
      int hi = hex_value(peek());
      // The second hex digit is bounds-checked here, because peek only covers the current
      // position.
      int lo = pos_ + 1 < text_.size() ? hex_value(text_[pos_ + 1]) : -1;
      if (hi < 0 || lo < 0) {
        return fail(error("bad \\x escape"));
      }
      out += static_cast<char>(hi * 16 + lo);
      pos_ += 2;
      break;
    }
    case 'u': {
      if (peek() != '{') {
        return fail(error("bad \\u escape"));
      }
      ++pos_;
      uint32_t cp = 0;
      int count = 0;
      while (hex_value(peek()) >= 0 && count < 6) {
        cp = cp * 16 + static_cast<uint32_t>(hex_value(peek()));
        ++pos_;
        ++count;
      }
      if (count == 0 || peek() != '}' || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return fail(error("bad \\u escape"));
      }
      ++pos_;
      append_utf8(out, cp);
      break;
    }
    default:
      // Stepping back puts the error column on the escape letter instead of after it.
      --pos_;
      return fail(error("unknown escape"));
    }
  }
}

Result<std::string> Reader::text() {
  if (auto r = skip_space(); !r) {
    return fail(r.error());
  }
  // Only double quotes are accepted here, although skip_value also accepts single-quoted text.
  if (peek() != '"' || at_end()) {
    return fail(error("expected a quoted text"));
  }
  return quoted('"');
}

Result<void> Reader::skip_raw_text() {
  // r"..." or r#"..."# with any number of '#'.
  ++pos_;
  size_t hashes = 0;
  while (peek() == '#' && !at_end()) {
    ++hashes;
    ++pos_;
  }
  if (peek() != '"' || at_end()) {
    return fail(error("expected a raw text"));
  }
  ++pos_;
  // The closing delimiter is '"' followed by as many '#' as opened, so r#"a"b"# ends at the final
  // "#, and its content has no escapes.
  std::string close = "\"" + std::string(hashes, '#');
  auto end = text_.find(close, pos_);
  if (end == std::string_view::npos) {
    return fail(error("unterminated text"));
  }
  pos_ = end + close.size();
  return {};
}

// The returned token excludes the sign, which is reported through negative. "-12.5e3" gives
// negative true, integral false and the token "12.5e3".
Result<std::string_view> Reader::number_token(bool& negative, bool& integral) {
  if (auto r = skip_space(); !r) {
    return fail(r.error());
  }
  size_t start = pos_;
  negative = false;
  integral = true;
  if (peek() == '+' || peek() == '-') {
    negative = peek() == '-';
    ++pos_;
  }
  if (is_ident_start(peek())) {
    size_t word = pos_;
    while (!at_end() && is_ident_char(text_[pos_])) {
      ++pos_;
    }
    auto name = text_.substr(word, pos_ - word);
    // Any other word fails, with pos_ restored to before the sign.
    if (name == "inf" || name == "NaN") {
      integral = false;
      return name;
    }
    pos_ = start;
    return fail(error("expected a number"));
  }
  size_t digits = pos_;
  auto take_digits = [&] {
    size_t from = pos_;
    while (is_digit(peek()) && !at_end()) {
      ++pos_;
    }
    return pos_ > from;
  };
  if (!take_digits()) {
    pos_ = start;
    return fail(error("expected a number"));
  }
  // Digits after the '.' are optional, so "1." is accepted, but a leading '.' is not.
  if (peek() == '.' && !at_end()) {
    integral = false;
    ++pos_;
    take_digits();
  }
  if ((peek() == 'e' || peek() == 'E') && !at_end()) {
    integral = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') {
      ++pos_;
    }
    if (!take_digits()) {
      return fail(error("bad exponent"));
    }
  }
  return text_.substr(digits, pos_ - digits);
}

Result<uint64_t> Reader::unsigned_integer(uint64_t max) {
  bool negative = false;
  bool integral = true;
  size_t start = pos_;
  auto token = number_token(negative, integral);
  if (!token) {
    return fail(token.error());
  }
  if (!integral) {
    pos_ = start;
    return fail(error("expected a whole number"));
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(token->data(), token->data() + token->size(), value);
  // A negative sign is accepted only with a zero value, so "-0" gives 0. Values that overflow
  // uint64_t or exceed max, such as 300 with max 255, are rejected.
  if (ec != std::errc() || value > max || (negative && value != 0)) {
    pos_ = start;
    return fail(error(fmt::format("expected a whole number from 0 to {}", max)));
  }
  return value;
}

Result<float> Reader::f32() {
  bool negative = false;
  bool integral = true;
  size_t start = pos_;
  auto token = number_token(negative, integral);
  if (!token) {
    return fail(token.error());
  }
  float value = 0.0f;
  if (*token == "inf") {
    value = std::numeric_limits<float>::infinity();
  } else if (*token == "NaN") {
    value = std::numeric_limits<float>::quiet_NaN();
  } else {
    auto [ptr, ec] = std::from_chars(token->data(), token->data() + token->size(), value);
    // For "1e50", the double value is at least 1, and the '+' or unsigned exponent also gives
    // infinity. For "1e-50", the '-' exponent gives 0. A very long plain integer has no exponent
    // and relies on the magnitude check alone.
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes infinity and too small zero, as a float parse would.
      double wide = 0.0;
      std::from_chars(token->data(), token->data() + token->size(), wide);
      value = std::fabs(wide) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
      if (auto e = token->find_first_of("eE"); e != std::string_view::npos) {
        value =
            token->substr(e + 1).starts_with('-') ? 0.0f : std::numeric_limits<float>::infinity();
      }
    } else if (ec != std::errc() || ptr != token->data() + token->size()) {
      pos_ = start;
      return fail(error("expected a number"));
    }
  }
  // The sign is applied last, so "-inf" gives negative infinity and "-NaN" gives a NaN with its
  // sign bit set, matching what format_f32 writes.
  return negative ? -value : value;
}

Result<bool> Reader::boolean() {
  size_t start = pos_;
  auto word = identifier();
  if (!word) {
    return fail(word.error());
  }
  // A missing identifier is an empty optional, which equals neither word and so falls through to
  // the error.
  if (*word == "true") {
    return true;
  }
  if (*word == "false") {
    return false;
  }
  pos_ = start;
  return fail(error("expected true or false"));
}

Result<void> Reader::skip_sequence(char close, int depth) {
  while (true) {
    auto done = accept(close);
    if (!done) {
      return fail(done.error());
    }
    if (*done) {
      return {};
    }
    if (close == ')') {
      // A named field "name: value" or a tuple element.
      size_t start = pos_;
      auto name = identifier();
      if (!name) {
        return fail(name.error());
      }
      auto colon = accept(':');
      if (!colon) {
        return fail(colon.error());
      }
      if (!*name || !*colon) {
        pos_ = start;
      }
    }
    if (auto v = skip_value(depth); !v) {
      return v;
    }
    // Map entries need a ':' and a second value after the key.
    if (close == '}') {
      if (auto colon = expect(':'); !colon) {
        return colon;
      }
      if (auto v = skip_value(depth); !v) {
        return v;
      }
    }
    auto comma = accept(',');
    if (!comma) {
      return fail(comma.error());
    }
    // A trailing comma before the close is accepted, because the next loop pass tries the close
    // first.
    if (!*comma) {
      return expect(close);
    }
  }
}

Result<void> Reader::skip_value(int depth) {
  // The depth is checked on entry, so text nested more than kMaxDepth levels fails instead of
  // overflowing the stack.
  if (depth > kMaxDepth) {
    return fail(error("nested too deeply"));
  }
  if (auto r = skip_space(); !r) {
    return r;
  }
  if (at_end()) {
    return fail(error("expected a value"));
  }
  char c = peek();
  if (c == '"' || c == '\'') {
    auto t = quoted(c);
    if (!t) {
      return fail(t.error());
    }
    return {};
  }
  // Raw text is tested before identifiers; otherwise r"..." would be taken as the name r followed
  // by text.
  if (c == 'r' && pos_ + 1 < text_.size() && (text_[pos_ + 1] == '"' || text_[pos_ + 1] == '#')) {
    return skip_raw_text();
  }
  if (c == '(' || c == '[' || c == '{') {
    ++pos_;
    return skip_sequence(c == '(' ? ')' : c == '[' ? ']' : '}', depth + 1);
  }
  if (is_ident_start(c)) {
    // A bare name (true, None, inf, a unit variant) or a named record "Name(..)".
    if (auto w = identifier(); !w) {
      return fail(w.error());
    }
    auto open = accept('(');
    if (!open) {
      return fail(open.error());
    }
    // A name directly followed by '(' is a named record, and its fields are skipped like a tuple.
    if (*open) {
      return skip_sequence(')', depth + 1);
    }
    return {};
  }
  bool negative = false;
  bool integral = true;
  auto n = number_token(negative, integral);
  if (!n) {
    return fail(n.error());
  }
  return {};
}

Result<void> Reader::skip_value() {
  return skip_value(0);
}

// Trailing space and comments are allowed before the end.
Result<void> Reader::expect_end() {
  if (auto r = skip_space(); !r) {
    return r;
  }
  if (!at_end()) {
    return fail(error("unexpected text after the end"));
  }
  return {};
}

} // namespace quorvel::app::notation
