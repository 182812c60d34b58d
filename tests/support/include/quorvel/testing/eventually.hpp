#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace quorvel::test {

// Polls the condition every `poll` until it holds (true) or the time-out has
// passed (false).
// Thread-safe: yes (the condition must be safe to read from the calling
// thread). Realtime-safe: no (sleeps).
template <class Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(3),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
  return true;
}

} // namespace quorvel::test
