// Load test of the real quorvel-server on loopback. For each player count K a
// fresh server is started and K players join with Opus (mono, 120-sample
// frames). In the default paced mode every player is modelled as a real client
// on another machine: its own connected socket and thread, its own 2.5 ms
// schedule (the K phases spread over the period), its own signal, a ping every
// 250 ms, and its mix read each time it wakes to send. The burst mode instead
// sends every player's frame in one burst per period from one thread and reads
// all mixes with one epoll loop.
//
// Reports per K the server's processor time per player per frame and per
// player-second (from /proc/<pid>/stat), the mixes received per second per
// player (400 expected), sequence gaps and the server's resident memory. K = 0
// measures the idle server. With --repeat N every K runs N times on a fresh
// server and a line gives the median, least and most cost per player per frame.
//
// On loopback the kernel delivers a datagram, and wakes a receiver blocked on
// it, inside the sender's system call: a server sending to players that each
// wait for their mix pays for waking every one of them, work that a network
// card hands to the players' own machines. --wait-for-mix models players on
// this machine instead (each blocked in a wait for its mix, as the client
// program is), and so adds that wake-up to the server's cost.
//
// Two placement choices, off by default:
// --server-cpu N pins the server to CPU N and this program to the others, so
// the players' threads do not share the server's core and caches.
// --steer-delivery runs in private network and mount namespaces (root only)
// whose loopback hands every datagram to one of this program's CPUs (receive
// packet steering), so delivery runs there rather than in the server's send.
//
//   server_load [--burst | --wait-for-mix] [--players 0,8,16,32,64] [--seconds 10]
//               [--repeat N] [--server-cpu N] [--steer-delivery] [--server PATH]
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/packet.hpp"
#include "quorvel/testing/process.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPeriod = 2500us;
constexpr auto kPingPeriod = 250ms;
constexpr auto kWarmUp = 1s;
constexpr uint16_t kFrame = 120;
constexpr size_t kRing = 100; // distinct frames per player, sent in a loop
constexpr double kFramesPerSecond = 48000.0 / kFrame;

// Unwinds to main, so that a running server is stopped on the way.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The name and the processor time (utime + stime, seconds) of a process or
// thread from its /proc stat file.
std::pair<std::string, double> stat_cpu(const std::string& path) {
  const std::string stat = read_file(path);
  const auto open_paren = stat.find('(');
  const auto close_paren = stat.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos) {
    die("cannot read " + path);
  }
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
  return {stat.substr(open_paren + 1, close_paren - open_paren - 1),
          static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// The CPUs a thread may run on.
struct CpuSet {
  cpu_set_t set;

  static CpuSet of_this_thread() {
    CpuSet cpus;
    CPU_ZERO(&cpus.set);
    if (sched_getaffinity(0, sizeof cpus.set, &cpus.set) != 0) {
      die("sched_getaffinity failed");
    }
    return cpus;
  }
  static CpuSet just(int cpu) {
    CpuSet cpus;
    CPU_ZERO(&cpus.set);
    CPU_SET(cpu, &cpus.set);
    return cpus;
  }
  bool has(int cpu) const { return cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set); }
  int count() const { return CPU_COUNT(&set); }
  int last() const {
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
      if (has(cpu)) {
        return cpu;
      }
    }
    return -1;
  }
  void remove(int cpu) { CPU_CLR(cpu, &set); }
  // Threads started later inherit it.
  void apply_to_this_thread() const {
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      die("sched_setaffinity failed");
    }
  }
  // The sysfs form: hexadecimal, in comma-separated groups of 32 CPUs.
  std::string mask() const {
    std::string out;
    for (int group = (CPU_SETSIZE - 1) / 32; group >= 0; --group) {
      uint32_t bits = 0;
      for (int i = 0; i < 32; ++i) {
        bits |= has(group * 32 + i) ? 1u << i : 0u;
      }
      if (bits == 0 && out.empty() && group > 0) {
        continue;
      }
      char text[16];
      std::snprintf(text, sizeof text, out.empty() ? "%x" : ",%08x", bits);
      out += text;
    }
    return out;
  }
};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  if (!f) {
    die("cannot write " + path);
  }
}

