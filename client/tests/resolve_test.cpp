/*
 * Checks resolve_server, which turns typed server text into one socket address. A scripted
 * resolver records each host and port it is asked for, and answers with 127.0.0.x addresses or a
 * set failure. Tables of typed inputs then pin down trimming, the default port 22150, literal IPv4
 * and IPv6 forms that need no look-up, and the wording of each error. A last test uses the system
 * resolver only with names the hosts file answers and with literals.
 */
#include "quorvel/client/engine.hpp"

#include <gtest/gtest.h>

namespace quorvel::client {
namespace {

// A resolver that never leaves the process: it records what it was asked and
// answers with a loopback address (or the scripted failure).
struct FakeResolver {
  // Each (host, port) pair the resolver was called with, in call order; the tests check its size
  // to tell a look-up from a literal.
  std::vector<std::pair<std::string, uint16_t>> asked;
  // When set, every call records itself and then fails with this text.
  std::optional<std::string> error;
  // How many addresses a successful call returns; 0 gives an empty list, which resolve_server
  // reports as having no address.
  size_t addresses = 1;

  Resolver get() {
    // The lambda captures this, so the FakeResolver must outlive every call through the returned
    // Resolver; each test keeps it on the stack across the resolve_server call.
    return [this](const std::string& host, uint16_t port) -> Result<std::vector<SocketAddress>> {
      asked.emplace_back(host, port);
      if (error) {
        return fail(*error);
      }
      std::vector<SocketAddress> out;
      // Address i is 127.0.0.(i+1) on the port asked, so with addresses = 3 the list is .1, .2 and
      // .3 and TakesTheFirstAddress can see which one was picked.
      for (size_t i = 0; i < addresses; ++i) {
        out.push_back(
            *SocketAddress::parse("127.0.0." + std::to_string(i + 1) + ":" + std::to_string(port)));
      }
      return out;
    };
  }
};

TEST(ResolveServer, AddressTable) {
  struct Case {
    const char* typed;
    const char* address; // the address used
    const char* host;    // what the resolver is asked, or nullptr for a literal
    uint16_t port;
  };
  // "myhost:+9000" and "myhost:0" give ports 9000 and 0, but "myhost:", "myhost:+" and "myhost:-"
  // have no digits after the colon, so the whole text goes to the resolver with 22150.
  // "fe80::1:5000" parses as an IPv6 literal, so 5000 stays in the address. A bracketed name such
  // as "[name]:9000" loses its brackets before the look-up.
  const Case cases[] = {
      {"  myhost \t", "127.0.0.1:22150", "myhost", 22150},
      {"myhost:9000", "127.0.0.1:9000", "myhost", 9000},
      {"myhost:+9000", "127.0.0.1:9000", "myhost", 9000},
      {"myhost:0", "127.0.0.1:0", "myhost", 0},
      {"192.0.2.7", "192.0.2.7:22150", nullptr, 0},
      {"192.0.2.7:80", "192.0.2.7:80", nullptr, 0},
      {" 192.0.2.7:80 ", "192.0.2.7:80", nullptr, 0},
      {"::1", "[::1]:22150", nullptr, 0},
      {"[::1]", "[::1]:22150", nullptr, 0},
      {"[::1]:9000", "[::1]:9000", nullptr, 0},
      {"fe80::1:5000", "[fe80::1:5000]:22150", nullptr, 0},
      {"a::9000", "[a::9000]:22150", nullptr, 0},
      {"myhost:", "127.0.0.1:22150", "myhost:", 22150},
      {"myhost:+", "127.0.0.1:22150", "myhost:+", 22150},
      {"myhost:-", "127.0.0.1:22150", "myhost:-", 22150},
      {"[name]:9000", "127.0.0.1:9000", "name", 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeResolver resolver;
    auto got = resolve_server(c.typed, resolver.get());
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(got->text(), c.address);
    // Port is read only for rows with a host, so literal rows leave it 0; such a row expects
    // exactly one look-up with that host and port.
    if (c.host) {
      ASSERT_EQ(resolver.asked.size(), 1u);
      EXPECT_EQ(resolver.asked[0].first, c.host);
      EXPECT_EQ(resolver.asked[0].second, c.port);
    } else {
      EXPECT_TRUE(resolver.asked.empty()) << "a literal needs no look-up";
    }
  }
}

TEST(ResolveServer, Errors) {
  struct Case {
    const char* typed;
    // The scripted failure text, which comes back as the cause after the "can't find the server"
    // text.
    std::optional<std::string> resolver_error;
    size_t addresses;
    const char* error;
  };
  // Whitespace-only text, including a U+00A0 no-break space, counts as empty; the host named in
  // messages is the trimmed text, as the " nowhere " row shows.
  const Case cases[] = {
      {"", std::nullopt, 1, "enter the server address"},
      {" \t\u00a0 ", std::nullopt, 1, "enter the server address"},
      {"h:70000",
       "Name or service not known",
       1,
       "can't find the server h:70000: Name or service not known"},
      {" nowhere ",
       "Temporary failure in name resolution",
       1,
       "can't find the server nowhere: Temporary failure in name resolution"},
      {"empty:1", std::nullopt, 0, "empty:1 has no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeResolver resolver;
    resolver.error = c.resolver_error;
    resolver.addresses = c.addresses;
    auto got = resolve_server(c.typed, resolver.get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().render(), c.error);
  }
  // One failure taken apart: the look-up still goes out with the whole text and the default port,
  // and the table rows above show render() joining text() and the single cause with ": ".
  FakeResolver resolver;
  resolver.error = "x";
  auto got = resolve_server("h:70000", resolver.get());
  ASSERT_EQ(resolver.asked.size(), 1u);
  EXPECT_EQ(resolver.asked[0], (std::pair<std::string, uint16_t>{"h:70000", 22150}))
      << "70000 is no port, so the whole text is the host";
  EXPECT_EQ(got.error().text(), "can't find the server h:70000");
  EXPECT_EQ(got.error().causes(), std::vector<std::string>{"x"});
}

TEST(ResolveServer, TakesTheFirstAddress) {
  FakeResolver resolver;
  resolver.addresses = 3;
  auto got = resolve_server("many", resolver.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "127.0.0.1:22150");
}

// The system resolver, with names that /etc/hosts answers and literals only:
// nothing here may ask a name server.
TEST(ResolveServer, SystemResolverFindsLocalhost) {
  // localhost may resolve to IPv4 or IPv6 first, so either form passes, while the port must be
  // 9000 only where the typed text names it.
  for (const char* typed : {"localhost", " localhost:9000 "}) {
    SCOPED_TRACE(typed);
    auto got = resolve_server(typed);
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_TRUE(got->text() == "127.0.0.1:" + std::to_string(got->port) ||
                got->text() == "[::1]:" + std::to_string(got->port))
        << got->text();
    EXPECT_EQ(got->port, std::string(typed).find("9000") != std::string::npos ? 9000 : 22150);
  }
  // system_resolve on an IPv6 literal yields a list whose first entry renders in brackets with the
  // port given.
  auto v6 = system_resolve("::1", 5);
  ASSERT_TRUE(v6) << v6.error().render();
  ASSERT_FALSE(v6->empty());
  EXPECT_EQ(v6->front().text(), "[::1]:5");
}

} // namespace
} // namespace quorvel::client
