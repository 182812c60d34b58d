/*
 * Parses and formats the text form of NetAddress, converts it to and from the socket API's address
 * structures, and hashes it. parse branches on a leading '[': bracketed text goes to parse_v6,
 * which splits off a decimal scope after '%'; otherwise the last colon separates a dotted quad.
 * Both paths read the port with parse_port and map its DecimalError to an AddressError through
 * port_error. pton copies the host into a NUL-terminated buffer for inet_pton, and text writes the
 * same form back with inet_ntop.
 */
#include "quorvel/common/net_address.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace quorvel {
namespace {

// inet_pton wants a terminated string; the longest literal it takes fits here.
constexpr size_t kMaxHostText = INET6_ADDRSTRLEN;

// Bytes must hold the family's whole address: 4 bytes for AF_INET, 16 for AF_INET6.
template <class Bytes>
bool pton(int family, std::string_view host, Bytes& bytes) {
  // A NUL would end the text early and let trailing junk through.
  if (host.size() >= kMaxHostText || host.find('\0') != std::string_view::npos) {
    return false;
  }
  // The host is shorter than the zero-filled buffer, so a NUL always follows the copied bytes.
  char terminated[kMaxHostText] = {};
  std::memcpy(terminated, host.data(), host.size());
  return inet_pton(family, terminated, bytes.data()) == 1;
}

// NotDigits, and any value outside the three cases, leaves the switch and becomes PortNotDigits.
tl::unexpected<AddressError> port_error(DecimalError e) {
  switch (e) {
  case DecimalError::Empty:
    return tl::unexpected(AddressError::PortMissing);
  case DecimalError::NotDigits:
    break;
  case DecimalError::OutOfRange:
    return tl::unexpected(AddressError::PortOutOfRange);
  }
  return tl::unexpected(AddressError::PortNotDigits);
}

// "v6" or "v6%scope" from between the brackets.
tl::expected<NetAddress, AddressError> parse_v6(std::string_view host, uint16_t port) {
  uint32_t scope = 0;
  // "fe80::1%3" gives scope 3 and host "fe80::1". An empty scope, a sign or a value above
  // UINT32_MAX is a syntax error. "%0" parses to scope 0, which text() then leaves out.
  if (const size_t percent = host.find('%'); percent != std::string_view::npos) {
    auto value = parse_decimal_u64(host.substr(percent + 1), LeadingPlus::Rejected);
    if (!value || *value > UINT32_MAX) {
      return tl::unexpected(AddressError::Syntax);
    }
    scope = static_cast<uint32_t>(*value);
    host = host.substr(0, percent);
  }
  std::array<uint8_t, 16> bytes{};
  if (!pton(AF_INET6, host, bytes)) {
    return tl::unexpected(AddressError::Syntax);
  }
  // The port passed in is 0; parse sets the real port only once the address has passed.
  return NetAddress::v6(bytes, port, scope);
}

} // namespace

NetAddress NetAddress::v4(std::array<uint8_t, 4> octets, uint16_t port) {
  NetAddress a;
  a.family = Family::V4;
  std::memcpy(a.address.data(), octets.data(), octets.size());
  a.port = port;
  return a;
}

NetAddress NetAddress::v6(const std::array<uint8_t, 16>& bytes, uint16_t port, uint32_t scope_id) {
  NetAddress a;
  a.family = Family::V6;
  a.address = bytes;
  a.scope_id = scope_id;
  a.port = port;
  return a;
}

