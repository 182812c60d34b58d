#pragma once

#include "args.hpp"
#include "quorvel/common/error.hpp"

#include <memory>

namespace quorvel::server {

// The asynchronous runtime: one I/O context for the main thread (receive loop
// and signals) and one for the worker threads (frame tick and status task).
class Runtime {
 public:
  // Throws std::system_error when the system refuses its resources; the
  // program then stops with "Failed building the Runtime".
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  struct Contexts;
  Contexts& contexts() { return *contexts_; }

 private:
  std::unique_ptr<Contexts> contexts_;
};

// Builds the server from the options, binds its socket, starts the frame tick
// and the status task on one worker thread per processor, and receives on the
// calling thread until SIGINT or SIGTERM. The error is the first failing
// start-up step's own sentence.
Result<void> server_main(Runtime& runtime, const Args& args);

} // namespace quorvel::server
