#include "support/flood.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace quorvel::e2e {

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return cpus;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      cpus.push_back(cpu);
    }
  }
  return cpus;
}

namespace {

bool set_cpus(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) {
    CPU_SET(cpu, &set);
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<std::string> launcher(const std::vector<int>& cpus) {
  return {"/usr/bin/taskset", "-c", fmt::format("{}", fmt::join(cpus, ","))};
}

} // namespace

FloodPlacement::FloodPlacement()
    : cpus_(usable_cpus()) {
  if (cpus_.size() >= 2 && !set_cpus({cpus_[1]})) {
    cpus_.clear();
  }
}

FloodPlacement::~FloodPlacement() {
  if (cpus_.size() >= 2) {
    set_cpus(cpus_);
  }
}

std::vector<std::string> FloodPlacement::server_launcher() const {
  if (cpus_.size() < 2) {
    return {};
  }
  return launcher({cpus_[0]});
}

std::vector<std::string> FloodPlacement::flooder_launcher() const {
  if (cpus_.size() < 2) {
    return {};
  }
  if (cpus_.size() == 2) {
    return launcher({cpus_[1]});
  }
  return launcher(std::vector<int>(cpus_.begin() + 2, cpus_.end()));
}

std::optional<double> process_cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "PID (COMMAND) STATE ...": the command may hold spaces and parentheses.
  const auto after_command = text.rfind(')');
  if (after_command == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(after_command + 1));
  std::string field;
  // utime and stime are fields 14 and 15, the state field 3.
  for (int i = 3; i < 14; ++i) {
    fields >> field;
  }
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) {
    return std::nullopt;
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::unique_ptr<Process> start_flooder(const FloodPlacement& placed,
                                       uint16_t port,
                                       int sockets,
                                       int seconds,
                                       const std::string& kind) {
  std::vector<std::string> args = placed.flooder_launcher();
  args.insert(args.end(),
              {QUORVEL_FLOODER_BIN,
               std::to_string(port),
               std::to_string(sockets),
               std::to_string(seconds),
               kind});
  const std::string program = args.front();
  args.erase(args.begin());
  auto flooder = Process::spawn(program, args);
  EXPECT_TRUE(flooder->wait_for_line(Stream::Out, "flooding", std::chrono::seconds(10)))
      << "the flooder did not start: " << flooder->text(Stream::Err);
  return flooder;
}

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

FloodCheck::Start FloodCheck::start(RunningServer& server) {
  return {udp_socket_drops(server.port()),
          process_cpu_seconds(server.process().pid()),
          steady_seconds()};
}

FloodCheck FloodCheck::after(const Start& start,
                             RunningServer& server,
                             const FloodPlacement& placed,
                             Process& flooder) {
  FloodCheck check;
  check.cpus = placed.cpus();
  // "sent N datagrams in S s"
  if (auto line = flooder.wait_for_line(Stream::Out, "sent ", std::chrono::seconds(2))) {
    check.sent = std::strtoull(line->c_str() + line->find("sent ") + 5, nullptr, 10);
  }
  const auto drops = udp_socket_drops(server.port());
  if (drops && start.drops) {
    check.dropped = *drops - *start.drops;
  }
  const auto cpu = process_cpu_seconds(server.process().pid());
  const double took = steady_seconds() - start.at;
  if (cpu && start.server_cpu && took > 0) {
    check.server_cpu_share = (*cpu - *start.server_cpu) / took;
  }
  return check;
}

namespace {

std::optional<std::string> no_flood(const std::optional<uint64_t>& dropped) {
  if (!dropped) {
    return std::string("the system does not tell what it dropped at the server's socket");
  }
  if (*dropped == 0) {
    return std::string("the server read the whole flood: the flooder could not outrun it here");
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> FloodCheck::cannot_judge_mixes() const {
  if (cpus < 2) {
    // The flooder runs below everything else.
    return std::string("one CPU: the flooder sends only while the server's loop sleeps, so it "
                       "never keeps the socket from emptying");
  }
  return no_flood(dropped);
}

std::optional<std::string> FloodCheck::cannot_judge_source() const {
  if (auto why = no_flood(dropped)) {
    return why;
  }
  if (!sent || !server_cpu_share) {
    return std::string("the flooder or the system does not tell what was sent or used");
  }
  // Once a third of the flood or more is dropped while the server reads flat
  // out, a player's frames are dropped about as often: no loop could do
  // better. A loop that sleeps while its socket overflows, the fault a check
  // of the source looks for, uses far less than 75 % of a CPU.
  if (*server_cpu_share >= 0.75 && 3 * *dropped > *sent) {
    return fmt::format("the flood is more than the server reads: it read flat out ({:.0f}% of a "
                       "CPU) and the system dropped {:.0f}% of the flood",
                       100 * *server_cpu_share,
                       100.0 * static_cast<double>(*dropped) / static_cast<double>(*sent));
  }
  return std::nullopt;
}

std::string FloodCheck::text() const {
  const auto count = [](const std::optional<uint64_t>& n) {
    return n ? std::to_string(*n) : std::string("?");
  };
  return fmt::format("{} CPUs, {} datagrams sent, {} dropped at the server's socket, the server "
                     "used {}",
                     cpus,
                     count(sent),
                     count(dropped),
                     server_cpu_share ? fmt::format("{:.0f}% of a CPU", 100 * *server_cpu_share)
                                      : std::string("? of a CPU"));
}

std::vector<std::string> expect_kept_through(const Tally& during,
                                             const FloodCheck& check,
                                             bool source,
                                             const std::string& flood) {
  std::vector<std::string> not_judged;
  const std::string figures = flood + ": " + during.text() + "; " + check.text();
  if (auto why = check.cannot_judge_mixes()) {
    not_judged.push_back(fmt::format("the mixes in the {}: {}", flood, *why));
  } else {
    // 400 mixes a second, as without the flood; the share over the whole flood
    // rather than each second's count, since a busy machine may read a few late.
    EXPECT_GE(during.mix_share(), 0.75) << figures;
    EXPECT_LE(during.mix_share(), 1.25) << figures;
    // Not a stall made up for by a burst.
    EXPECT_LT(during.longest_gap, std::chrono::milliseconds(250)) << figures;
  }
  if (!source) {
    return not_judged;
  }
  if (auto why = check.cannot_judge_source()) {
    not_judged.push_back(fmt::format("the source in the {}: {}", flood, *why));
  } else {
    // The loop takes the flood as it comes, so its socket has room for the
    // source's frames whenever in the period they arrive.
    EXPECT_GE(during.source_share(), 0.5) << figures;
  }
  return not_judged;
}

void skip_if_not_judged(const std::vector<std::string>& not_judged) {
  if (!not_judged.empty()) {
    GTEST_SKIP() << fmt::format("{}", fmt::join(not_judged, "; "));
  }
}

} // namespace quorvel::e2e
