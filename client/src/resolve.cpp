#include "quorvel/client/engine.hpp"
#include "quorvel/common/text.hpp"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace quorvel::client {

namespace {

constexpr uint16_t kDefaultPort = 22150;

// A typed port may carry a leading '+', as other numbers typed to the client do.
std::optional<uint16_t> typed_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  auto port = parse_port(text);
  return port ? std::optional<uint16_t>(*port) : std::nullopt;
}

// Whether the typed text already ends in a port of its own: its last colon is
// the only one and is followed by a number.
bool has_port(std::string_view s) {
  const size_t last = s.rfind(':');
  if (last == std::string_view::npos) {
    return false;
  }
  if (last > 0 && s[last - 1] == ':') {
    return false;
  }
  if (s.substr(0, last).find(':') != std::string_view::npos) {
    return false;
  }
  return typed_port(s.substr(last + 1)).has_value();
}

} // namespace

Result<std::vector<SocketAddress>> system_resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return fail(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    sockaddr_storage storage{};
    std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
    // Neither IPv4 nor IPv6: of no use to a UDP session.
    auto address = from_sockaddr(storage, a->ai_addrlen);
    if (!address) {
      continue;
    }
    address->port = port;
    out.push_back(*address);
  }
  ::freeaddrinfo(found);
  return out;
}

Result<SocketAddress> resolve_server(const std::string& text) {
  return resolve_server(text, system_resolve);
}

Result<SocketAddress> resolve_server(const std::string& typed, const Resolver& resolver) {
  const std::string s = text::trim(typed);
  if (s.empty()) {
    return fail("enter the server address");
  }
  if (auto literal = SocketAddress::parse(s)) {
    return *literal;
  }
  std::string with_port;
  if (has_port(s)) {
    with_port = s;
  } else if (s.find(':') != std::string::npos && s.front() != '[') {
    with_port = "[" + s + "]:" + std::to_string(kDefaultPort);
  } else {
    with_port = s + ":" + std::to_string(kDefaultPort);
  }
  if (auto literal = SocketAddress::parse(with_port)) {
    return *literal;
  }

  // The text ends in ":port" here (its own or the default); a bracketed host
  // part is passed to the resolver without its brackets.
  const size_t last = with_port.rfind(':');
  std::string host = with_port.substr(0, last);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const uint16_t port =
      typed_port(std::string_view(with_port).substr(last + 1)).value_or(kDefaultPort);
  auto found = resolver(host, port);
  if (!found) {
    return fail(std::move(found.error()).context("can't find the server " + s));
  }
  if (found->empty()) {
    return fail(s + " has no address");
  }
  return found->front();
}

} // namespace quorvel::client
