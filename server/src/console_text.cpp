/*
 * Turns text into a printable form: each C0 control byte, DEL and each UTF-8 encoded C1 control
 * (U+0080..U+009F) is replaced by an escape, and every other byte is copied unchanged.
 */
#include "quorvel/server/console_text.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace quorvel::server {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<uint8_t>(text[i]);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<uint8_t>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (byte) {
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
      } else {
        out += static_cast<char>(byte);
      }
    }
  }
  return out;
}

} // namespace quorvel::server
