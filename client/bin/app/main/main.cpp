#include "client_app.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/standard_streams.hpp"

#include <cstdio>
#include <cstdlib>

int main() {
  // Before anything opens a file or socket: the session socket must never become
  // a standard stream.
  quorvel::ensure_standard_streams();
  int status = quorvel::app::app_main();
  if (quorvel::app::join_workers_running()) {
    // A join worker still blocked in Engine::start must not race the static
    // destructors (logging among them): end the process without running them,
    // as the end of the process ends the worker anyway. The log lines still
    // queued are written first, unless standard output is stalled (exit()
    // does that on the other way out).
    quorvel::log::flush(quorvel::log::kExitFlushTimeout);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
