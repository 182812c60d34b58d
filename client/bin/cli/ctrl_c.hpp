#pragma once

#include "quorvel/common/error.hpp"

#include <functional>

// The console interrupt on POSIX: SIGINT (Ctrl-C), SIGTERM and SIGHUP are
// blocked in every thread and taken by one thread that waits for them, so none
// of them ends the process by itself and the run can end in order.
namespace quorvel::cli {

// Blocks the stop signals in the calling thread; threads started afterwards
// inherit the mask. Call first thing in main, before any thread starts. Cannot
// fail for a valid signal set; install_ctrl_c_handler checks the mask.
void block_stop_signals();

// Starts the detached thread that waits for the stop signals and calls
// `handler` once for each one, on that thread, for the rest of the process.
// The signals must be blocked in the calling thread (block_stop_signals).
Result<void> install_ctrl_c_handler(std::function<void()> handler);

} // namespace quorvel::cli
