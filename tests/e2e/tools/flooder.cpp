// A hostile host for end-to-end tests: floods 127.0.0.1:PORT with small
// datagrams from SOCKETS sockets, one thread each, as fast as the system takes
// them, for SECONDS seconds, then prints how many it sent and ends. KIND is
// "ping" (a Ping the server answers) or "garbage" (12 bytes that are no
// packet). It prints "flooding" once every socket is about to send.
//
//   quorvel_flooder PORT SOCKETS SECONDS KIND
#include "quorvel/proto/packet.hpp"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 64;

int connected_socket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("quorvel_flooder: socket");
    std::exit(1);
  }
  return fd;
}

// Sends `datagram` in batches until `end`; returns how many the system took.
uint64_t flood(int fd, const std::vector<uint8_t>& datagram, Clock::time_point end) {
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {const_cast<uint8_t*>(datagram.data()), datagram.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0;
  while (Clock::now() < end) {
    for (int round = 0; round < 16; ++round) {
      const int n = ::sendmmsg(fd, msgs.data(), kBatch, 0);
      if (n > 0) {
        sent += static_cast<uint64_t>(n);
      }
    }
  }
  return sent;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: quorvel_flooder PORT SOCKETS SECONDS ping|garbage\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int sockets = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string kind = argv[4];
  if (port == 0 || sockets < 1 || sockets > 64 || !(seconds > 0 && seconds <= 60) ||
      (kind != "ping" && kind != "garbage")) {
    std::fprintf(stderr, "quorvel_flooder: bad arguments\n");
    return 2;
  }
  const std::vector<uint8_t> datagram =
      kind == "ping" ? quorvel::proto::Packet(quorvel::proto::Ping{1}).encode()
                     : std::vector<uint8_t>(12, 0xA5);

  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) {
    fds.push_back(connected_socket(port));
  }
  std::atomic<uint64_t> total{0};
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::printf("flooding\n");
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] { total += flood(fd, datagram, end); });
  }
  for (auto& t : threads) {
    t.join();
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "sent %llu datagrams in %.2f s\n", static_cast<unsigned long long>(total.load()), took);
  for (int fd : fds) {
    ::close(fd);
  }
  return 0;
}
