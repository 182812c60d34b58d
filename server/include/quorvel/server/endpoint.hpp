#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quorvel::server {

// A UDP socket address: an IPv4 or IPv6 address and a port. Two endpoints are
// the same key only when family, address, scope and port are all equal (an
// IPv4-mapped IPv6 address is not the same as the plain IPv4 one).
struct Endpoint {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first four bytes, network order; the rest stay zero.
  std::array<uint8_t, 16> address{};
  uint32_t scope_id = 0; // IPv6 only
  uint16_t port = 0;

  static Endpoint v4(std::array<uint8_t, 4> octets, uint16_t port);
  static Endpoint v6(const std::array<uint8_t, 16>& bytes, uint16_t port, uint32_t scope_id = 0);

  // A numeric socket address with its required port: "a.b.c.d:port" or
  // "[v6 address]:port". Host names are not resolved and are rejected; the error
  // is a sentence for the command line.
  static tl::expected<Endpoint, std::string> parse(std::string_view text);

  // "a.b.c.d:port" or "[address]:port" ("[address%scope]:port" with a scope).
  std::string to_string() const;

  bool operator==(const Endpoint&) const = default;
};

} // namespace quorvel::server

template <>
struct std::hash<quorvel::server::Endpoint> {
  size_t operator()(const quorvel::server::Endpoint& e) const noexcept;
};

// Formats as Endpoint::to_string, so log fields are built only when written.
template <>
struct fmt::formatter<quorvel::server::Endpoint> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorvel::server::Endpoint& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
