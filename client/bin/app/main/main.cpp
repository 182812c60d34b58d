#include "client_app.hpp"

#include <cstdio>
#include <cstdlib>

int main() {
  int status = quorvel::app::app_main();
  if (quorvel::app::join_workers_running()) {
    // A join worker still blocked in Engine::start must not race the static
    // destructors (logging among them): end the process without running them,
    // as the end of the process ends the worker anyway.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
