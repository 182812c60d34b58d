/*
 * Reads and prints socket addresses with ports, in the forms a.b.c.d:port and [ipv6]:port, and
 * hashes Endpoint so it can serve as a hash-table key. parse splits the text into host and port,
 * hands the host to inet_pton and the port to parse_port, and returns the message of the first
 * step that fails.
 */
#include "quorvel/server/endpoint.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace quorvel::server {
namespace {

// Accepts decimal digits only, with no sign or spaces, and allows leading zeros ("080" gives 80).
// Checking the range after every digit keeps the value from overflowing, however long the text is:
// "123456789012345678901" fails at its sixth digit, 123456.
tl::expected<uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) {
    return tl::unexpected(std::string("missing port number"));
  }
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return tl::unexpected(std::string("invalid port number"));
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) {
      return tl::unexpected(std::string("port number out of range (0 to 65535)"));
    }
  }
  return static_cast<uint16_t>(value);
}

} // namespace

Endpoint Endpoint::v4(std::array<uint8_t, 4> octets, uint16_t port) {
  Endpoint e;
  e.family = Family::V4;
  std::memcpy(e.address.data(), octets.data(), 4);
  e.port = port;
  return e;
}

Endpoint Endpoint::v6(const std::array<uint8_t, 16>& bytes, uint16_t port, uint32_t scope_id) {
  Endpoint e;
  e.family = Family::V6;
  e.address = bytes;
  e.scope_id = scope_id;
  e.port = port;
  return e;
}

tl::expected<Endpoint, std::string> Endpoint::parse(std::string_view text) {
  static const std::string kInvalid = "invalid socket address syntax";
  // A leading '[' selects IPv6. The bracket must be closed and followed directly by ':', so "[::]"
  // on its own is a syntax error rather than a missing port.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return tl::unexpected(kInvalid);
    }
    // Only the text between the brackets goes to inet_pton, and no scope id is passed to v6 here.
    std::string host(text.substr(1, close - 1));
    std::array<uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) {
      return tl::unexpected(kInvalid);
    }
    auto port = parse_port(text.substr(close + 2));
    if (!port) {
      return tl::unexpected(port.error());
    }
    return v6(bytes, *port);
  }
  // The last colon separates host from port. An IPv6 address without brackets leaves colons in its
  // host part, so inet_pton rejects it for AF_INET.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return tl::unexpected(kInvalid);
  }
  std::string host(text.substr(0, colon));
  std::array<uint8_t, 4> octets{};
  if (inet_pton(AF_INET, host.c_str(), octets.data()) != 1) {
    return tl::unexpected(kInvalid);
  }
  auto port = parse_port(text.substr(colon + 1));
  if (!port) {
    return tl::unexpected(port.error());
  }
  return v4(octets, *port);
}

std::string Endpoint::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, address.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  // A scope id of zero is printed without the %-suffix.
  if (scope_id != 0) {
    return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  }
  return fmt::format("[{}]:{}", buf, port);
}

} // namespace quorvel::server

size_t std::hash<quorvel::server::Endpoint>::operator()(
    const quorvel::server::Endpoint& e) const noexcept {
  // FNV-1a over the key's bytes: cheap, and enough for a few players.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  // Mixes in the family, every address byte, the scope id and the port, each integer low byte
  // first, so endpoints with equal fields always hash alike.
  mix(static_cast<uint8_t>(e.family));
  for (uint8_t b : e.address) {
    mix(b);
  }
  for (int i = 0; i < 4; ++i) {
    mix(static_cast<uint8_t>(e.scope_id >> (8 * i)));
  }
  mix(static_cast<uint8_t>(e.port));
  mix(static_cast<uint8_t>(e.port >> 8));
  return static_cast<size_t>(h);
}
