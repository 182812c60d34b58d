#pragma once

#include "quorvel/common/error.hpp"
#include "quorvel/common/net_address.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace quorvel::client {

// Parsed and printed by the one rule of NetAddress.
using SocketAddress = NetAddress;

// Why a receive or send failed. Thread-safe: yes (a value). Realtime-safe:
// is_timeout yes, text no (allocates).
struct SocketError {
  int code = 0;             // errno
  bool is_timeout() const;  // would block or timed out
  std::string text() const; // the operating system's text and code
};

// One handle of a UDP socket (RAII). Clones are duplicated descriptors of the
// same socket. Thread-safe: one thread per handle. Realtime-safe: no (system
// calls; the Result failures allocate their text).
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
