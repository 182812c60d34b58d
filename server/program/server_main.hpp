#pragma once

#include "args.hpp"
#include "quorvel/common/error.hpp"

#include <memory>

namespace quorvel::server {

// The asynchronous runtime: one I/O context, run by one worker thread, for the
// shutdown signals, the status task and giving memory back after a burst.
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

// Builds the server from the options, binds its socket, starts the status task
// on the runtime's worker, and runs the receive loop and the frame tick on the
// calling thread, under real-time scheduling where the system allows it, until
// SIGINT or SIGTERM. The error is the first failing start-up step's own sentence.
Result<void> server_main(Runtime& runtime, const Args& args);

} // namespace quorvel::server
