/*
 * Tests Endpoint parsing, printing and hashing. One test parses numeric IPv4 and bracketed IPv6
 * addresses with ports and checks the family, the port and the canonical text. One feeds malformed
 * text that must be refused. One puts endpoints that each differ in a single respect into an
 * unordered_set to show that every one keeps its own key.
 */
#include "quorvel/server/endpoint.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

namespace quorvel::server {
namespace {

TEST(Endpoint, ParsesNumericAddressesWithTheirPort) {
  struct Case {
    const char* text;
    const char* shown;
    Endpoint::Family family;
    uint16_t port;
  };
  // The shown text is canonical: IPv6 is lowercased with the zero run compressed, so
  // 2001:DB8:0:0:0:0:0:1 prints as 2001:db8::1, while an IPv4-mapped address keeps its dotted
  // tail.
  const Case cases[] = {
      {"0.0.0.0:22150", "0.0.0.0:22150", Endpoint::Family::V4, 22150},
      {"127.0.0.1:0", "127.0.0.1:0", Endpoint::Family::V4, 0},
      {"255.255.255.255:65535", "255.255.255.255:65535", Endpoint::Family::V4, 65535},
      {"[::]:22150", "[::]:22150", Endpoint::Family::V6, 22150},
      {"[::1]:9", "[::1]:9", Endpoint::Family::V6, 9},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80", Endpoint::Family::V6, 80},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5", Endpoint::Family::V6, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Endpoint::parse(c.text);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->family, c.family);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->to_string(), c.shown);
  }
}

TEST(Endpoint, RejectsHostNamesMissingPortsAndJunk) {
  // Each case breaks one rule: host names, missing or out-of-range ports, signs, a leading-zero
  // octet, surrounding spaces, unbracketed or bad IPv6, bracketed IPv4, or empty input.
  const char* cases[] = {
      "localhost:22150", "0.0.0.0",  "0.0.0.0:",    "0.0.0.0:65536", "0.0.0.0:-1",
      "0.0.0.0:+80",     "1.2.3:80", "01.2.3.4:80", "1.2.3.4:80 ",   " 1.2.3.4:80",
      "::1:80",          "[::1]",    "[::1]:",      "[::1]80",       "[::g]:80",
      "[1.2.3.4]:80",    "",         ":80",         "1.2.3.4:8x",    "[::1]:99999",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Endpoint::parse(text).has_value());
  }
}

TEST(Endpoint, KeysDifferByFamilyAddressScopeAndPort) {
  const auto v4 = Endpoint::v4({10, 0, 0, 1}, 5);
  const auto mapped = *Endpoint::parse("[::ffff:10.0.0.1]:5");
  auto scoped = *Endpoint::parse("[fe80::1]:5");
  auto other_scope = scoped;
  // Same address and port, differing only in scope id.
  other_scope.scope_id = 3;
  const Endpoint all[] = {v4,
                          Endpoint::v4({10, 0, 0, 1}, 6),
                          Endpoint::v4({10, 0, 0, 2}, 5),
                          mapped,
                          scoped,
                          other_scope};
  std::unordered_set<Endpoint> set(std::begin(all), std::end(all));
  // Six entries from six endpoints means no two compared equal.
  EXPECT_EQ(set.size(), std::size(all));
  EXPECT_EQ(set.count(Endpoint::v4({10, 0, 0, 1}, 5)), 1u);
  // A nonzero scope id prints after a percent sign inside the brackets.
  EXPECT_EQ(other_scope.to_string(), "[fe80::1%3]:5");
  EXPECT_EQ(fmt::format("{}", v4), "10.0.0.1:5");
}

} // namespace
} // namespace quorvel::server
