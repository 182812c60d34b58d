#include "quorvel/common/standard_streams.hpp"

#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

bool is_dev_null(int fd) {
  struct stat at {};
  struct stat null {};
  return ::fstat(fd, &at) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(at.st_mode) &&
         at.st_rdev == null.st_rdev;
}

// In a child process, since the test closes its own standard streams. Exit codes:
// 0 all well, 10 + fd a closed stream left closed or not /dev/null, 20 + fd an
// open stream changed, 30 the next descriptor opened landed on 0 to 2.
int run_in_child(const std::array<bool, 3>& close_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct stat before[3]{};
    for (int fd = 0; fd <= 2; ++fd) {
      ::fstat(fd, &before[fd]);
    }
    for (int fd = 0; fd <= 2; ++fd) {
      if (close_fd[fd]) {
        ::close(fd);
      }
    }
    ensure_standard_streams();
    for (int fd = 0; fd <= 2; ++fd) {
      if (close_fd[fd] && !is_dev_null(fd)) {
        ::_exit(10 + fd);
      }
      struct stat now {};
      if (!close_fd[fd] && (::fstat(fd, &now) != 0 || now.st_ino != before[fd].st_ino)) {
        ::_exit(20 + fd);
      }
    }
    const int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next <= 2 ? 30 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardStreams, ClosedOnesOpenOnDevNullAndOpenOnesStay) {
  const std::array<std::array<bool, 3>, 6> cases{{
      {false, false, false},
      {true, false, false},
      {false, true, false},
      {false, false, true},
      {true, false, true},
      {true, true, true},
  }};
  for (const auto& closed : cases) {
    SCOPED_TRACE(testing::Message() << "closed " << closed[0] << closed[1] << closed[2]);
    EXPECT_EQ(run_in_child(closed), 0);
  }
}

} // namespace
} // namespace quorvel
