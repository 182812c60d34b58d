/*
 * Wraps a loopback UDP socket for tests. The constructor binds it to a port the system picks,
 * sends go to a given loopback port, and receives poll with a time-out. receive skips datagrams
 * that do not decode until one deadline passes, and udp_socket_drops reads a socket's drop counter
 * from /proc/net/udp.
 */
#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::e2e {

std::optional<uint64_t> udp_socket_drops(uint16_t port) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
  // timeout inode ref pointer drops", the address in hex as the kernel holds it.
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line); // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address;
    fields >> slot >> address;
    if (address != local) {
      continue;
    }
    std::string field;
    // Ten fields, rem_address through pointer, lie between the local address and drops.
    for (int i = 0; i < 10; ++i) {
      fields >> field;
    }
    uint64_t drops = 0;
    if (fields >> drops) {
      return drops;
    }
    // A matching line without a readable drops column gives none rather than searching on.
    return std::nullopt;
  }
  // No socket bound to that port also gives none.
  return std::nullopt;
}

UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port, read back by getsockname.
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void UdpPeer::send_bytes(uint16_t to_port, std::span<const uint8_t> bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(to_port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void UdpPeer::send(uint16_t to_port, const proto::Packet& packet) {
  auto bytes = packet.encode();
  send_bytes(to_port, bytes);
}

std::optional<UdpPeer::Datagram> UdpPeer::receive_bytes(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A time-out and a poll error both give none.
  if (ready <= 0) {
    return std::nullopt;
  }
  Datagram d;
  // 65536 bytes holds any UDP datagram, so none is cut short; the buffer is then trimmed to the
  // size received.
  d.bytes.resize(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n =
      ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    return std::nullopt;
  }
  d.bytes.resize(static_cast<size_t>(n));
  d.from_port = ntohs(from.sin_port);
  return d;
}

std::optional<proto::Packet> UdpPeer::receive(std::chrono::milliseconds timeout) {
  // One deadline covers all attempts, so skipped datagrams do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so the last pass may poll with 0 ms and return at once if nothing is
    // waiting.
    if (left.count() < 0) {
      return std::nullopt;
    }
    auto d = receive_bytes(left);
    if (!d) {
      // A time-out in receive_bytes ends the whole wait.
      return std::nullopt;
    }
    if (auto p = proto::Packet::decode(d->bytes)) {
      return std::move(*p);
    }
  }
}

} // namespace quorvel::e2e
