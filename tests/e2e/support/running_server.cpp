/*
 * Starts the server under test on a loopback port the system picks, optionally behind a launcher
 * command, and waits up to 10 s for its start-up line to learn that port. The memory queries read
 * the server's /proc status file while it runs. Destruction stops the server and fails the test if
 * its standard error holds a sanitizer or runtime-error report.
 */
#include "support/running_server.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <string_view>

namespace quorvel::e2e {

using namespace std::chrono_literals;

namespace {

// A "Name:   123 kB" line of /proc/PID/status, in bytes.
size_t status_kib(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix test plus the colon check match only the exact field name. "VmRSS:   1234 kB"
    // matches "VmRSS", strtoull skips the spaces and stops at " kB", and the result is 1234 * 1024
    // = 1263616 bytes.
    if (line.rfind(name, 0) == 0 && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
    }
  }
  // An unreadable file or a missing field gives 0, which callers read as unknown.
  return 0;
}

std::string server_program() {
  const char* other = std::getenv("QUORVEL_E2E_SERVER");
  // An empty variable counts as unset.
  return other != nullptr && *other != '\0' ? other : QUORVEL_SERVER_BIN;
}

} // namespace

RunningServer::RunningServer(std::vector<std::string> extra,
                             std::vector<std::string> env,
                             std::vector<std::string> launcher) {
  // Port 0 lets the system choose; the chosen port is read back from the start-up line.
  std::vector<std::string> args{"--bind", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string program = server_program();
  if (!launcher.empty()) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), launcher.begin() + 1, launcher.end());
    program = launcher.front();
  }
  process_ = Process::spawn(program, args, env);
  auto line = process_->wait_for_line(Stream::Out, "listening on udp://", 10s);
  if (!line) {
    ADD_FAILURE() << "no start-up line; stdout:\n"
                  << process_->text(Stream::Out) << "\nstderr:\n"
                  << process_->text(Stream::Err);
    // port_ stays 0 here, which is how callers see a failed start.
    return;
  }
  start_line_ = *line;
  // A start-up line whose port cannot be read also leaves 0.
  port_ = listening_port(*line).value_or(0);
}

size_t RunningServer::output_bytes() const {
  size_t bytes = 0;
  for (const auto& line : process_->lines(Stream::Out)) {
    // One byte is added per line for its line ending.
    bytes += line.size() + 1;
  }
  return bytes;
}

size_t RunningServer::peak_memory_bytes() const {
  return status_kib(process_->pid(), "VmHWM");
}

size_t RunningServer::memory_bytes() const {
  return status_kib(process_->pid(), "VmRSS");
}

RunningServer::~RunningServer() {
  if (!process_) {
    return;
  }
  // wait(0ms) only checks whether the server has already exited; otherwise SIGINT asks it to stop,
  // allowing up to 5 s.
  if (!process_->wait(0ms)) {
    process_->signal(SIGINT);
    process_->wait(5s);
  }
  // A sanitizer build of the server reports on its standard error.
  process_->wait_for_eof(Stream::Err, 2s);
  // Waiting for end of file first means a report written while the server exits is part of the
  // text checked.
  const std::string err = process_->text(Stream::Err);
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

} // namespace quorvel::e2e
