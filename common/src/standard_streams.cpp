#include "quorvel/common/standard_streams.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel {

bool ensure_standard_streams() {
  bool ok = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lower descriptors are open by now, so open() takes this one; dup2
    // covers a descriptor taken by another thread meanwhile.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      ok = false;
      continue;
    }
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) {
        ok = false;
      }
      ::close(opened);
    }
  }
  return ok;
}

} // namespace quorvel
