#include "ctrl_c.hpp"
#include "run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  // Before the engine starts any thread, so that every thread inherits the mask
  // and the stop signals reach only the Ctrl-C thread.
  quorvel::cli::block_stop_signals();

  auto result = quorvel::cli::run_client(argc, argv);
  int status = 0;
  if (!result) {
    std::cerr << "Error: " << result.error().render() << std::endl;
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