tl::expected<uint16_t, DecimalError> parse_port(std::string_view text) {
  // Read left to right: leading digits already past 65535 are out of range
  // whatever follows them.
  const std::string_view digits = text.substr(0, text.find_first_not_of("0123456789"));
  // "80x" gives the digits "80", which are not the whole text, so NotDigits. "99999x" exceeds
  // 65535, so OutOfRange. A digit run too long for 64 bits also fails parse_decimal_u64 and
  // becomes OutOfRange.
  if (!digits.empty()) {
    auto value = parse_decimal_u64(digits, LeadingPlus::Rejected);
    if (!value || *value > UINT16_MAX) {
      return tl::unexpected(DecimalError::OutOfRange);
    }
    if (digits.size() == text.size()) {
      return static_cast<uint16_t>(*value);
    }
  }
  // An empty text is Empty, which port_error turns into PortMissing. Text that starts with a
  // non-digit is NotDigits.
  return tl::unexpected(text.empty() ? DecimalError::Empty : DecimalError::NotDigits);
}

// The address part is judged before the port, so a host name with a bad port
// is a syntax error, not a port error.
tl::expected<NetAddress, AddressError> NetAddress::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // "[::1]" is a syntax error. "[::1]:" passes this check and then fails on the empty port as
    // PortMissing.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return tl::unexpected(AddressError::Syntax);
    }
    auto address = parse_v6(text.substr(1, close - 1), 0);
    if (!address) {
      return address;
    }
    auto port = parse_port(text.substr(close + 2));
    if (!port) {
      return port_error(port.error());
    }
    address->port = *port;
    return address;
  }
  // The last colon is the split point, so unbracketed IPv6 text such as "::1:80" reaches inet_pton
  // as "::1" and fails as IPv4.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return tl::unexpected(AddressError::Syntax);
  }
  // Only the dotted quad: inet_pton takes none of inet_aton's shorthand forms.
  std::array<uint8_t, 4> octets{};
  if (!pton(AF_INET, text.substr(0, colon), octets)) {
    return tl::unexpected(AddressError::Syntax);
  }
  auto port = parse_port(text.substr(colon + 1));
  if (!port) {
    return port_error(port.error());
  }
  return v4(octets, *port);
}

std::string NetAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, address.data(), host, sizeof host);
    return fmt::format("{}:{}", host, port);
  }
  inet_ntop(AF_INET6, address.data(), host, sizeof host);
  // Leaving out scope 0 lets parse read the text back to an equal address.
  if (scope_id != 0) {
    return fmt::format("[{}%{}]:{}", host, scope_id, port);
  }
  return fmt::format("[{}]:{}", host, port);
}

// The returned length is the size of the family's own structure, not of sockaddr_storage. The port
// goes into network order.
socklen_t to_sockaddr(const NetAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.family == NetAddress::Family::V6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    in6.sin6_scope_id = address.scope_id;
    std::memcpy(&in6.sin6_addr, address.address.data(), sizeof in6.sin6_addr);
    return sizeof in6;
  }
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = htons(address.port);
  std::memcpy(&in.sin_addr, address.address.data(), sizeof in.sin_addr);
  return sizeof in;
}

std::optional<NetAddress> from_sockaddr(const sockaddr_storage& in, socklen_t length) {
  // An IPv4-mapped address from the system stays V6, so it never equals the plain IPv4 address.
  if (in.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(in);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return NetAddress::v6(bytes, ntohs(in6.sin6_port), in6.sin6_scope_id);
  }
  if (in.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(in);
    std::array<uint8_t, 4> octets{};
    std::memcpy(octets.data(), &in4.sin_addr, octets.size());
    return NetAddress::v4(octets, ntohs(in4.sin_port));
  }
  return std::nullopt;
}

} // namespace quorvel

size_t std::hash<quorvel::NetAddress>::operator()(const quorvel::NetAddress& a) const noexcept {
  // FNV-1a over the key's bytes: cheap, and enough for a few players.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  // Every field that operator== compares is mixed in, so equal addresses always hash equal.
  mix(static_cast<uint8_t>(a.family));
  for (uint8_t b : a.address) {
    mix(b);
  }
  for (int i = 0; i < 4; ++i) {
    mix(static_cast<uint8_t>(a.scope_id >> (8 * i)));
  }
  mix(static_cast<uint8_t>(a.port));
  mix(static_cast<uint8_t>(a.port >> 8));
  return static_cast<size_t>(h);
}
