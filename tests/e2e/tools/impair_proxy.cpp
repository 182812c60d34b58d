// A bad network between quorvel programs on loopback, for end-to-end tests and
// measurements: a UDP proxy on 127.0.0.1 in front of 127.0.0.1:PORT that loses
// datagrams at random, delays each by a fixed time plus normal jitter (so that
// datagrams overtake one another as jitter makes them), and drops everything
// during an outage. Every peer that sends to the proxy gets a socket of its own
// towards the server, so the server sees one address per peer. The random draws
// come from a fixed seed, so a run can be repeated. It prints
// "proxy listening on udp://127.0.0.1:N" once it takes datagrams, ends by itself
// after SECONDS seconds (or on SIGINT or SIGTERM) and then prints what it
// forwarded and dropped, and the most a datagram was held up beyond what it was
// told to do: between its arrival in the system and its reading, and between
// its due time and its sending.
//
// It asks for real-time scheduling (SCHED_FIFO, as the quorvel programs do) so
// that a busy machine adds no lateness of its own to the delays it is told to
// make; where that is not permitted it runs as it is, and the figures above say
// what that cost.
//
//   quorvel_impair_proxy PORT SECONDS [--loss SHARE] [--delay MS] [--jitter MS]
//       [--jitter-for S] [--outage AT_S MS] [--seed N] [--only up|down]
//
// --jitter is the standard deviation of the normal jitter, applied to
// datagrams sent in the first --jitter-for seconds (all of them by default);
// the delay of a datagram is never below zero. --outage drops every datagram
// that arrives from AT_S seconds on for MS milliseconds. --only impairs one
// direction: up (towards the server) or down; both by default.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <queue>
#include <random>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr size_t kMaxDatagram = 2048;
// Peers with a socket towards the server; more are turned away.
constexpr size_t kMaxPeers = 16;

struct Options {
  uint16_t port = 0;
  double seconds = 0;
  double loss = 0;
  double delay_ms = 0;
  double jitter_ms = 0;
  double jitter_for_s = 1e9;
  double outage_at_s = -1;
  double outage_ms = 0;
  uint32_t seed = 1;
  bool impair_up = true;
  bool impair_down = true;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quorvel_impair_proxy PORT SECONDS [--loss SHARE] [--delay MS] "
               "[--jitter MS] [--jitter-for S] [--outage AT_S MS] [--seed N] [--only up|down]\n");
  std::exit(2);
}

double number(const char* text, double low, double high) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= low && v <= high)) {
    usage();
  }
  return v;
}

