/*
 * Tests Process and find_program, mostly by running small /bin/sh -c scripts. They cover output
 * split into lines, exit status, environment changes and standard input. They also cover output to
 * a file, which descriptors the child inherits, and stalling a stream. The rest check signals and
 * stop, killing on destruction and by process group, and a spawn that fails.
 */
#include "quorvel/testing/eventually.hpp"
#include "quorvel/testing/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Process> shell(const std::string& script, SpawnOptions options = {}) {
  return Process::spawn("/bin/sh", {"-c", script}, std::move(options));
}

// Gone or a zombie waiting for a parent that is not us: not running any more.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  // The third field of /proc/pid/stat is the state letter. A file that cannot be read fails the
  // extraction, which also counts as ended.
  return !(stat >> pid_field >> name >> state) || state == "Z";
}

TEST(Process, CollectsBothStreamsAndTheExitStatus) {
  // printf tail leaves an unterminated piece, which becomes the third line at end of file.
  auto p = shell("echo one; echo two; echo err >&2; printf tail; exit 3");
  EXPECT_EQ(p->wait(10s), 3);
  ASSERT_TRUE(p->wait_for_eof(Stream::Out, 10s));
  ASSERT_TRUE(p->wait_for_eof(Stream::Err, 10s));
  EXPECT_EQ(p->lines(Stream::Out), (std::vector<std::string>{"one", "two", "tail"}));
  EXPECT_EQ(p->text(Stream::Err), "err\n");
  EXPECT_EQ(p->wait_for_line(Stream::Out, "tw", 0ms), "two");
  // Starting at index 2 skips "one" and "two", and "tail" has no 'o'.
  EXPECT_EQ(p->wait_for_line(Stream::Out, "o", 0ms, 2), std::nullopt);
  // End of file ends this wait long before the 10 seconds.
  EXPECT_EQ(p->wait_for_line(Stream::Out, "missing", 10s), std::nullopt) << "ends at eof";
}

TEST(Process, WaitsForALineThatComesLater) {
  auto p = shell("sleep 0.1; echo ready; exec sleep 30");
  EXPECT_EQ(p->wait_for_line(Stream::Out, "ready", 10s), "ready");
  EXPECT_EQ(p->wait_for_line(Stream::Out, "never", 50ms), std::nullopt);
  // exec sleep keeps the program running, so a zero-length wait finds no status.
  EXPECT_EQ(p->wait(0ms), std::nullopt);
}

TEST(Process, ChangesTheEnvironmentAsAsked) {
  ::setenv("QUORVEL_TEST_KEPT", "kept", 1);
  ::setenv("QUORVEL_TEST_REPLACED", "old", 1);
  ::setenv("QUORVEL_TEST_UNSET", "there", 1);
  // ${VAR-none} prints none only when the variable is unset, which tells unset apart from empty.
  auto p = shell("echo \"$QUORVEL_TEST_KEPT,$QUORVEL_TEST_REPLACED,${QUORVEL_TEST_UNSET-none},"
                 "$QUORVEL_TEST_ADDED\"",
                 {.env = {"QUORVEL_TEST_REPLACED=new", "QUORVEL_TEST_ADDED=added"},
                  .unset = {"QUORVEL_TEST_UNSET"}});
  EXPECT_EQ(p->wait_for_line(Stream::Out, ",", 10s), "kept,new,none,added");
  // The three-argument spawn, with env left at its default, must give the program NO_COLOR=1.
  auto defaults = Process::spawn("/bin/sh", {"-c", "echo \"colour=$NO_COLOR\""});
  EXPECT_EQ(defaults->wait_for_line(Stream::Out, "colour", 10s), "colour=1");
  ::unsetenv("QUORVEL_TEST_KEPT");
  ::unsetenv("QUORVEL_TEST_REPLACED");
  ::unsetenv("QUORVEL_TEST_UNSET");
}

TEST(Process, FeedsStandardInput) {
  auto p = Process::spawn("/bin/cat", {});
  // Without a trailing newline, "world" becomes a line only at end of file.
  p->write_stdin("hello\nworld");
  p->close_stdin();
  EXPECT_EQ(p->wait(10s), 0);
  ASSERT_TRUE(p->wait_for_eof(Stream::Out, 10s));
  EXPECT_EQ(p->lines(Stream::Out), (std::vector<std::string>{"hello", "world"}));
}

TEST(Process, WritesBothStreamsToAFile) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("quorvel-process-test-" + std::to_string(::getpid()) + ".log");
  // Standard input is /dev/null, so read fails and no-input is printed; out and err share the file
  // in write order.
  auto p = shell("read line || echo no-input; echo out; echo err >&2", {.output_file = file});
  EXPECT_EQ(p->wait(10s), 0);
  std::ifstream in(file);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "no-input\nout\nerr\n");
  // A file-backed run creates no pipes, so no lines are collected.
  EXPECT_TRUE(p->lines(Stream::Out).empty());
  std::filesystem::remove(file);
}