// Private network and mount namespaces whose loopback steers every datagram to
// one of `cpus` (a separate sysfs shows the new namespace's devices). Must run
// before any thread starts; ends with this process.
void enter_steered_network(const CpuSet& cpus) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    die(std::string("--steer-delivery needs root: unshare: ") + std::strerror(errno));
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    die(std::string("cannot mount a private sysfs: ") + std::strerror(errno));
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
                   ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) {
    close(fd);
  }
  if (!up) {
    die("cannot bring up the private loopback");
  }
  write_file("/sys/class/net/lo/queues/rx-0/rps_cpus", cpus.mask());
}

// The server process, killed by its pid when it does not stop by itself.
struct ServerProcess {
  std::unique_ptr<test::Process> process;
  pid_t pid = -1;
  uint16_t port = 0;

  // The server and its threads run on `cpus`, when given.
  void start(const std::string& binary, int players, const std::optional<CpuSet>& cpus) {
    const std::string max = std::to_string(std::max(players, 1));
    test::SpawnOptions options;
    options.env = {"NO_COLOR=1"};
    options.unset = {"SPDLOG_LEVEL"};
    const CpuSet own = CpuSet::of_this_thread();
    if (cpus) {
      cpus->apply_to_this_thread();
    }
    try {
      process = test::Process::spawn(
          binary, {"--bind", "127.0.0.1:0", "--max-clients", max}, std::move(options));
    } catch (const std::exception& e) {
      die("cannot start " + binary + ": " + e.what());
    }
    own.apply_to_this_thread();
    pid = process->pid();

    const auto line =
        process->wait_for_line(test::Stream::Out, "udp://127.0.0.1:", std::chrono::seconds(10));
    if (!line) {
      die("no start-up line from the server: " + process->text(test::Stream::Out) +
          process->text(test::Stream::Err));
    }
    port = static_cast<uint16_t>(std::stoi(line->substr(line->find("udp://127.0.0.1:") + 16)));
  }

  // Processor time of the whole process (utime + stime) in seconds.
  double cpu_seconds() const { return stat_cpu("/proc/" + std::to_string(pid) + "/stat").second; }

  // Processor time per thread name, in seconds.
  std::map<std::string, double> thread_cpu() const {
    std::map<std::string, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir)) {
      const auto [name, seconds] = stat_cpu(task.path().string() + "/stat");
      out[name] += seconds;
    }
    return out;
  }

  // Resident set in KiB.
  long rss_kib() const {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
  }

  int threads() const {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
  }

  void stop() {
    if (process) {
      process->stop(5s);
      process.reset();
    }
    pid = -1;
  }
};

// UDP datagrams dropped for a full receive buffer in this network namespace
// (every process of it, so only a hint of the server's own drops).
uint64_t udp_receive_buffer_drops() {
  std::istringstream snmp(read_file("/proc/net/snmp"));
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Udp:", 0) != 0) {
      continue;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") {
        return std::stoull(value);
      }
    }
  }
  return 0;
}

struct Counts {
  uint64_t received = 0;
  uint64_t gaps = 0;
  uint64_t reordered = 0;
  std::optional<uint32_t> last_seq;

  void add(const proto::Packet& packet, bool measuring) {
    const auto* audio = packet.get_if<proto::Audio>();
    if (audio == nullptr) {
      return;
    }
    if (measuring) {
      ++received;
      if (last_seq) {
        if (audio->seq > *last_seq + 1) {
          gaps += audio->seq - *last_seq - 1;
        } else if (audio->seq <= *last_seq) {
          ++reordered;
        }
      }
    }
    last_seq = audio->seq;
  }
};

struct Player {
  int fd = -1;
  uint16_t id = 0;
  std::vector<std::vector<uint8_t>> frames;
  Counts counts; // written by the player's own thread (paced) or the receiver (burst)
};

void send_bytes(int fd, const std::vector<uint8_t>& bytes) {
  (void)send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
}

void send_packet(int fd, const proto::Packet& packet) {
  send_bytes(fd, packet.encode());
}

// A socket on 127.0.0.1 connected to the server, as a client holds it.
int open_socket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("cannot open a UDP socket on 127.0.0.1");
  }
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("cannot connect a UDP socket to the server");
  }
  return fd;
}

// A real signal per player (its own pitch), Opus-coded as a client would send it.
std::vector<std::vector<uint8_t>> encoded_tone(size_t player) {
  auto encoder = proto::Encoder::create(proto::CodecKind::Opus, 128000, 1);
  const double f = 110.0 * (1.0 + 0.37 * static_cast<double>(player % 17));
  std::vector<std::vector<uint8_t>> frames;
  std::vector<float> frame(kFrame);
  size_t t = 0;
  for (size_t k = 0; k < kRing; ++k) {
    for (auto& s : frame) {
      const double x = 2.0 * M_PI * f * static_cast<double>(t++) / 48000.0;
      s = static_cast<float>(0.25 * std::sin(x) + 0.1 * std::sin(3.01 * x));
    }
    frames.push_back(*encoder->encode(frame));
  }
  return frames;
}

