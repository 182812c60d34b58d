#pragma once

#include "quorvel/common/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <utility>

namespace quorvel::client {

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool is_ipv6() const { return storage.ss_family == AF_INET6; }
  uint16_t port() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
  // Parses a numeric socket address with a port ("127.0.0.1:22150", "[::1]:9000").
  static std::optional<SocketAddress> parse(const std::string& text);
  bool operator==(const SocketAddress& other) const;
};

// Why a receive or send failed.
struct SocketError {
  int code = 0;             // errno
  bool is_timeout() const;  // would block or timed out
  std::string text() const; // the operating system's text and code
};

// One handle of a UDP socket (RAII). Clones are duplicated descriptors of the
// same socket. Thread-safe: one thread per handle.
class UdpSocket {
 public:
  UdpSocket() = default;
  static Result<UdpSocket> bind(const SocketAddress& local);
  Result<void> connect(const SocketAddress& remote);
  Result<void> set_read_timeout(std::chrono::milliseconds timeout);
  Result<UdpSocket> clone() const;
  Result<SocketAddress> local_address() const;

  // Sends one datagram to the connected peer.
  tl::expected<size_t, SocketError> send(std::span<const uint8_t> bytes);
  tl::expected<size_t, SocketError> send_to(std::span<const uint8_t> bytes,
                                            const SocketAddress& to);
  // Receives one datagram, waiting at most the read time-out.
  tl::expected<size_t, SocketError> receive(std::span<uint8_t> buffer);
  // As receive, with the sender's address (for an unconnected socket).
  tl::expected<std::pair<size_t, SocketAddress>, SocketError>
  receive_from(std::span<uint8_t> buffer);

  bool valid() const { return fd_ >= 0; }
  void close();

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

 private:
  explicit UdpSocket(int fd)
      : fd_(fd) {}
  int fd_ = -1;
};

} // namespace quorvel::client
