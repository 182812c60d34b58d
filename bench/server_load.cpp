// Load test of the real quorvel-server on loopback: K players join with Opus
// (mono, 120-sample frames) and send a frame every 2.5 ms for a bounded time,
// while every mix that comes back is counted. Reports per player the mixes per
// second (400 expected) and the gaps in their sequence numbers, and the
// server's CPU share from /proc/<pid>/stat.
//
//   server_load [players=16] [seconds=10]
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/packet.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPeriod = 2500us;
constexpr auto kWarmUp = 1s;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "server_load: %s\n", what.c_str());
  std::exit(1);
}

// The server process; killed by its pid when it does not stop by itself.
struct ServerProcess {
  pid_t pid = -1;
  int out_fd = -1;
  uint16_t port = 0;

  void start(int players) {
    int out[2];
    if (pipe(out) != 0) {
      die("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string max = std::to_string(players);
    const char* argv[] = {
        QUORVEL_SERVER_BIN, "--bind", "127.0.0.1:0", "--max-clients", max.c_str(), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 13) != "SPDLOG_LEVEL=") {
        env.push_back(*e);
      }
    }
    std::string no_color = "NO_COLOR=1";
    env.push_back(no_color.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), env.data()) != 0) {
      die("cannot start " QUORVEL_SERVER_BIN);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_fd = out[0];

    // Read the start-up line for the port (at most 10 s).
    std::string text;
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      pollfd p{out_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char buf[512];
      ssize_t n = read(out_fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      text.append(buf, static_cast<size_t>(n));
      auto at = text.find("udp://127.0.0.1:");
      if (at != std::string::npos && text.find(' ', at) != std::string::npos) {
        port = static_cast<uint16_t>(std::stoi(text.substr(at + 16)));
        break;
      }
    }
    if (port == 0) {
      stop();
      die("no start-up line from the server: " + text);
    }
    // Keep draining its log so it never blocks on a full pipe.
    std::thread([fd = out_fd] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
  }

  // utime + stime in clock ticks.
  uint64_t cpu_ticks() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close_paren = stat.rfind(')');
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) {
        utime = std::stoull(field);
      } else if (i == 15) {
        stime = std::stoull(field);
      }
    }
    return utime + stime;
  }

  void stop() {
    if (pid <= 0) {
      return;
    }
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + 5s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid = -1;
  }
};

struct Player {
  int fd = -1;
  uint16_t id = 0;
  // Counted by the receive thread during the measured window only.
  uint64_t received = 0;
  uint64_t gaps = 0;
  uint64_t reordered = 0;
  std::optional<uint32_t> last_seq;
};

void send_packet(int fd, uint16_t port, const proto::Packet& packet) {
  auto bytes = packet.encode();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int open_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("cannot open a UDP socket on 127.0.0.1");
  }
  return fd;
}

// A real signal, Opus-coded as a client would send it.
std::vector<std::vector<uint8_t>> encoded_tone() {
  auto encoder = proto::Encoder::create(proto::CodecKind::Opus, 128000, 1);
  std::vector<std::vector<uint8_t>> frames;
  std::vector<float> frame(120);
  size_t t = 0;
  for (int k = 0; k < 400; ++k) {
    for (auto& s : frame) {
      s = static_cast<float>(0.2 *
                             std::sin(2.0 * M_PI * 220.0 * static_cast<double>(t++) / 48000.0));
    }
    frames.push_back(*encoder->encode(frame));
  }
  return frames;
}

} // namespace

