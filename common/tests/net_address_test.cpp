/*
 * Tests NetAddress parsing, its text form, equality, hashing and conversion to and from the system
 * socket address structs, and parse_port on its own. The table-driven tests walk a Case array
 * under SCOPED_TRACE, so a failure names its input. Parsing accepts only four dotted decimals or
 * bracketed IPv6 with an optional numeric scope, always followed by a colon and a port. Each
 * failure kind is a separate AddressError value, and which one is reported depends on the part
 * that failed.
 */
#include "quorvel/common/net_address.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unordered_set>

namespace quorvel {
namespace {

using Family = NetAddress::Family;

// The shown column is the canonical text. Port and scope lose their leading zeros, IPv6 is
// lower-cased and compressed, and a zero scope disappears.
TEST(NetAddress, ParsesNumericAddressesWithTheirPort) {
  struct Case {
    const char* text;
    const char* shown;
    Family family;
    uint32_t scope_id;
    uint16_t port;
  };
  const Case cases[] = {
      {"0.0.0.0:22150", "0.0.0.0:22150", Family::V4, 0, 22150},
      {"127.0.0.1:22150", "127.0.0.1:22150", Family::V4, 0, 22150},
      {"0.0.0.0:0", "0.0.0.0:0", Family::V4, 0, 0},
      {"127.0.0.1:0", "127.0.0.1:0", Family::V4, 0, 0},
      {"192.0.2.7:65535", "192.0.2.7:65535", Family::V4, 0, 65535},
      {"255.255.255.255:65535", "255.255.255.255:65535", Family::V4, 0, 65535},
      {"127.0.0.1:00080", "127.0.0.1:80", Family::V4, 0, 80},
      {"[::]:22150", "[::]:22150", Family::V6, 0, 22150},
      {"[::1]:9", "[::1]:9", Family::V6, 0, 9},
      {"[::1]:9000", "[::1]:9000", Family::V6, 0, 9000},
      {"[::]:0", "[::]:0", Family::V6, 0, 0},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1", Family::V6, 0, 1},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80", Family::V6, 0, 80},
      {"[fe80::1:5000]:22150", "[fe80::1:5000]:22150", Family::V6, 0, 22150},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5", Family::V6, 0, 5},
      {"[fe80::1%3]:80", "[fe80::1%3]:80", Family::V6, 3, 80},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1", Family::V6, 4294967295u, 1},
      {"[fe80::1%007]:1", "[fe80::1%7]:1", Family::V6, 7, 1},
      {"[fe80::1%0]:1", "[fe80::1]:1", Family::V6, 0, 1}, // scope 0 is no scope
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = NetAddress::parse(c.text);
    // The streamed message is evaluated only on failure, so a.error() runs only when there is no
    // value. ASSERT leaves the whole test, so nothing below dereferences an empty result.
    ASSERT_TRUE(a.has_value()) << static_cast<int>(a.error());
    EXPECT_EQ(a->family, c.family);
    EXPECT_EQ(a->is_ipv6(), c.family == Family::V6);
    EXPECT_EQ(a->scope_id, c.scope_id);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->text(), c.shown);
    EXPECT_EQ(fmt::format("{}", *a), c.shown);
    // Parsing the shown text gives back an equal address, so text() is a canonical form that parse
    // accepts.
    EXPECT_EQ(NetAddress::parse(a->text()), *a) << "text and parse agree";
  }
  // The v4 factory takes four octets and a port and builds the same value that parse does.
  EXPECT_EQ(*NetAddress::parse("10.0.0.1:5"), NetAddress::v4({10, 0, 0, 1}, 5));
  // IPv6 bytes are kept in address in textual order, so ::1 ends with a 1 at index 15.
  EXPECT_EQ(NetAddress::parse("[::1]:5")->address[15], 1);
}

