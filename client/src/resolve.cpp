#include "quorvel/client/engine.hpp"
#include "quorvel/common/text.hpp"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace quorvel::client {

namespace {

constexpr uint16_t kDefaultPort = 22150;

// Digits with an optional leading "+", at most 65535.
std::optional<uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<uint16_t>(value);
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
  return parse_u16(s.substr(last + 1)).has_value();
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
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    if (a->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(address.storage).sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in&>(address.storage).sin_port = htons(port);
    }
    out.push_back(address);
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
      parse_u16(std::string_view(with_port).substr(last + 1)).value_or(kDefaultPort);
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
