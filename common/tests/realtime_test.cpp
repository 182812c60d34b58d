/*
 * Tests request_realtime, which asks for SCHED_FIFO at a priority and falls back when refused. The
 * first test drives it through FakeScheduler, which answers set_fifo from a scripted errno list
 * and supplies the retry limit. That test captures the Engine DEBUG lines with DebugLines. The
 * other two tests use the overload without a scheduler on a fresh thread and read the resulting
 * policy back with pthread_getschedparam.
 */
#include "quorvel/common/realtime.hpp"
#include "quorvel/common/thread_name.hpp"
#include "quorvel/testing/log_capture.hpp"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Answers set_fifo from a script, one errno value per call, and records the
// priorities asked for.
class FakeScheduler final : public Scheduler {
 public:
  FakeScheduler(std::vector<int> answers, int limit)
      : answers_(std::move(answers))
      , limit_(limit) {}
  int set_fifo(int priority) override {
    asked.push_back(priority);
    // After the push, asked.size() is the 1-based call number. With answers {EPERM, 0}, the second
    // call returns 0, and any call past the script returns EPERM.
    return asked.size() <= answers_.size() ? answers_[asked.size() - 1] : EPERM;
  }
  int priority_limit() override { return limit_; }
  // Public, so the test can compare the priorities asked for against the expected sequence.
  std::vector<int> asked;

 private:
  std::vector<int> answers_;
  int limit_;
};

// The DEBUG lines of the Engine target while it lives.
class DebugLines {
 public:
  std::vector<std::string> lines() const { return capture_.texts(); }

 private:
  test::LogCapture capture_{{.targets = {log::Target::Engine}, .level = log::Debug, .only = true}};
};

// The request is first made at 30. On EPERM with a nonzero limit below 30, it is retried once at
// the limit, so limit 20 grants 20. A zero limit, a limit at or above 30, or EINVAL gives no
// retry. A final refusal returns 0 and writes one DEBUG line carrying the errno.
TEST(Realtime, GrantsOrFallsBackAsTheSystemAllows) {
  struct Case {
    const char* what;
    std::vector<int> answers;
    int limit;
    int granted;
    std::vector<int> asked;
    const char* reason; // in the one DEBUG line; nullptr: no line
  };
  const Case cases[] = {
      {"allowed", {0}, 0, 30, {30}, nullptr},
      {"no privilege, no limit", {EPERM}, 0, 0, {30}, "(os error 1)"},
      {"no privilege, lower limit", {EPERM, 0}, 20, 20, {30, 20}, nullptr},
      {"lower limit refused too", {EPERM, EPERM}, 20, 0, {30, 20}, "(os error 1)"},
      {"limit high enough yet refused", {EPERM}, INT_MAX, 0, {30}, "(os error 1)"},
      {"priority out of range", {EINVAL}, 20, 0, {30}, "(os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScheduler fake(c.answers, c.limit);
    DebugLines debug;
    EXPECT_EQ(request_realtime(log::Target::Engine, 30, fake), c.granted);
    EXPECT_EQ(fake.asked, c.asked);
    const auto lines = debug.lines();
    if (c.reason == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("real-time scheduling not available, running at normal priority"),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    }
  }
}

struct Policy {
  int policy;
  int priority;
};

// Runs request_realtime on a thread of its own, so the test runner keeps its
// scheduling, and reports what the thread ended up with.
std::pair<int, Policy> request_on_new_thread(int priority) {
  // The join finishes before the return, so all of the lambda's writes to result are done when
  // result is read.
  std::pair<int, Policy> result{};
  std::thread([&] {
    // The thread name is set so that the DEBUG line can be checked for thread=rt-test.
    set_current_thread_name("rt-test");
    result.first = request_realtime(log::Target::Engine, priority);
    sched_param param{};
    // This reads the calling thread's own policy and priority before the thread exits.
    pthread_getschedparam(pthread_self(), &result.second.policy, &param);
    result.second.priority = param.sched_priority;
  }).join();
  return result;
}

TEST(Realtime, ARefusedRequestLeavesTheThreadAsItWas) {
  DebugLines debug;
  // No system grants a SCHED_FIFO priority above 99.
  const auto [granted, policy] = request_on_new_thread(1000);
  EXPECT_EQ(granted, 0);
  // The refused thread keeps SCHED_OTHER, the policy it started with.
  EXPECT_EQ(policy.policy, SCHED_OTHER);
  ASSERT_EQ(debug.lines().size(), 1u);
  EXPECT_NE(debug.lines()[0].find("thread=rt-test"), std::string::npos) << debug.lines()[0];
}

TEST(Realtime, AGrantedRequestRunsTheThreadUnderFifo) {
  const auto [granted, policy] = request_on_new_thread(kPacedPriority);
  // Systems that refuse every request return 0, so the test is skipped instead of failed.
  if (granted == 0) {
    GTEST_SKIP() << "this system grants no real-time priority";
  }
  EXPECT_EQ(policy.policy, SCHED_FIFO);
  EXPECT_EQ(policy.priority, granted);
  // The grant can be lower than asked, through the fallback to the scheduler's limit.
  EXPECT_LE(granted, kPacedPriority);
}

} // namespace
} // namespace quorvel
