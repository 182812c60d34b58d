#pragma once

#include "quorvel/common/decimal.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <tl/expected.hpp>

namespace quorvel {

// Why a text is not a numeric socket address. Each program words these itself.
enum class AddressError : uint8_t {
  Syntax,         // not "a.b.c.d:port" or "[v6 address]:port"
  PortMissing,    // nothing after the colon
  PortNotDigits,  // the port is not all decimal digits
  PortOutOfRange, // above 65535
};

// A UDP socket address: an IPv4 or IPv6 address and a port, as a value. Two
// addresses are equal only when family, address bytes, scope and port all are
// (an IPv4-mapped IPv6 address differs from the plain IPv4 one).
//
// Text form, one rule both ways: "a.b.c.d:port", "[v6]:port", and
// "[v6%scope]:port" where the scope id is a decimal number; a scope of 0 is no
// scope and is not written. Interface names as scopes and host names are not
// taken. The port is decimal digits without a sign, 0 to 65535.
//
// Thread-safe: yes (a value). Realtime-safe: yes, except text, which allocates.
struct NetAddress {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first four bytes, network order; the rest stay zero.
  std::array<uint8_t, 16> address{};
  uint32_t scope_id = 0; // IPv6 only
  uint16_t port = 0;

  static NetAddress v4(std::array<uint8_t, 4> octets, uint16_t port);
  static NetAddress v6(const std::array<uint8_t, 16>& bytes, uint16_t port, uint32_t scope_id = 0);

  static tl::expected<NetAddress, AddressError> parse(std::string_view text);
  std::string text() const;

  bool is_ipv6() const { return family == Family::V6; }

  bool operator==(const NetAddress&) const = default;
};

// A port as it follows the colon of an address: decimal digits, no sign. Read
// left to right, so "99999x" is out of range and "80x" is not digits.
// Thread-safe: yes. Realtime-safe: yes.
tl::expected<uint16_t, DecimalError> parse_port(std::string_view text);

// The system's form of an address, zero-filled; returns the length to pass with it.
// Thread-safe: yes. Realtime-safe: yes.
socklen_t to_sockaddr(const NetAddress& address, sockaddr_storage& out);

// An AF_INET or AF_INET6 address as the system gives it; nothing for another
// family or a length too short for its family.
// Thread-safe: yes. Realtime-safe: yes.
std::optional<NetAddress> from_sockaddr(const sockaddr_storage& in, socklen_t length);

} // namespace quorvel

// Thread-safe: yes. Realtime-safe: yes.
template <>
struct std::hash<quorvel::NetAddress> {
  size_t operator()(const quorvel::NetAddress& a) const noexcept;
};

// Formats as NetAddress::text, so log fields are built only when written.
template <>
struct fmt::formatter<quorvel::NetAddress> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorvel::NetAddress& a, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.text(), ctx);
  }
};
