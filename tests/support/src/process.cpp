/*
 * Launches a program with posix_spawn and lets a test watch it. Either all three standard streams
 * become pipes, or input comes from /dev/null and output and error both go to one file. For piped
 * runs, two reader threads split output and error into lines, each kept in a Pipe guarded by
 * mutex_, and announce every change on changed_. wait_for_line, wait_for_eof, lines, text, stall
 * and resume all work under that same lock. reap collects the exit status for wait, stop and the
 * destructor, and the destructor kills a running program before joining the readers. find_program
 * searches PATH for an executable.
 */
#include "quorvel/testing/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// The calling process's environment, which environment() walks to build the child's.
extern char** environ;

namespace quorvel::test {
namespace {

// The part before the first '='. An entry without '=' is its own name, since find gives npos and
// substr then takes the whole string.
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The caller's environment without the removed names and the replaced entries,
// then the added entries.
std::vector<std::string> environment(const SpawnOptions& options) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool dropped = false;
    for (const auto& extra : options.env) {
      // A caller entry with the same name drops the inherited one, so FOO=new in env replaces
      // FOO=old instead of adding a second FOO.
      dropped = dropped || name_of(extra) == name_of(entry);
    }
    for (const auto& name : options.unset) {
      dropped = dropped || name == name_of(entry);
    }
    if (!dropped) {
      out.emplace_back(entry);
    }
  }
  // Added entries go last, in their given order. Two added entries with the same name both stay.
  out.insert(out.end(), options.env.begin(), options.env.end());
  return out;
}

int decode_status(int status) {
  // A normal exit gives its exit code. Death by a signal gives 128 plus the signal number, as
  // shells report it, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Closes the descriptors it holds unless released.
struct Fds {
  // Slots holding -1 are skipped, so spawn releases a descriptor by setting its slot to -1 with
  // std::exchange.
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

} // namespace

std::unique_ptr<Process> Process::spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
  // Only env is set; every other option keeps its default.
  SpawnOptions options;
  options.env = env;
  return spawn(program, args, std::move(options));
}

std::unique_ptr<Process> Process::spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        SpawnOptions options) {
  // An empty output_file selects pipes for all three streams; a named file means no pipes are
  // made.
  const bool piped = options.output_file.empty();
  // in[0], in[1], out[0], out[1], err[0], err[1]
  Fds pipes{{-1, -1, -1, -1, -1, -1}};
  if (piped) {
    for (int i = 0; i < 3; ++i) {
      // Pipe i fills slots 2i (read end) and 2i+1 (write end). O_CLOEXEC keeps the parent's ends
      // out of any exec'd program, and the dup2 onto 0–2 gives the child copies without the flag.
      // If a later pipe2 throws, Fds closes the pipes already made.
      if (pipe2(&pipes.fds[2 * static_cast<size_t>(i)], O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
      }
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[3], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[5], 2);
  } else {
    // Standard error is a dup of standard output, so both share one file offset and their writes
    // land in the order they happen.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 1, options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Only descriptors 0 to 2 can be closed this way; other values are ignored. These closes run
  // after the redirections above, so they take effect last.
  for (int fd : options.closed) {
    if (fd >= 0 && fd <= 2) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
  }
  int close_from = 3;
  // With keep_fd = 7, descriptors 3 to 6 are closed one by one, 7 stays open, and closefrom starts
  // at 8.
  if (options.keep_fd >= 3) {
    for (int fd = 3; fd < options.keep_fd; ++fd) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    // A dup2 onto itself clears close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, options.keep_fd, options.keep_fd);
    close_from = options.keep_fd + 1;
  }
  // This closes inherited descriptors that lack close-on-exec, such as a plain pipe() made by the
  // caller.
  posix_spawn_file_actions_addclosefrom_np(&actions, close_from);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // The child starts with no signals blocked, whatever the spawning thread has blocked.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    // Group 0 makes the child lead a new group whose id is its own pid; reap later signals that
    // group as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // argv[0] is the program path. The pointers borrow program and args, which outlive the
  // posix_spawn call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  // entries must stay alive until posix_spawn returns, because envp points into their buffers.
  auto entries = environment(options);
  std::vector<char*> envp;
  for (auto& e : entries) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn reports failure in its return value rather than errno, hence strerror(rc). The
  // path is used as given, with no PATH search.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }

  // Until the slots are exchanged below, Fds still owns every pipe end, so any throw above closes
  // them all.
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->own_group_ = options.own_group;
  if (!piped) {
    // A file-backed run has nothing to read, so both streams start at end of file: wait_for_eof
    // returns at once and stall throws.
    p->out_.eof = true;
    p->err_.eof = true;
    return p;
  }
  // The child's ends are closed here; the parent's ends pass to the Process.
  ::close(std::exchange(pipes.fds[0], -1));
  ::close(std::exchange(pipes.fds[3], -1));
  ::close(std::exchange(pipes.fds[5], -1));
  // Setting the slots to -1 keeps Fds from closing the ends that the Process and its readers now
  // own.
  p->stdin_fd_ = std::exchange(pipes.fds[1], -1);
  const int out_fd = std::exchange(pipes.fds[2], -1);
  const int err_fd = std::exchange(pipes.fds[4], -1);
  // Both readers are owned by the Process and end at the streams' end of file.
  p->out_reader_ = std::thread([raw = p.get(), out_fd] { raw->read_loop(out_fd, Stream::Out); });
  p->err_reader_ = std::thread([raw = p.get(), err_fd] { raw->read_loop(err_fd, Stream::Err); });
  return p;
}

// Order matters here. Any unreaped program is killed and reaped, stdin is closed, and then ending_
// wakes a reader parked by stall. Without that wake-up, join would wait on a reader that never
// reads again.
Process::~Process() {
  if (!status_) {
    ::kill(target(), SIGKILL);
    // The blocking reap waits for the killed program and records its status.
    reap(true);
  }
  close_stdin();
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (out_reader_.joinable()) {
    out_reader_.join();
  }
  if (err_reader_.joinable()) {
    err_reader_.join();
  }
}

// Returns true once status_ is set. waitid with WNOWAIT first sees the exit without reaping, so
// the pid stays taken while its group is killed; waitpid then reaps the child and reads its
// status. Without block, WNOHANG returns at once, and si_pid stays 0 from the zeroed info while
// the child runs, which gives false.
bool Process::reap(bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  // Retries while a signal interrupts the wait.
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags)) < 0 && errno == EINTR) {
  }
  // Any other waitid failure records -1 as the status, so wait and stop end instead of polling
  // forever.
  if (rc < 0) {
    status_ = -1;
    return true;
  }
  if (info.si_pid != pid_) {
    return false;
  }
  if (own_group_) {
    // While the leader is not reaped its id cannot be reused, so this reaches
    // only what is left of its group.
    ::kill(-pid_, SIGKILL);
  }
  int st = 0;
  // Reaps the child that WNOWAIT left in place. It has already exited, so this returns promptly.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(st);
  return true;
}

