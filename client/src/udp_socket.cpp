#include "quorvel/client/udp_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorvel::client {

namespace {

// A port of one to five decimal digits, nothing else.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

Error os_error(int code) {
  return Error(os_error_text(code));
}

} // namespace

uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  }
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  }
  return 0;
}

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    std::string out = "[";
    out += host;
    if (a.sin6_scope_id != 0) {
      out += "%" + std::to_string(a.sin6_scope_id);
    }
    return out + "]:" + std::to_string(port());
  }
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  return "(no address)";
}

std::optional<SocketAddress> SocketAddress::parse(const std::string& text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) {
      return std::nullopt;
    }
    auto port = parse_port(std::string_view(text).substr(close + 2));
    if (!port) {
      return std::nullopt;
    }
    std::string host = text.substr(1, close - 1);
    uint32_t scope = 0;
    if (const size_t percent = host.find('%'); percent != std::string::npos) {
      const std::string_view digits = std::string_view(host).substr(percent + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
      }
      host.resize(percent);
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(out.storage);
    if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) {
      return std::nullopt;
    }
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    a.sin6_scope_id = scope;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) {
    return std::nullopt;
  }
  const std::string host = text.substr(0, colon);
  auto& a = reinterpret_cast<sockaddr_in&>(out.storage);
  // inet_pton takes only the dotted quad, not the shorthand forms of inet_aton.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return std::nullopt;
  }
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  return out;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (storage.ss_family != other.storage.ss_family) {
    return false;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(other.storage);
    return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in&>(other.storage);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  return length == other.length;
}

bool SocketError::is_timeout() const {
  return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
}

std::string SocketError::text() const {
  return os_error_text(code);
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
  const int fd = ::socket(local.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(os_error(errno));
  }
  UdpSocket socket(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
    return fail(os_error(errno));
  }
  return socket;
}

Result<void> UdpSocket::connect(const SocketAddress& remote) {
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote.storage), remote.length) != 0) {
    return fail(os_error(errno));
  }
  return {};
}

Result<void> UdpSocket::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return fail(os_error(errno));
  }
  return {};
}

Result<UdpSocket> UdpSocket::clone() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return fail(os_error(errno));
  }
  return UdpSocket(fd);
}

Result<SocketAddress> UdpSocket::local_address() const {
  SocketAddress out;
  out.length = sizeof out.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) {
    return fail(os_error(errno));
  }
  return out;
}

tl::expected<size_t, SocketError> UdpSocket::send(std::span<const uint8_t> bytes) {
  while (true) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return tl::unexpected(SocketError{errno});
    }
  }
}

tl::expected<size_t, SocketError> UdpSocket::send_to(std::span<const uint8_t> bytes,
                                                     const SocketAddress& to) {
  while (true) {
    const ssize_t n = ::sendto(fd_,
                               bytes.data(),
                               bytes.size(),
                               MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to.storage),
                               to.length);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return tl::unexpected(SocketError{errno});
    }
  }
}

tl::expected<size_t, SocketError> UdpSocket::receive(std::span<uint8_t> buffer) {
  // A signal interrupts a receive with a read time-out even under SA_RESTART.
  while (true) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return tl::unexpected(SocketError{errno});
    }
  }
}

tl::expected<std::pair<size_t, SocketAddress>, SocketError>
UdpSocket::receive_from(std::span<uint8_t> buffer) {
  while (true) {
    SocketAddress from;
    from.length = sizeof from.storage;
    const ssize_t n = ::recvfrom(fd_,
                                 buffer.data(),
                                 buffer.size(),
                                 0,
                                 reinterpret_cast<sockaddr*>(&from.storage),
                                 &from.length);
    if (n >= 0) {
      return std::pair{static_cast<size_t>(n), from};
    }
    if (errno != EINTR) {
      return tl::unexpected(SocketError{errno});
    }
  }
}

void UdpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  close();
}

} // namespace quorvel::client
