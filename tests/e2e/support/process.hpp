#pragma once

#include "quorvel/testing/process.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::e2e {

using test::Process;
using test::Stream;

// The port of a "listening on udp://ADDR:PORT (...)" line, or none.
std::optional<uint16_t> listening_port(std::string_view line);

} // namespace quorvel::e2e