// Reads one waiting datagram; false when none is waiting. `packet` is empty
// when the datagram does not decode.
bool receive_packet(int fd, std::optional<proto::Packet>& packet) {
  uint8_t buf[proto::RECEIVE_BUFFER_BYTES];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) {
    return false;
  }
  auto decoded = proto::Packet::decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  packet = decoded ? std::optional(std::move(*decoded)) : std::nullopt;
  return true;
}

void drain(Player& p, bool measuring) {
  std::optional<proto::Packet> packet;
  while (receive_packet(p.fd, packet)) {
    if (packet) {
      p.counts.add(*packet, measuring);
    }
  }
}

// Joins every player, resending every 500 ms, 5 s at most.
void join_all(std::vector<Player>& players) {
  const proto::Packet join = proto::Join{proto::CodecKind::Opus, kFrame, 1, "load"};
  for (auto& p : players) {
    send_packet(p.fd, join);
  }
  const auto deadline = Clock::now() + 5s;
  for (auto& p : players) {
    auto resend = Clock::now() + 500ms;
    while (p.id == 0 && Clock::now() < deadline) {
      pollfd pfd{p.fd, POLLIN, 0};
      std::optional<proto::Packet> packet;
      if (poll(&pfd, 1, 20) > 0 && receive_packet(p.fd, packet)) {
        if (packet && packet->is<proto::Welcome>()) {
          p.id = packet->get_if<proto::Welcome>()->id;
        }
      }
      if (Clock::now() > resend) {
        send_packet(p.fd, join);
        resend += 500ms;
      }
    }
    if (p.id == 0) {
      die("a player got no Welcome");
    }
  }
}

struct Flags {
  std::atomic<bool> running{true};
  std::atomic<bool> measuring{false};
  bool wait_for_mix = false;
};

timespec until(Clock::time_point deadline) {
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// One player as a client runs it: sends its frame on its own schedule and
// pings. It reads what the server sent each time it wakes up; with
// wait_for_mix it also wakes for every datagram, as the client program does.
void paced_player(Player& p, Clock::time_point first_send, const Flags& flags) {
  auto next_send = first_send;
  auto next_ping = first_send + kPingPeriod;
  uint32_t seq = 0;
  while (flags.running.load(std::memory_order_relaxed)) {
    pollfd pfd{p.fd, static_cast<short>(flags.wait_for_mix ? POLLIN : 0), 0};
    const timespec timeout = until(std::min(next_send, next_ping));
    if (ppoll(&pfd, 1, &timeout, nullptr) >= 0) {
      drain(p, flags.measuring.load(std::memory_order_relaxed));
    }
    const auto now = Clock::now();
    if (now >= next_send) {
      send_packet(p.fd,
                  proto::Audio{0, seq, proto::CodecKind::Opus, p.frames[seq % p.frames.size()]});
      ++seq;
      next_send += kPeriod;
    }
    if (now >= next_ping) {
      send_packet(p.fd, proto::Ping{static_cast<uint64_t>(now.time_since_epoch().count() / 1000)});
      next_ping += kPingPeriod;
    }
  }
}

std::vector<std::thread> start_paced(std::vector<Player>& players, const Flags& flags) {
  std::vector<std::thread> threads;
  const auto start = Clock::now() + 10ms;
  for (size_t i = 0; i < players.size(); ++i) {
    const auto phase = kPeriod * static_cast<int64_t>(i) / static_cast<int64_t>(players.size());
    threads.emplace_back(paced_player, std::ref(players[i]), start + phase, std::cref(flags));
  }
  return threads;
}

std::vector<std::thread> start_burst(std::vector<Player>& players, const Flags& flags) {
  std::vector<std::thread> threads;
  // Every player's frame in one burst per period.
  threads.emplace_back([&players, &flags] {
    auto next = Clock::now();
    for (uint32_t seq = 0; flags.running; ++seq) {
      for (auto& p : players) {
        send_packet(p.fd,
                    proto::Audio{0, seq, proto::CodecKind::Opus, p.frames[seq % p.frames.size()]});
      }
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
  });
  // Every mix through one epoll loop.
  threads.emplace_back([&players, &flags] {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < players.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, players[i].fd, &ev);
    }
    std::vector<epoll_event> events(players.size());
    while (flags.running) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        drain(players[events[static_cast<size_t>(e)].data.u64],
              flags.measuring.load(std::memory_order_relaxed));
      }
    }
    close(ep);
  });
  return threads;
}

