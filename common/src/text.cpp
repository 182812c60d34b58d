/*
 * Provides UTF-8 string helpers built on ICU: splitting and trimming on the Unicode White_Space
 * property, blank and validity checks, lower-casing, fixed-point formatting and escaping for
 * display. Every scan goes through for_each_char, which decodes one character at a time and passes
 * invalid byte runs on as code point -1. Because of that, invalid bytes never count as white space
 * and are kept as they are by trimming and splitting. quoted and printable share append_escaped
 * and differ only in the surrounding quotes and the extra escaped quote character.
 */
#include "quorvel/common/text.hpp"

#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvel::text {
namespace {

// Calls f(code_point, begin, end) for every character; an invalid byte sequence
// is passed as code point -1 covering the bad bytes.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one whole character, or past the bytes of a bad sequence while setting
    // c below zero, so begin and end bound exactly the bytes behind c.
    U8_NEXT(p, i, len, c);
    f(c, static_cast<size_t>(start), static_cast<size_t>(i));
  }
}

bool white(UChar32 c) {
  // Negative code points from invalid bytes are turned away before the ICU lookup, so they count
  // as part of a word.
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

} // namespace

bool is_white_space(char32_t c) {
  return white(static_cast<UChar32>(c));
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> words;
  size_t word_start = std::string_view::npos;
  for_each_char(s, [&](UChar32 c, size_t begin, size_t) {
    if (white(c)) {
      if (word_start != std::string_view::npos) {
        // A word ends at the first white character after it; runs of white space produce no empty
        // entries, e.g. "a  b" gives "a" and "b".
        words.emplace_back(s.substr(word_start, begin - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = begin;
    }
  });
  // A word that runs to the end of the text has no white space after it and is added here.
  if (word_start != std::string_view::npos) {
    words.emplace_back(s.substr(word_start));
  }
  return words;
}

std::string trim(std::string_view s) {
  size_t first = std::string_view::npos;
  size_t last = 0;
  for_each_char(s, [&](UChar32 c, size_t begin, size_t end) {
    if (!white(c)) {
      if (first == std::string_view::npos) {
        first = begin;
      }
      // last is the end of the latest non-white character, so trailing white space falls outside
      // first..last while white space between words stays.
      last = end;
    }
  });
  if (first == std::string_view::npos) {
    // Empty or all-white input gives an empty string.
    return {};
  }
  return std::string(s.substr(first, last - first));
}

bool is_blank(std::string_view s) {
  bool blank = true;
  // An empty string passes no character to the lambda and so counts as blank.
  for_each_char(s, [&](UChar32 c, size_t, size_t) { blank = blank && white(c); });
  return blank;
}

std::string to_lower(std::string_view s) {
  // Only valid UTF-8 goes through the ICU conversion below.
  if (!is_valid_utf8(s)) {
    // Keep invalid bytes as they are; lower-case only ASCII.
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale gives language-neutral case mappings, so the result does not depend on the
  // process locale.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  bool valid = true;
  for_each_char(s, [&](UChar32 c, size_t, size_t) { valid = valid && c >= 0; });
  return valid;
}

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  // glibc's printf rounds the exact binary value, ties to even.
  char buf[512];
  // n is the full length the text needs even when it was cut to fit buf; e.g. DBL_MAX with 300
  // decimals needs 309 integer digits, the point and 300 decimals, 610 bytes, and takes the second
  // path.
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n < 0) {
    return {};
  }
  if (static_cast<size_t>(n) < sizeof buf) {
    return std::string(buf, static_cast<size_t>(n));
  }
  // The extra byte holds snprintf's terminating NUL, which the resize then drops.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  big.resize(static_cast<size_t>(n));
  return big;
}

namespace {

bool is_bidi_control(UChar32 c) {
  // These are the embedding and override controls U+202A to U+202E and the isolate controls U+2066
  // to U+2069, which can reorder displayed text.
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Appends `s` with a backslash, control characters, bidirectional controls and
// invalid bytes written as visible escapes; `also` (when not 0) is escaped too.
void append_escaped(std::string& out, std::string_view s, char also) {
  for_each_char(s, [&](UChar32 c, size_t begin, size_t end) {
    // The extra character is checked before everything else, so quoted turns a quote inside the
    // text into backslash-quote.
    if (also != 0 && c == also) {
      out += '\\';
      out += also;
      return;
    }
    switch (c) {
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case 0:
      out += "\\0";
      return;
    default:
      break;
    }
    if (c < 0) {
      // Each invalid byte is written on its own, e.g. a lone 0xff byte becomes \xff.
      for (size_t i = begin; i < end; ++i) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<uint8_t>(s[i]));
      }
    } else if (u_charType(c) == U_CONTROL_CHAR || is_bidi_control(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(s.substr(begin, end - begin));
    }
  });
}

} // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, '"');
  out += '"';
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  // The result is at least as long as the input, since every character is either copied or
  // replaced by a longer escape.
  out.reserve(s.size());
  append_escaped(out, s, 0);
  return out;
}

} // namespace quorvel::text