// Every address-side problem is Syntax, checked before the port: host names, a missing colon,
// shortened, octal, hex or padded IPv4, an embedded NUL, IPv4 in brackets or with a scope, and
// scopes that are empty, signed, named or above 32 bits. Port errors split into missing, non-digit
// and too large.
TEST(NetAddress, RejectsHostNamesMissingPortsAndJunk) {
  using E = AddressError;
  struct Case {
    std::string_view text;
    AddressError error;
  };
  // The NUL case gives an explicit length of 11, so the view carries the NUL and the bytes after
  // it.
  const Case cases[] = {
      {"", E::Syntax},
      {":80", E::Syntax},
      {"0.0.0.0", E::Syntax},
      {"127.0.0.1", E::Syntax},
      {"localhost:22150", E::Syntax},
      {"localhost:", E::Syntax}, // the address is judged first
      {"1.2.3:80", E::Syntax},
      {"127.1:80", E::Syntax},
      {"0x7f.0.0.1:80", E::Syntax},
      {"01.2.3.4:80", E::Syntax},
      {" 1.2.3.4:80", E::Syntax},
      {" 127.0.0.1:80", E::Syntax},
      {"1.2.3.4%3:80", E::Syntax},
      {std::string_view("1.2.3.4\0x:80", 11), E::Syntax},
      {"::1", E::Syntax},
      {"::1:80", E::Syntax},
      {"[::1]", E::Syntax},
      {"[::1]80", E::Syntax},
      {"[::1]x]:80", E::Syntax},
      {"[::g]:80", E::Syntax},
      {"[1.2.3.4]:80", E::Syntax},
      {"[localhost]:80", E::Syntax},
      {"[fe80::1%eth0]:80", E::Syntax}, // interface names are not scope ids
      {"[fe80::1%]:80", E::Syntax},
      {"[fe80::1%+3]:80", E::Syntax},
      {"[fe80::1%-3]:80", E::Syntax},
      {"[fe80::1%4294967296]:80", E::Syntax},
      {"[1.2.3.4%3]:80", E::Syntax},
      {"0.0.0.0:", E::PortMissing},
      {"[::1]:", E::PortMissing},
      {"127.0.0.1:", E::PortMissing},
      {"0.0.0.0:+80", E::PortNotDigits},
      {"127.0.0.1:+80", E::PortNotDigits},
      {"0.0.0.0:-1", E::PortNotDigits},
      {"127.0.0.1:-1", E::PortNotDigits},
      {"1.2.3.4:8x", E::PortNotDigits},
      {"127.0.0.1:8x", E::PortNotDigits},
      {"1.2.3.4:80 ", E::PortNotDigits},
      {"[::1]:8 0", E::PortNotDigits},
      {"0.0.0.0:65536", E::PortOutOfRange},
      {"127.0.0.1:65536", E::PortOutOfRange},
      {"[::1]:99999", E::PortOutOfRange},
      {"[::1]:99999999999999999999999", E::PortOutOfRange},
      {"0.0.0.0:99999x", E::PortOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto a = NetAddress::parse(c.text);
    // a->text() in the message runs only when the assertion fails, that is, only when a value was
    // wrongly returned.
    ASSERT_FALSE(a.has_value()) << a->text();
    EXPECT_EQ(a.error(), c.error);
  }
}

// Each pair in all differs in exactly one respect: port, last octet, IPv4 against the same address
// mapped into IPv6, or scope id.
TEST(NetAddress, KeysDifferByFamilyAddressScopeAndPort) {
  const auto v4 = NetAddress::v4({10, 0, 0, 1}, 5);
  const auto mapped = *NetAddress::parse("[::ffff:10.0.0.1]:5");
  const auto scoped = *NetAddress::parse("[fe80::1]:5");
  auto other_scope = scoped;
  other_scope.scope_id = 3;
  const NetAddress all[] = {v4,
                            NetAddress::v4({10, 0, 0, 1}, 6),
                            NetAddress::v4({10, 0, 0, 2}, 5),
                            mapped,
                            scoped,
                            other_scope};
  // Equality must hold only on the diagonal of this 6 by 6 matrix, so no two of the keys compare
  // equal.
  for (size_t i = 0; i < std::size(all); ++i) {
    for (size_t j = 0; j < std::size(all); ++j) {
      EXPECT_EQ(all[i] == all[j], i == j) << all[i].text() << " vs " << all[j].text();
    }
  }
  // The set is built with std::hash<NetAddress>, and a size of 6 shows that no entries collapsed.
  std::unordered_set<NetAddress> set(std::begin(all), std::end(all));
  EXPECT_EQ(set.size(), std::size(all));
  EXPECT_EQ(set.count(NetAddress::v4({10, 0, 0, 1}, 5)), 1u);
  // A scope written straight into the field appears in the text as %3.
  EXPECT_EQ(other_scope.text(), "[fe80::1%3]:5");
}

TEST(NetAddress, SystemFormRoundTrips) {
  for (const char* text : {"192.0.2.7:22150", "[2001:db8::7]:9", "[fe80::1%3]:80", "[::]:0"}) {
    SCOPED_TRACE(text);
    const auto a = *NetAddress::parse(text);
    sockaddr_storage storage;
    // The 0xab fill makes any field that the conversion leaves unset show up as nonzero.
    std::memset(&storage, 0xab, sizeof storage);
    // The returned length depends on the family: sizeof(sockaddr_in6) for IPv6 and
    // sizeof(sockaddr_in) for IPv4.
    const socklen_t length = to_sockaddr(a, storage);
    if (a.is_ipv6()) {
      ASSERT_EQ(length, sizeof(sockaddr_in6));
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
      EXPECT_EQ(in6.sin6_family, AF_INET6);
      EXPECT_EQ(ntohs(in6.sin6_port), a.port);
      EXPECT_EQ(in6.sin6_scope_id, a.scope_id);
      EXPECT_EQ(in6.sin6_flowinfo, 0u) << "the rest is zero-filled";
    } else {
      ASSERT_EQ(length, sizeof(sockaddr_in));
      const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
      EXPECT_EQ(in4.sin_family, AF_INET);
      EXPECT_EQ(ntohs(in4.sin_port), a.port);
      char host[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
      EXPECT_STREQ(host, "192.0.2.7");
    }
    EXPECT_EQ(from_sockaddr(storage, length), a);
    // Passing one byte less than the family needs must be refused.
    EXPECT_FALSE(from_sockaddr(storage, length - 1)) << "too short for its family";
  }
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  // A foreign family is refused even when given the full storage length.
  EXPECT_FALSE(from_sockaddr(other, sizeof other));
}

// parse_port reports DecimalError, whose Empty, NotDigits and OutOfRange match the PortMissing,
// PortNotDigits and PortOutOfRange that parse reports after the colon.
TEST(NetAddress, PortsAreUnsignedDecimalsUpTo65535) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("0000065535"), 65535);
  EXPECT_EQ(parse_port("65536"), tl::unexpected(DecimalError::OutOfRange));
  EXPECT_EQ(parse_port("+80"), tl::unexpected(DecimalError::NotDigits));
  EXPECT_EQ(parse_port("80x"), tl::unexpected(DecimalError::NotDigits));
  EXPECT_EQ(parse_port("x80"), tl::unexpected(DecimalError::NotDigits));
  // Overflow is reported ahead of the trailing non-digit, even for a run of digits longer than any
  // 64-bit value.
  EXPECT_EQ(parse_port("65536x"), tl::unexpected(DecimalError::OutOfRange));
  EXPECT_EQ(parse_port("99999999999999999999999x"), tl::unexpected(DecimalError::OutOfRange));
  EXPECT_EQ(parse_port(""), tl::unexpected(DecimalError::Empty));
}

} // namespace
} // namespace quorvel