// One reader thread runs this per stream until read returns 0 or fails. Before each read, a
// stalled stream sets parked, wakes stall, and waits for resume or destruction. Each chunk is
// appended to partial, complete lines move to lines without their '\n', and an unfinished tail
// waits for more data or end of file.
void Process::read_loop(int fd, Stream stream) {
  char buf[4096];
  while (true) {
    {
      std::unique_lock lock(mutex_);
      Pipe& p = pipe(stream);
      // parked tells stall that the reader is between reads and will take no more bytes from the
      // pipe.
      p.parked = p.stalled && !ending_;
      if (p.parked) {
        changed_.notify_all();
        changed_.wait(lock, [&] { return !p.stalled || ending_; });
        p.parked = false;
      }
    }
    // The read happens outside the lock, so waiters and stall can run meanwhile.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    std::lock_guard lock(mutex_);
    Pipe& p = pipe(stream);
    // Zero means end of file; an error other than EINTR ends the stream the same way.
    if (n <= 0) {
      // An unterminated last piece, such as the output of printf tail, becomes a line of its own.
      if (!p.partial.empty()) {
        p.lines.push_back(std::move(p.partial));
        p.partial.clear();
      }
      p.eof = true;
      changed_.notify_all();
      break;
    }
    p.partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // For example, partial "a\nb" yields line "a" and keeps "b", and "\n\n" yields two empty
    // lines.
    while ((nl = p.partial.find('\n')) != std::string::npos) {
      p.lines.push_back(p.partial.substr(0, nl));
      p.partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
}

// Scans the stream's lines from index from and returns the first line containing needle; an empty
// needle matches any line. It waits on each change until end of file or the deadline. next
// remembers where the scan stopped, so earlier lines are not scanned again.
std::optional<std::string> Process::wait_for_line(Stream stream,
                                                  std::string_view needle,
                                                  std::chrono::milliseconds timeout,
                                                  size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  size_t next = from;
  while (true) {
    const Pipe& p = pipe(stream);
    for (; next < p.lines.size(); ++next) {
      if (p.lines[next].find(needle) != std::string::npos) {
        return p.lines[next];
      }
    }
    // A spurious wake-up just rescans and waits again. A timeout of 0 still scans the lines
    // already there before giving up.
    if (p.eof || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      break;
    }
  }
  // Lines that came with the end of file or just before the time-out.
  const Pipe& p = pipe(stream);
  for (; next < p.lines.size(); ++next) {
    if (p.lines[next].find(needle) != std::string::npos) {
      return p.lines[next];
    }
  }
  return std::nullopt;
}

std::vector<std::string> Process::lines(Stream stream) const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy taken under the lock, so the reader can keep appending.
  return pipe(stream).lines;
}

// Each complete line gets its '\n' back and the unfinished tail is added as is. At end of file the
// tail has already moved into lines, so "printf tail" ends as "tail\n".
std::string Process::text(Stream stream) const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : pipe(stream).lines) {
    out += l;
    out += '\n';
  }
  out += pipe(stream).partial;
  return out;
}

