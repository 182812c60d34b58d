#pragma once

#include <string>
#include <string_view>

namespace quorvel::server {

// The text with every control character (C0, DEL and C1) written as a visible
// escape ("\n", "\t", "\r", "\0", "\u{1b}", "\u{9b}"), so that player names
// cannot forge log lines or drive the operator's terminal. Other text,
// backslashes and quotes included, stays as it is.
std::string escape_controls(std::string_view text);

} // namespace quorvel::server
