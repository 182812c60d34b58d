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
class RunningServer {
 public:
  explicit RunningServer(std::vector<std::string> extra = {},
                         std::vector<std::string> env = {"NO_COLOR=1"});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // 0 when the server did not start (the test has failed then).
  uint16_t port() const { return port_; }
  const std::string& start_line() const { return start_line_; }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  std::string start_line_;
  uint16_t port_ = 0;
};

} // namespace quorvel::e2e