bool Process::wait_for_eof(Stream stream, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // For a file-backed run both streams start at end of file, so this returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return pipe(stream).eof; });
}

// Makes the program's next write to the stream block. It opens the program's own write end through
// /proc, marks the reader stalled, and fills the pipe with newlines until no byte fits. Throws
// when the stream is not a pipe, or when the reader does not park within 10 seconds. After resume,
// the filler is read like program output and shows up as empty lines.
void Process::stall(Stream stream) {
  const std::string path =
      "/proc/" + std::to_string(pid_) + "/fd/" + (stream == Stream::Out ? "1" : "2");
  {
    std::lock_guard lock(mutex_);
    if (pipe(stream).eof) {
      throw std::runtime_error("stall " + path + ": no pipe to the program");
    }
    pipe(stream).stalled = true;
  }
  // A second descriptor of the program's own end of the pipe.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("stall " + path + ": " + std::strerror(errno));
  }
  const std::string filler(4096, '\n');
  auto fill = [&] {
    // O_NONBLOCK makes a write fail instead of waiting once the pipe is full. Halving the size
    // from 4096 down to 1 also fills the smaller space that is left after whole blocks stop
    // fitting.
    for (size_t size = filler.size(); size > 0; size /= 2) {
      while (::write(fd, filler.data(), size) > 0) {
      }
    }
  };
  // The reader may be inside a read, which takes some of the filler; once it
  // has stopped, the pipe is filled again, up to its last byte.
  fill();
  bool stopped;
  {
    std::unique_lock lock(mutex_);
    // Waits until the reader sits between reads, or the stream has ended.
    stopped = changed_.wait_for(
        lock, std::chrono::seconds(10), [&] { return pipe(stream).parked || pipe(stream).eof; });
  }
  // The second fill tops up whatever the reader took while it was still inside a read.
  fill();
  ::close(fd);
  if (!stopped) {
    throw std::runtime_error("stall " + path + ": the reader did not stop");
  }
}

// Clears stalled and wakes the parked reader, which then reads the filler and the program's
// waiting output.
void Process::resume(Stream stream) {
  {
    std::lock_guard lock(mutex_);
    pipe(stream).stalled = false;
  }
  changed_.notify_all();
}

// Keeps writing until all of text is taken or stdin is closed. It blocks while the pipe is full,
// and on a failed write it returns silently with the rest unwritten.
void Process::write_stdin(std::string_view text) {
  while (!text.empty() && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Calling this twice is harmless, because the descriptor is set to -1.
void Process::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void Process::signal(int sig) {
  // Once status_ is set the pid has been reaped and may be reused, so it is not signalled.
  if (!status_) {
    ::kill(target(), sig);
  }
}

// Polls reap without blocking every 5 ms until the status is known or the deadline passes; a
// timeout of 0 makes one check. Returns the status, or nullopt while the program is still running.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_ && !reap(false) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Sends SIGTERM and waits up to grace, then sends SIGKILL and does a blocking reap. A program that
// was already reaped gets no signal, and its recorded status comes back.
int Process::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (auto status = wait(grace)) {
    return *status;
  }
  signal(SIGKILL);
  reap(true);
  return *status_;
}

// Walks PATH in order and returns the first dir/name that access reports as executable; with PATH
// unset it searches /usr/bin:/bin. An empty entry stands for the current directory.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets a trailing ':' give one last empty entry: "/bin:" yields "/bin", then ".".
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto dir = dirs.substr(start, end - start);
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    start = end + 1;
  }
  return std::nullopt;
}

} // namespace quorvel::test
