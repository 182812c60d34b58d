#include "ctrl_c.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/standard_streams.hpp"
#include "quorvel/common/text.hpp"
#include "run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  // Before anything opens a file or socket: the session socket must never become
  // a standard stream.
  quorvel::ensure_standard_streams();
  // A closed pipe or a vanished log reader must not kill the client before it
  // leaves the session: such a write fails and is dropped instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the engine starts any thread, so that every thread inherits the mask
  // and the stop signals reach only the Ctrl-C thread.
  quorvel::cli::block_stop_signals();

  auto result = quorvel::cli::run_client(argc, argv);
  // The log lines still queued come before the error line; a stalled standard
  // output keeps them, not the client.
  quorvel::log::flush(quorvel::log::kExitFlushTimeout);
  int status = 0;
  if (!result) {
    // One write, so the command thread's lines on standard error never split it.
    // The text may carry a server's words (a refusal, a drop reason).
    const std::string line = "Error: " + quorvel::text::printable(result.error().render()) + "\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    status = 1;
  }
  // Detached threads (the command console waiting on standard input, the
  // network threads winding down) may still run; ending without static
  // destruction keeps them from touching torn-down loggers and streams.
  // Not fflush(nullptr): that would wait for the lock of stdin, which the
  // command console holds while it waits for input.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
