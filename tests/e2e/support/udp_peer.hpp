#pragma once

#include "quorvel/proto/packet.hpp"

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::e2e {

// Datagrams the system has dropped so far at the UDP socket bound to
// 127.0.0.1:port because its receive buffer was full (the drops column of
// /proc/net/udp); none when the system does not tell.
std::optional<uint64_t> udp_socket_drops(uint16_t port);

// A scripted UDP peer on 127.0.0.1 (an ephemeral port) for talking to a program
// under test.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }
  // Datagrams the system has dropped at this peer's socket so far, because the
  // test did not read them in time.
  std::optional<uint64_t> dropped() const { return udp_socket_drops(port_); }

  void send_bytes(uint16_t to_port, std::span<const uint8_t> bytes);
  void send(uint16_t to_port, const proto::Packet& packet);

  struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t from_port = 0;
  };
  // The next datagram, or none after the time-out.
  std::optional<Datagram> receive_bytes(std::chrono::milliseconds timeout);
  // The next datagram that decodes (undecodable ones are skipped), or none.
  std::optional<proto::Packet> receive(std::chrono::milliseconds timeout);
  // The next packet of kind T, skipping all others, or none.
  template <class T>
  std::optional<T> receive_kind(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      auto p = receive(left);
      if (!p) {
        return std::nullopt;
      }
      if (auto* t = p->get_if<T>()) {
        return *t;
      }
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

} // namespace quorvel::e2e