struct Result {
  int players = 0;
  double seconds = 0;
  double cpu = 0; // server processor seconds over the window
  double rate_min = 0, rate_mean = 0, rate_max = 0;
  uint64_t gaps = 0, reordered = 0;
  long rss_start = 0, rss_max = 0, rss_end = 0;
  int threads = 0;
  std::map<std::string, double> thread_cpu; // over the window
  uint64_t receive_buffer_drops = 0;

  double core_share() const { return cpu / seconds; }
  double ms_per_player_second() const { return players > 0 ? core_share() / players * 1e3 : 0.0; }
  double us_per_player_frame() const { return ms_per_player_second() * 1e3 / kFramesPerSecond; }
};

Result run(const std::string& binary,
           int count,
           int seconds,
           bool burst,
           bool wait_for_mix,
           const std::optional<CpuSet>& server_cpus,
           const std::vector<std::vector<std::vector<uint8_t>>>& tones) {
  ServerProcess server;
  server.start(binary, count, server_cpus);
  std::vector<Player> players(static_cast<size_t>(count));
  for (size_t i = 0; i < players.size(); ++i) {
    players[i].fd = open_socket(server.port);
    players[i].frames = tones[i];
  }
  join_all(players);

  Flags flags;
  flags.wait_for_mix = wait_for_mix;
  auto threads = burst ? start_burst(players, flags) : start_paced(players, flags);

  Result r;
  r.players = count;
  std::this_thread::sleep_for(kWarmUp);
  const double cpu_start = server.cpu_seconds();
  const auto threads_start = server.thread_cpu();
  const uint64_t drops_start = udp_receive_buffer_drops();
  const auto start = Clock::now();
  r.rss_start = r.rss_max = server.rss_kib();
  flags.measuring = true;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
    r.rss_max = std::max(r.rss_max, server.rss_kib());
  }
  flags.measuring = false;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = server.cpu_seconds() - cpu_start;
  r.receive_buffer_drops = udp_receive_buffer_drops() - drops_start;
  r.thread_cpu = server.thread_cpu();
  for (auto& [name, seconds] : r.thread_cpu) {
    auto it = threads_start.find(name);
    seconds -= it == threads_start.end() ? 0.0 : it->second;
  }
  r.rss_end = server.rss_kib();
  r.threads = server.threads();
  flags.running = false;
  for (auto& t : threads) {
    t.join();
  }
  for (auto& p : players) {
    send_packet(p.fd, proto::Leave{});
    close(p.fd);
  }
  server.stop();

  r.rate_min = players.empty() ? 0 : 1e18;
  double sum = 0;
  for (const auto& p : players) {
    const double rate = static_cast<double>(p.counts.received) / r.seconds;
    r.rate_min = std::min(r.rate_min, rate);
    r.rate_max = std::max(r.rate_max, rate);
    sum += rate;
    r.gaps += p.counts.gaps;
    r.reordered += p.counts.reordered;
  }
  r.rate_mean = players.empty() ? 0 : sum / static_cast<double>(players.size());
  return r;
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < 0 || v > 1000) {
      die("--players wants a list of counts 0..1000 such as 8,16,32");
    }
    out.push_back(static_cast<int>(v));
  }
  return out;
}

void print_row(const Result& r, bool steer) {
  std::printf("%7d %9.3f %11.2f %10.3f %7.1f/%7.1f/%7.1f %6llu %6llu %8ld/%7ld/%7ld %7d\n",
              r.players,
              r.core_share() * 100.0,
              r.us_per_player_frame(),
              r.ms_per_player_second(),
              r.rate_min,
              r.rate_mean,
              r.rate_max,
              static_cast<unsigned long long>(r.gaps),
              static_cast<unsigned long long>(r.reordered),
              r.rss_start,
              r.rss_max,
              r.rss_end,
              r.threads);
  std::printf("%7s threads:", "");
  for (const auto& [name, seconds] : r.thread_cpu) {
    std::printf(" %s %.2f%%", name.c_str(), seconds / r.seconds * 100.0);
  }
  std::printf("; UDP receive-buffer drops (%s): %llu\n",
              steer ? "private namespace" : "whole host",
              static_cast<unsigned long long>(r.receive_buffer_drops));
}

