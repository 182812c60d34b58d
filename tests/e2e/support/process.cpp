#include "support/process.hpp"

namespace quorvel::e2e {

std::optional<uint16_t> listening_port(std::string_view line) {
  auto at = line.find("udp://");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  auto space = line.find(' ', at);
  auto addr =
      line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  unsigned port = 0;
  // With no digits after the colon the loop never runs, so the port is 0, not none.
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(port)) : std::nullopt;
}

} // namespace quorvel::e2e