Options parse(int argc, char** argv) {
  if (argc < 3) {
    usage();
  }
  Options o;
  o.port = static_cast<uint16_t>(number(argv[1], 1, 65535));
  o.seconds = number(argv[2], 0.1, 600);
  for (int i = 3; i < argc; ++i) {
    const std::string key = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
      }
      return argv[++i];
    };
    if (key == "--loss") {
      o.loss = number(value(), 0, 1);
    } else if (key == "--delay") {
      o.delay_ms = number(value(), 0, 10'000);
    } else if (key == "--jitter") {
      o.jitter_ms = number(value(), 0, 10'000);
    } else if (key == "--jitter-for") {
      o.jitter_for_s = number(value(), 0, 600);
    } else if (key == "--outage") {
      o.outage_at_s = number(value(), 0, 600);
      o.outage_ms = number(value(), 0, 600'000);
    } else if (key == "--seed") {
      o.seed = static_cast<uint32_t>(number(value(), 0, 4294967295.0));
    } else if (key == "--only") {
      const std::string side = value();
      if (side != "up" && side != "down") {
        usage();
      }
      o.impair_up = side == "up";
      o.impair_down = side == "down";
    } else {
      usage();
    }
  }
  return o;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Bound to 127.0.0.1 (port 0: one the system chooses); connected to `peer`
// when given, so that it takes datagrams from there only.
int loopback_socket(uint16_t port, const sockaddr_in* peer = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in at = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      (peer != nullptr &&
       ::connect(fd, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0)) {
    std::perror("quorvel_impair_proxy: socket");
    std::exit(1);
  }
  // The system's arrival time on each datagram, to tell how long it waited.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return fd;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One direction of the link: what it does to each datagram.
class Impairment {
 public:
  Impairment(const Options& o, bool active, uint32_t seed)
      : o_(o)
      , active_(active)
      , rng_(seed) {}

  // When the datagram taken at `since_start` leaves, or none when it is lost.
  std::optional<Micros> delay(Micros since_start) {
    if (!active_) {
      return Micros{0};
    }
    const double at_s = static_cast<double>(since_start.count()) / 1e6;
    // Every draw is made for every datagram, so one impairment does not shift
    // the random numbers of another.
    const bool lost = unit_(rng_) < o_.loss;
    const double jitter = normal_(rng_) * o_.jitter_ms;
    if (lost || (o_.outage_at_s >= 0 && at_s >= o_.outage_at_s &&
                 at_s < o_.outage_at_s + o_.outage_ms / 1e3)) {
      return std::nullopt;
    }
    double ms = o_.delay_ms + (at_s < o_.jitter_for_s ? jitter : 0.0);
    ms = ms < 0 ? 0 : ms;
    return Micros{static_cast<int64_t>(ms * 1e3)};
  }

 private:
  const Options& o_;
  bool active_;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::normal_distribution<double> normal_{0.0, 1.0};
};

struct Held {
  Clock::time_point due;
  uint64_t order; // equal due times leave in arrival order
  int fd;
  std::optional<sockaddr_in> to; // none on a socket connected to the server
  std::vector<uint8_t> bytes;
  bool operator>(const Held& other) const {
    return due != other.due ? due > other.due : order > other.order;
  }
};

struct Peer {
  sockaddr_in addr;
  int upstream; // its socket towards the server
};

struct Counts {
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
};

// The most a datagram was held up beyond its delay.
struct Lateness {
  Micros reading{0};
  Micros sending{0};
};

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
  stop_requested = 1;
}

Micros realtime_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Micros{static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000};
}

// Takes one datagram; `waited` is how long it had been in the socket (zero
// when the system does not say).
ssize_t receive(int fd, std::array<uint8_t, kMaxDatagram>& buf, Micros& waited) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  waited = Micros{0};
  if (n < 0) {
    return n;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      const Micros arrived{static_cast<int64_t>(at.tv_sec) * 1'000'000 + at.tv_nsec / 1000};
      waited = std::max(Micros{0}, realtime_now() - arrived);
    }
  }
  return n;
}

} // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const sockaddr_in server = loopback(o.port);
  const int listener = loopback_socket(0);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &local_len);
  std::printf("proxy listening on udp://127.0.0.1:%u\n", ntohs(local.sin_port));
  std::fflush(stdout);

  Impairment up(o, o.impair_up, o.seed);
  Impairment down(o, o.impair_down, o.seed ^ 0x9e3779b9u);
  Counts up_counts;
  Counts down_counts;
  std::vector<Peer> peers;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  uint64_t order = 0;
  std::array<uint8_t, kMaxDatagram> buf{};

  {
    // The quorvel programs' paced threads' priority (kPacedPriority).
    sched_param fifo{};
    fifo.sched_priority = 30;
    if (::sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) {
      std::fprintf(
          stderr, "quorvel_impair_proxy: no real-time scheduling: %s\n", std::strerror(errno));
    }
  }
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  // Delivered only inside ppoll, so none comes between the check and the wait.
  sigset_t stops;
  sigset_t waiting;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);
  Lateness late;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Takes one datagram from fd and holds it for sending on `via` (to `to`).
  const auto take =
      [&](int fd, Impairment& impairment, Counts& counts, std::optional<sockaddr_in> to, int via) {
        Micros waited{0};
        const ssize_t n = receive(fd, buf, waited);
        if (n < 0) {
          return false;
        }
        late.reading = std::max(late.reading, waited);
        const auto now = Clock::now();
        const auto delay = impairment.delay(std::chrono::duration_cast<Micros>(now - start));
        if (!delay) {
          ++counts.dropped;
          return true;
        }
        held.push(Held{now + *delay, order++, via, to, {buf.begin(), buf.begin() + n}});
        ++counts.forwarded;
        return true;
      };

  for (;;) {
    auto now = Clock::now();
    while (!held.empty() && held.top().due <= now) {
      const Held& h = held.top();
      late.sending = std::max(late.sending, std::chrono::duration_cast<Micros>(now - h.due));
      // A datagram the system does not take at once is lost, as on a full link.
      if (h.to) {
        (void)::sendto(h.fd,
                       h.bytes.data(),
                       h.bytes.size(),
                       MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&*h.to),
                       sizeof *h.to);
      } else {
        (void)::send(h.fd, h.bytes.data(), h.bytes.size(), MSG_DONTWAIT);
      }
      held.pop();
    }
    if (now >= end || stop_requested != 0) {
      break;
    }
    auto wake = end;
    if (!held.empty() && held.top().due < wake) {
      wake = held.top().due;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
    timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                static_cast<long>(wait.count() % 1'000'000'000)};
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Peer& p : peers) {
      fds.push_back({p.upstream, POLLIN, 0});
    }
    if (::ppoll(fds.data(), fds.size(), &ts, &waiting) < 0 && errno != EINTR) {
      std::perror("quorvel_impair_proxy: ppoll");
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(listener,
                                     buf.data(),
                                     buf.size(),
                                     MSG_PEEK,
                                     reinterpret_cast<sockaddr*>(&from),
                                     &from_len);
        if (n < 0) {
          break;
        }
        auto peer = std::find_if(
            peers.begin(), peers.end(), [&](const Peer& p) { return same(p.addr, from); });
        if (peer == peers.end()) {
          if (peers.size() == kMaxPeers) {
            (void)::recv(listener, buf.data(), buf.size(), 0);
            continue;
          }
          peers.push_back(Peer{from, loopback_socket(0, &server)});
          peer = peers.end() - 1;
        }
        take(listener, up, up_counts, std::nullopt, peer->upstream);
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        while (take(peers[i - 1].upstream, down, down_counts, peers[i - 1].addr, listener)) {
        }
      }
    }
  }

  std::printf("up: forwarded %llu dropped %llu; down: forwarded %llu dropped %llu; %zu peer(s); "
              "held up at most %.1f ms reading, %.1f ms sending\n",
              static_cast<unsigned long long>(up_counts.forwarded),
              static_cast<unsigned long long>(up_counts.dropped),
              static_cast<unsigned long long>(down_counts.forwarded),
              static_cast<unsigned long long>(down_counts.dropped),
              peers.size(),
              static_cast<double>(late.reading.count()) / 1e3,
              static_cast<double>(late.sending.count()) / 1e3);
  for (const Peer& p : peers) {
    ::close(p.upstream);
  }
  ::close(listener);
  return 0;
}