// The median, least and most of the runs of one count.
void print_summary(int players, std::vector<double> costs) {
  std::sort(costs.begin(), costs.end());
  const size_t n = costs.size();
  const double median = n % 2 == 1 ? costs[n / 2] : (costs[n / 2 - 1] + costs[n / 2]) / 2.0;
  std::printf("%7d us/plr/frm over %zu runs: median %.2f, least %.2f, most %.2f\n",
              players,
              n,
              median,
              costs.front(),
              costs.back());
}

} // namespace

int run_all(int argc, char** argv) {
  std::vector<int> counts{8, 16, 32, 64};
  int seconds = 10;
  int repeat = 1;
  bool burst = false;
  bool wait_for_mix = false;
  std::optional<int> server_cpu;
  bool steer = false;
  std::string binary;
#ifdef QUORVEL_SERVER_BIN
  binary = QUORVEL_SERVER_BIN;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--burst") {
      burst = true;
    } else if (arg == "--wait-for-mix") {
      wait_for_mix = true;
    } else if (arg == "--players" && has_value) {
      counts = parse_list(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--repeat" && has_value) {
      repeat = std::atoi(argv[++i]);
    } else if (arg == "--server-cpu" && has_value) {
      server_cpu = std::atoi(argv[++i]);
    } else if (arg == "--steer-delivery") {
      steer = true;
    } else if (arg == "--server" && has_value) {
      binary = argv[++i];
    } else {
      die("usage: server_load [--burst | --wait-for-mix] [--players 0,8,16,32,64] [--seconds "
          "1..600] [--repeat 1..50] [--server-cpu N] [--steer-delivery] [--server PATH]");
    }
  }
  if (seconds < 1 || seconds > 600 || counts.empty()) {
    die("--seconds wants 1..600");
  }
  if (repeat < 1 || repeat > 50) {
    die("--repeat wants 1..50");
  }
  if (burst && wait_for_mix) {
    die("--wait-for-mix is a paced mode: it does not go with --burst");
  }
  if (binary.empty()) {
    die("no server binary: give --server PATH");
  }

  // Before any thread: the namespaces, then the CPUs this program keeps.
  CpuSet load_cpus = CpuSet::of_this_thread();
  if (steer && !server_cpu) {
    server_cpu = load_cpus.last();
  }
  std::optional<CpuSet> server_cpus;
  if (server_cpu) {
    if (!load_cpus.has(*server_cpu) || load_cpus.count() < 2) {
      die("--server-cpu wants one of this program's CPUs, with at least one left for the players");
    }
    server_cpus = CpuSet::just(*server_cpu);
    load_cpus.remove(*server_cpu);
    load_cpus.apply_to_this_thread();
  }
  if (steer) {
    enter_steered_network(load_cpus);
  }

  std::vector<std::vector<std::vector<uint8_t>>> tones;
  for (size_t i = 0; i < static_cast<size_t>(*std::max_element(counts.begin(), counts.end()));
       ++i) {
    tones.push_back(encoded_tone(i));
  }

  std::printf("%s mode, 120-sample mono Opus frames (400 per second), %d s measured per run\n",
              burst          ? "burst"
              : wait_for_mix ? "paced (players wait for their mix)"
                             : "paced (mixes read when a player wakes to send)",
              seconds);
  if (server_cpus) {
    std::printf("server on CPU %d, players on CPUs %s (hexadecimal mask)%s\n",
                *server_cpu,
                load_cpus.mask().c_str(),
                steer ? ", loopback delivery steered to the players' CPUs" : "");
  }
  std::printf("%7s %9s %11s %10s %23s %6s %6s %24s %7s\n",
              "players",
              "core %",
              "us/plr/frm",
              "ms/plr-s",
              "mixes/s/plr min/mean/max",
              "gaps",
              "reord",
              "RSS KiB start/max/end",
              "threads");
  for (int count : counts) {
    std::vector<double> costs;
    for (int k = 0; k < repeat; ++k) {
      const Result r = run(binary, count, seconds, burst, wait_for_mix, server_cpus, tones);
      print_row(r, steer);
      costs.push_back(r.us_per_player_frame());
      std::fflush(stdout);
    }
    if (repeat > 1 && count > 0) {
      print_summary(count, costs);
      std::fflush(stdout);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run_all(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_load: %s\n", e.what());
    return 1;
  }
}
