#include "quorvel/testing/eventually.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Eventually, ReturnsOnceTheConditionHolds) {
  int calls = 0;
  EXPECT_TRUE(eventually([&] { return ++calls == 3; }, 10s, 1ms));
  EXPECT_EQ(calls, 3);
}

TEST(Eventually, SeesAChangeMadeByAnotherThread) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  EXPECT_TRUE(eventually([&] { return flag.load(); }, 10s));
  setter.join();
}

TEST(Eventually, GivesUpAfterTheTimeOutPollingAtTheInterval) {
  int calls = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(eventually(
      [&] {
        ++calls;
        return false;
      },
      100ms,
      40ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  // A sleep only ever lasts longer than asked, so at most one call per interval
  // and one more at the start.
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 4);
}

} // namespace
} // namespace quorvel::test
