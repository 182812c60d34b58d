/*
 * Checks the stop-signal handling. block_stop_signals must run first; after that,
 * install_ctrl_c_handler calls its callback once for each SIGINT, SIGTERM or SIGHUP sent to the
 * process, and the process keeps running. Installing from a thread where the signals are unblocked
 * fails with an error.
 */
#include "ctrl_c.hpp"
#include "quorvel/testing/eventually.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

// Signals are delivered asynchronously, so the count is polled every 1 ms for up to 5 s instead of
// being read once.
bool wait_until(const std::atomic<int>& count, int value) {
  return test::eventually([&] { return count.load() >= value; }, 5s, 1ms);
}

TEST(CtrlC, EveryStopSignalCallsTheHandlerAndTheProcessGoesOn) {
  block_stop_signals();
  // The counter is static so that the lambda, which captures nothing, can still reach it.
  static std::atomic<int> calls{0};
  ASSERT_TRUE(install_ctrl_c_handler([] { calls.fetch_add(1); }).has_value());

  int expected = 0;
  for (int sig : {SIGINT, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ++expected;
    ASSERT_TRUE(wait_until(calls, expected));
  }
  // The pause gives any late extra call time to arrive: each signal must cause exactly one call.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), expected);
}

TEST(CtrlC, RefusesWhenTheSignalsAreNotBlocked) {
  Result<void> installed;
  // A fresh thread with the stop signals unblocked stands for a program that
  // forgot to block them.
  std::thread([&installed] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    installed = install_ctrl_c_handler([] {});
  }).join();
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(), "the stop signals are not blocked in the main thread");
}

} // namespace
} // namespace quorvel::cli