TEST(Process, KeepsOnlyTheDescriptorAskedFor) {
  int kept[2];
  int other[2];
  ASSERT_EQ(::pipe(kept), 0);
  ASSERT_EQ(::pipe(other), 0); // inheritable: the launcher must close it
  const auto script = "echo through >&" + std::to_string(kept[1]) + "; for fd in " +
                      std::to_string(other[0]) + " " + std::to_string(other[1]) +
                      "; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done; echo done";
  auto p = shell(script, {.keep_fd = kept[1]});
  ::close(kept[1]);
  EXPECT_EQ(p->wait(10s), 0);
  char buf[16] = {};
  // "through\n" is 8 bytes.
  EXPECT_EQ(::read(kept[0], buf, sizeof buf - 1), 8);
  EXPECT_STREQ(buf, "through\n");
  ASSERT_TRUE(p->wait_for_eof(Stream::Out, 10s));
  EXPECT_EQ(p->lines(Stream::Out), std::vector<std::string>{"done"});
  for (int fd : {kept[0], other[0], other[1]}) {
    ::close(fd);
  }
}

// The program's next write to a stalled stream waits until it is read again;
// a Process destroyed while it stalls still ends.
TEST(Process, StallsAStreamUntilItIsReadAgain) {
  // Each read waits for a line from stdin, so the test decides when the next write happens.
  auto p = shell("echo before; read x; echo after; echo wrote >&2; read y; echo end");
  ASSERT_EQ(p->wait_for_line(Stream::Out, "before", 10s), "before");
  p->stall(Stream::Out);
  p->write_stdin("go\n");
  // With stdout stalled, echo after blocks, so "wrote" cannot reach stderr within 300 ms.
  EXPECT_EQ(p->wait_for_line(Stream::Err, "wrote", 300ms), std::nullopt);
  p->resume(Stream::Out);
  EXPECT_EQ(p->wait_for_line(Stream::Err, "wrote", 10s), "wrote");
  EXPECT_EQ(p->wait_for_line(Stream::Out, "after", 10s), "after");

  p->stall(Stream::Out);
  p->write_stdin("go\n");
  const pid_t pid = p->pid();
  // The destructor has to end a run whose reader is parked.
  p.reset();
  EXPECT_TRUE(ended(pid));
  // A file-backed run has no pipe to stall, so stall throws.
  EXPECT_THROW(shell("exit 0", {.output_file = "/dev/null"})->stall(Stream::Out),
               std::runtime_error);
}

TEST(Process, SignalsAndStops) {
  auto term = shell("exec sleep 30");
  term->signal(SIGTERM);
  EXPECT_EQ(term->wait(10s), 128 + SIGTERM);

  // Ignores SIGTERM: stop() has to follow with SIGKILL.
  auto stubborn = shell("trap '' TERM; echo armed; while :; do sleep 0.05; done");
  ASSERT_TRUE(stubborn->wait_for_line(Stream::Out, "armed", 10s));
  // The program ignores SIGTERM, so stop waits 100 ms and then sends SIGKILL.
  EXPECT_EQ(stubborn->stop(100ms), 128 + SIGKILL);

  auto ended_already = shell("exit 0");
  ASSERT_EQ(ended_already->wait(10s), 0);
  // The program has already been reaped, so stop returns the recorded status without sending a
  // signal.
  EXPECT_EQ(ended_already->stop(), 0);
}

TEST(Process, DestructionKillsAndReapsTheProgram) {
  pid_t pid = -1;
  {
    auto p = shell("exec sleep 30");
    pid = p->pid();
    EXPECT_EQ(p->wait(0ms), std::nullopt);
  }
  // ESRCH means the pid is gone entirely, so the program was reaped and not left as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, AnOwnGroupTakesTheGrandchildrenAlong) {
  pid_t grandchild = -1;
  {
    // $! is the background sleep's pid, and wait keeps the shell alive until the Process is
    // destroyed.
    auto p = shell("sleep 30 & echo $!; wait", {.own_group = true});
    // An empty needle matches the first line.
    auto line = p->wait_for_line(Stream::Out, "", 10s);
    ASSERT_TRUE(line);
    grandchild = std::stoi(*line);
    EXPECT_FALSE(ended(grandchild));
  }
  // Killing the group in reap takes the grandchild with it.
  EXPECT_TRUE(eventually([&] { return ended(grandchild); }, 10s));
}

TEST(Process, AProgramThatCannotStartThrows) {
  // posix_spawn fails for a missing path, and spawn turns that into a runtime_error.
  EXPECT_THROW(Process::spawn("/nonexistent/program", {}), std::runtime_error);
}

TEST(FindProgram, LooksAlongThePath) {
  const auto sh = find_program("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(::access(sh->c_str(), X_OK), 0);
  // A name found in no PATH directory gives nullopt.
  EXPECT_EQ(find_program("quorvel-no-such-program"), std::nullopt);
}

} // namespace
} // namespace quorvel::test
