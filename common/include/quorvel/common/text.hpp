#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::text {

// White space is the Unicode White_Space property; lower-casing is the full
// Unicode lower-case mapping. Invalid UTF-8 is treated as opaque non-space bytes.
// Thread-safe: yes (no state of their own). Realtime-safe: no for the functions
// that return text or words (they allocate); the three that return bool, yes.

bool is_white_space(char32_t c);

// Splits at runs of white space; leading and trailing white space make no empty words.
std::vector<std::string> split_whitespace(std::string_view s);

// Removes white space at both ends.
std::string trim(std::string_view s);

// True when the text holds nothing but white space (or nothing at all).
bool is_blank(std::string_view s);

// Full Unicode lower-casing ("ÄSTRÖM" -> "äström", "İ" -> "i̇").
std::string to_lower(std::string_view s);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The value rounded to a fixed number of decimals from its exact binary value,
// an exact tie going to the even digit: fixed(93.25, 1) == "93.2",
// fixed(0.5, 0) == "0". NaN gives "NaN", infinities "inf" and "-inf".
std::string fixed(double value, int decimals);

// The text in double quotes, with a double quote, a backslash and control
// characters escaped by a backslash ("\"", "\\", "\n", "\t", "\r", "\0", "\u{1b}").
std::string quoted(std::string_view s);

// Remote text (player names, refusal reasons) made safe to write to a terminal
// or a log: C0 and C1 controls, DEL, the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069) and invalid bytes become visible
// escapes ("\n", "\u{1b}", "\u{202e}", "\xff"), and a backslash becomes "\\", so
// an escape can never be forged. Other text, quotes included, stays as it is.
std::string printable(std::string_view s);

} // namespace quorvel::text
