/*
 * Puts the calling thread under SCHED_FIFO real-time scheduling through a replaceable Scheduler.
 * system_scheduler backs that interface with one process-wide pthread and rlimit implementation.
 * request_realtime returns the priority actually granted, or 0 when the thread stays at normal
 * priority.
 */
#include "quorvel/common/realtime.hpp"

#include "quorvel/common/error.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace quorvel {
namespace {

class SystemScheduler final : public Scheduler {
 public:
  int set_fifo(int priority) override {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }

  int priority_limit() override {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) {
      return 0;
    }
    // An unlimited soft limit reads as INT_MAX and larger finite ones are clamped, so the int
    // comparison below never sees a wrapped value; a failed getrlimit reads as 0 and stops the
    // retry.
    return limit.rlim_cur == RLIM_INFINITY
               ? INT_MAX
               : static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  }
};

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

} // namespace

Scheduler& system_scheduler() {
  static SystemScheduler scheduler;
  return scheduler;
}

int request_realtime(log::Target target, int priority, Scheduler& scheduler) {
  int error = scheduler.set_fifo(priority);
  if (error == 0) {
    return priority;
  }
  if (error == EPERM) {
    // Without privilege Linux grants real-time priorities up to RLIMIT_RTPRIO.
    const int limit = scheduler.priority_limit();
    // Only a positive limit below the request is tried: asking for 80 with a limit of 50 retries
    // at 50 and returns 50.
    if (limit > 0 && limit < priority) {
      error = scheduler.set_fifo(limit);
      if (error == 0) {
        return limit;
      }
    }
  }
  log::debug(target,
             "real-time scheduling not available, running at normal priority",
             log::field("thread", log::lazy([] { return thread_name(); })),
             log::field("reason", log::lazy([&] { return os_error_text(error); })));
  return 0;
}

} // namespace quorvel
