// A hostile host for end-to-end tests, sending to 127.0.0.1:PORT for SECONDS
// seconds and then printing what it sent. KIND is one of:
//   ping     SOCKETS sockets, one thread each, send a Ping (which the server
//            answers) as fast as the system takes them
//   garbage  the same with 12 bytes that are no packet
//   tempo    one socket joins as a player, then sends Tempo changes as fast as
//            it can; 200 ms after the flood it sends one last tempo, 150.25 BPM
//            (three times), and prints "last tempo 150.25"
//   flap     one socket alternates Join and Leave as fast as it can; 200 ms
//            after the flood it sends Leave (three times), so it ends outside
//            the session
//   join     SOCKETS sockets (up to 1024) each send one PCM Join with a name of
//            255 bytes, all at once; as a client would, each sends it again
//            every 500 ms until its Welcome comes (at most 5 s), and prints
//            "joined N" once N sockets have theirs; then they stay silent until
//            SECONDS have passed
// It prints "flooding" once every socket is about to send.
//
// It runs at the lowest priority there is (SCHED_IDLE): on loopback the system
// delivers each datagram on the sender's CPU time, so a flood from this machine
// would otherwise take from the server and its players the CPU that a flood
// from another host costs only that host. It still sends far more than a
// server can read, with whatever CPU nothing else wants.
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
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::proto::Packet;

constexpr size_t kBatch = 64;
constexpr double kLastTempo = 150.25;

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

void send_packet(int fd, const Packet& packet) {
  const auto bytes = packet.encode();
  (void)::send(fd, bytes.data(), bytes.size(), 0);
}

// Sends the datagrams in turn, in batches, until `end`; returns how many the
// system took.
uint64_t flood(int fd, const std::vector<std::vector<uint8_t>>& datagrams, Clock::time_point end) {
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (size_t i = 0; i < kBatch; ++i) {
    const auto& datagram = datagrams[i % datagrams.size()];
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

// Joins from `fd` and waits up to 3 s for the Welcome.
bool join(int fd, const std::string& name) {
  std::vector<uint8_t> buffer(65536);
  for (int attempt = 0; attempt < 6; ++attempt) {
    send_packet(fd, quorvel::proto::Join{quorvel::proto::CodecKind::Pcm16, 120, 1, name});
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < until) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        continue;
      }
      auto packet = Packet::decode(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      if (packet && packet->is<quorvel::proto::Welcome>()) {
        return true;
      }
    }
  }
  return false;
}

std::vector<std::vector<uint8_t>> tempo_changes() {
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < kBatch; ++i) {
    const double bpm = 60.0 + static_cast<double>(i);
    datagrams.push_back(
        Packet(quorvel::proto::Tempo{quorvel::proto::TempoState{bpm, 0.0, 0, 4.0, 0, 0}}).encode());
  }
  return datagrams;
}

std::vector<std::vector<uint8_t>> join_and_leave() {
  return {
      Packet(quorvel::proto::Join{quorvel::proto::CodecKind::Pcm16, 120, 1, "flapper"}).encode(),
      Packet(quorvel::proto::Leave{}).encode()};
}

// Sends every socket's Join at once and again every 500 ms to those without a
// Welcome; returns how many Joins were sent.
uint64_t join_all(const std::vector<int>& fds) {
  const auto bytes =
      Packet(quorvel::proto::Join{quorvel::proto::CodecKind::Pcm16, 120, 1, std::string(255, 'j')})
          .encode();
  std::vector<bool> welcomed(fds.size(), false);
  std::vector<pollfd> polls(fds.size());
  std::vector<uint8_t> buffer(65536);
  size_t joined = 0;
  uint64_t sent = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (joined < fds.size() && Clock::now() < give_up) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!welcomed[i] && ::send(fds[i], bytes.data(), bytes.size(), 0) > 0) {
        ++sent;
      }
    }
    const auto retry = Clock::now() + std::chrono::milliseconds(500);
    while (joined < fds.size() && Clock::now() < retry) {
      for (size_t i = 0; i < fds.size(); ++i) {
        polls[i] = {fds[i], static_cast<short>(welcomed[i] ? 0 : POLLIN), 0};
      }
      if (::poll(polls.data(), polls.size(), 20) <= 0) {
        continue;
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        // Mixes and rosters come too; a Welcome is what counts.
        while (!welcomed[i] && (polls[i].revents & POLLIN) != 0) {
          const ssize_t n = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n <= 0) {
            break;
          }
          auto packet =
              Packet::decode(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
          if (packet && packet->is<quorvel::proto::Welcome>()) {
            welcomed[i] = true;
            ++joined;
          }
        }
      }
    }
  }
  std::printf("joined %zu\n", joined);
  std::fflush(stdout);
  return sent;
}

void settle_and_send(int fd, const Packet& packet) {
  // Long enough for the server to take what the flood left in its socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    send_packet(fd, packet);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: quorvel_flooder PORT SOCKETS SECONDS ping|garbage|tempo|flap|join\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int sockets = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string kind = argv[4];
  const bool one_player = kind == "tempo" || kind == "flap";
  const int max_sockets = kind == "join" ? 1024 : one_player ? 1 : 64;
  if (port == 0 || sockets < 1 || sockets > max_sockets || !(seconds > 0 && seconds <= 60) ||
      (kind != "ping" && kind != "garbage" && !one_player && kind != "join")) {
    std::fprintf(stderr, "quorvel_flooder: bad arguments\n");
    return 2;
  }

  // Before any thread starts: they inherit it.
  const sched_param lowest{};
  if (::sched_setscheduler(0, SCHED_IDLE, &lowest) != 0) {
    std::perror("quorvel_flooder: SCHED_IDLE");
  }
  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) {
    fds.push_back(connected_socket(port));
  }
  if (kind == "tempo" && !join(fds[0], "tempo spammer")) {
    std::fprintf(stderr, "quorvel_flooder: no Welcome\n");
    return 1;
  }

  std::atomic<uint64_t> total{0};
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::printf("flooding\n");
  std::fflush(stdout);
  if (kind == "join") {
    total = join_all(fds);
    std::this_thread::sleep_until(end);
  } else {
    std::vector<std::vector<uint8_t>> datagrams;
    if (kind == "ping") {
      datagrams = {Packet(quorvel::proto::Ping{1}).encode()};
    } else if (kind == "garbage") {
      datagrams = {std::vector<uint8_t>(12, 0xA5)};
    } else if (kind == "tempo") {
      datagrams = tempo_changes();
    } else {
      datagrams = join_and_leave();
    }
    std::vector<std::thread> threads;
    for (int fd : fds) {
      threads.emplace_back([&, fd] { total += flood(fd, datagrams, end); });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "sent %llu datagrams in %.2f s\n", static_cast<unsigned long long>(total.load()), took);
  std::fflush(stdout);
  if (kind == "tempo") {
    settle_and_send(
        fds[0], quorvel::proto::Tempo{quorvel::proto::TempoState{kLastTempo, 0.0, 0, 4.0, 0, 0}});
    std::printf("last tempo %.2f\n", kLastTempo);
  } else if (kind == "flap") {
    settle_and_send(fds[0], quorvel::proto::Leave{});
    std::printf("left\n");
  }
  std::fflush(stdout);
  for (int fd : fds) {
    ::close(fd);
  }
  return 0;
}
