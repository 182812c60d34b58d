#pragma once

#include "support/running_server.hpp"
#include "support/tally.hpp"
#include "support/udp_peer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::e2e {

// The CPUs the calling thread may run on.
std::vector<int> usable_cpus();

// The CPU time a process has used so far, in seconds (all its threads, user
// and system); none when the system does not tell.
std::optional<double> process_cpu_seconds(int pid);

// Where a flood test's parts run. On loopback the system delivers each
// datagram on its sender's CPU time, and the server's real-time loop takes a
// CPU for itself while flooded: a listener that shares the server's CPU runs
// only in the loop's rests, and one that shares a CPU with the flood gets
// what the flood leaves (the flooder runs at the lowest priority, which the
// system's choice of CPU does not always honour once every CPU is busy). So the
// server takes the first CPU the calling thread may use, alone; the calling
// thread (the listener) and the threads it starts from then on take the
// second; the flooder takes the others, or with two CPUs the listener's, where
// it runs only when the listener does not. With one CPU nothing is placed.
// The calling thread's CPUs are restored when the object goes.
class FloodPlacement {
 public:
  FloodPlacement();
  ~FloodPlacement();
  FloodPlacement(const FloodPlacement&) = delete;
  FloodPlacement& operator=(const FloodPlacement&) = delete;

  // The command that starts the server or the flooder in its place, to put
  // before the program and its arguments; empty when nothing is placed.
  std::vector<std::string> server_launcher() const;
  std::vector<std::string> flooder_launcher() const;
  // The CPUs the calling thread could use before.
  size_t cpus() const { return cpus_.size(); }

 private:
  std::vector<int> cpus_; // the calling thread's, as it was
};

// Starts tools/flooder.cpp towards 127.0.0.1:port in its place and waits until
// it floods; the test has failed when it does not start.
std::unique_ptr<Process> start_flooder(
    const FloodPlacement& placed, uint16_t port, int sockets, int seconds, const std::string& kind);

// What a flood did, to tell which checks of what a listener received can mean
// anything. A flood the server reads in full tests nothing of its flood
// handling; nor, for the mixes, does one on a single CPU, where the flooder
// (below everything else) sends only while the server's loop sleeps.
struct FloodCheck {
  // Taken as the flood begins.
  struct Start {
    std::optional<uint64_t> drops;
    std::optional<double> server_cpu;
    double at = 0; // seconds on the steady clock
  };
  static Start start(RunningServer& server);
  // Measures the flood from `start` to now, once the flooder has said what it
  // sent.
  static FloodCheck
  after(const Start& start, RunningServer& server, const FloodPlacement& placed, Process& flooder);

  size_t cpus = 0;
  std::optional<uint64_t> sent;           // by the flooder
  std::optional<uint64_t> dropped;        // at the server's socket during the flood
  std::optional<double> server_cpu_share; // of one CPU, during the flood

  // Why a check that the listener kept its mixes cannot mean anything here, or
  // none.
  std::optional<std::string> cannot_judge_mixes() const;
  // Why a check that a player's frames got through the flood cannot mean
  // anything here, or none. The server cannot tell a player's datagrams from
  // the flood's before reading them: once it reads flat out and the flood still
  // comes faster, the socket stays full and a player's frame finds room only by
  // chance. A loop that sleeps while its socket overflows uses little CPU.
  std::optional<std::string> cannot_judge_source() const;
  std::string text() const;
};

// Expects of a listener's tally through a flood that it kept one mix a period,
// with no stall, and, where `source` is set, heard the SteadySource in most of
// them. A check that cannot mean anything by `check` is not made: its reason is
// returned, for the test to be skipped with once the others are made.
std::vector<std::string> expect_kept_through(const Tally& during,
                                             const FloodCheck& check,
                                             bool source,
                                             const std::string& flood);

// Skips the test (its checks made so far stand) for the checks it could not
// make, when there are any.
void skip_if_not_judged(const std::vector<std::string>& not_judged);

} // namespace quorvel::e2e
