#include "ctrl_c.hpp"

#include "quorvel/common/thread_name.hpp"

#include <cerrno>
#include <pthread.h>
#include <signal.h>
#include <system_error>
#include <thread>

namespace quorvel::cli {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

} // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void> install_ctrl_c_handler(std::function<void()> handler) {
  // A signal left unblocked in this thread would kill the process instead of
  // reaching the waiting thread; every other thread inherited this mask.
  sigset_t current;
  if (int rc = pthread_sigmask(SIG_BLOCK, nullptr, &current); rc != 0) {
    return fail(os_error_text(rc));
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&current, sig) != 1) {
      return fail("the stop signals are not blocked in the main thread");
    }
  }
  try {
    // Owned by no one: it waits for signals until the process ends.
    std::thread([handler = std::move(handler)] {
      set_current_thread_name("quorvel-ctrl-c");
      sigset_t set = stop_signals();
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
        handler();
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
  return {};
}

} // namespace quorvel::cli
