#pragma once

#include "support/process.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::e2e {

// A quorvel-server on 127.0.0.1 with a port of the system's choice. Stopped
// with SIGINT at the end (and killed by Process if it does not stop); the test
// fails when a sanitizer build of the server reported on its standard error.
// QUORVEL_E2E_SERVER, when set, names another quorvel-server to run instead of
// the one built with the tests (to compare two builds with the same tests).
class RunningServer {
 public:
  // `launcher`, when given, is the command that starts the server (for
  // instance "taskset -c 0"), the server's program and arguments following it.
  explicit RunningServer(std::vector<std::string> extra = {},
                         std::vector<std::string> env = {"NO_COLOR=1"},
                         std::vector<std::string> launcher = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // 0 when the server did not start (the test has failed then).
  uint16_t port() const { return port_; }
  const std::string& start_line() const { return start_line_; }
  // Bytes the server has written to its standard output so far.
  size_t output_bytes() const;
  // The server's peak resident memory so far (VmHWM), in bytes; 0 when unknown.
  size_t peak_memory_bytes() const;
  // Its resident memory now (VmRSS), in bytes; 0 when unknown.
  size_t memory_bytes() const;
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  std::string start_line_;
  uint16_t port_ = 0;
};

} // namespace quorvel::e2e
