#pragma once

#include "quorvel/common/log.hpp"

namespace quorvel {

// SCHED_FIFO priority of the paced threads (network send and receive, the
// server's receive loop and tick, test tone, null output). Below the audio
// server's own threads and the device threads it runs for its clients (JACK
// commonly 70-95, PipeWire 88), so audio always comes first; above every
// thread of normal policy, so a busy machine does not make them late.
inline constexpr int kPacedPriority = 30;

// The system calls behind request_realtime; tests give a fake.
// Thread-safe: the system one yes (each call acts on the calling thread only).
// Realtime-safe: no (system calls).
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Puts the calling thread under SCHED_FIFO at `priority`: 0 or an errno value.
  virtual int set_fifo(int priority) = 0;
  // The highest real-time priority the process may take without privilege
  // (RLIMIT_RTPRIO); 0 when it may take none.
  virtual int priority_limit() = 0;
};

// Thread-safe: yes. Realtime-safe: yes after the first call.
Scheduler& system_scheduler();

// Asks for SCHED_FIFO at `priority` for the calling thread, or at the process's
// real-time limit when only a lower priority is allowed. Returns the priority
// granted, or 0 when the thread keeps its normal scheduling; one DEBUG line of
// `target` then gives the reason.
// Thread-safe: yes (changes only the calling thread). Realtime-safe: no.
int request_realtime(log::Target target,
                     int priority = kPacedPriority,
                     Scheduler& scheduler = system_scheduler());

} // namespace quorvel