int main(int argc, char** argv) {
  const int players_count = argc > 1 ? std::atoi(argv[1]) : 16;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (players_count < 1 || players_count > 1000 || seconds < 1 || seconds > 120) {
    die("usage: server_load [players 1..1000] [seconds 1..120]");
  }

  ServerProcess server;
  server.start(players_count);

  std::vector<Player> players(static_cast<size_t>(players_count));
  for (auto& p : players) {
    p.fd = open_socket();
    send_packet(p.fd, server.port, proto::Join{proto::CodecKind::Opus, 120, 1, "load"});
  }
  // Each player waits for its Welcome (joins resent every 500 ms, 5 s at most).
  auto join_deadline = Clock::now() + 5s;
  for (auto& p : players) {
    auto resend = Clock::now() + 500ms;
    while (p.id == 0 && Clock::now() < join_deadline) {
      pollfd pfd{p.fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) > 0) {
        uint8_t buf[2800];
        ssize_t n = recv(p.fd, buf, sizeof buf, 0);
        if (n > 0) {
          auto packet =
              proto::Packet::decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
          if (packet && packet->is<proto::Welcome>()) {
            p.id = packet->get_if<proto::Welcome>()->id;
          }
        }
      }
      if (Clock::now() > resend) {
        send_packet(p.fd, server.port, proto::Join{proto::CodecKind::Opus, 120, 1, "load"});
        resend += 500ms;
      }
    }
    if (p.id == 0) {
      server.stop();
      die("a player got no Welcome");
    }
  }

  const auto frames = encoded_tone();
  std::atomic<bool> running{true};
  std::atomic<bool> measuring{false};

  // Sends every player's frame on a fixed 2.5 ms schedule (owner: main).
  std::thread sender([&] {
    auto next = Clock::now();
    for (uint32_t seq = 0; running; ++seq) {
      for (auto& p : players) {
        send_packet(p.fd,
                    server.port,
                    proto::Audio{0, seq, proto::CodecKind::Opus, frames[seq % frames.size()]});
      }
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
  });

  // Receives every player's mix (owner: main).
  std::thread receiver([&] {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < players.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, players[i].fd, &ev);
    }
    std::vector<epoll_event> events(players.size());
    uint8_t buf[2800];
    while (running) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        auto& p = players[events[static_cast<size_t>(e)].data.u64];
        ssize_t len;
        while ((len = recv(p.fd, buf, sizeof buf, 0)) > 0) {
          auto packet =
              proto::Packet::decode(std::span<const uint8_t>(buf, static_cast<size_t>(len)));
          const auto* audio = packet ? packet->get_if<proto::Audio>() : nullptr;
          if (audio == nullptr) {
            continue;
          }
          if (measuring) {
            ++p.received;
            if (p.last_seq) {
              if (audio->seq > *p.last_seq + 1) {
                p.gaps += audio->seq - *p.last_seq - 1;
              } else if (audio->seq <= *p.last_seq) {
                ++p.reordered;
              }
            }
          }
          p.last_seq = audio->seq;
        }
      }
    }
    close(ep);
  });

  std::this_thread::sleep_for(kWarmUp);
  const uint64_t cpu_start = server.cpu_ticks();
  const auto start = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t cpu_end = server.cpu_ticks();
  running = false;
  sender.join();
  receiver.join();

  for (auto& p : players) {
    send_packet(p.fd, server.port, proto::Leave{});
  }
  server.stop();

  std::printf("players %d, %d s measured, 120-sample Opus frames (400 per second expected)\n",
              players_count,
              seconds);
  std::printf("%6s %10s %8s %10s\n", "id", "frames/s", "gaps", "reordered");
  double least = 1e9, most = 0, sum = 0;
  uint64_t gaps = 0;
  for (const auto& p : players) {
    const double rate = static_cast<double>(p.received) / elapsed;
    least = std::min(least, rate);
    most = std::max(most, rate);
    sum += rate;
    gaps += p.gaps;
    std::printf("%6u %10.1f %8llu %10llu\n",
                p.id,
                rate,
                static_cast<unsigned long long>(p.gaps),
                static_cast<unsigned long long>(p.reordered));
  }
  const double cpu = static_cast<double>(cpu_end - cpu_start) /
                     static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  std::printf("frames/s per player: min %.1f, mean %.1f, max %.1f; sequence gaps in total: %llu\n",
              least,
              sum / static_cast<double>(players.size()),
              most,
              static_cast<unsigned long long>(gaps));
  std::printf("server CPU: %.1f%% of one core\n", cpu * 100.0);
  return 0;
}
