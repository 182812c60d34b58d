#include "support/process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::e2e {

std::unique_ptr<Process> Process::spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The test's environment with the given entries replacing same-named ones.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : env) {
      replaced = replaced || extra.substr(0, extra.find('=')) == name;
    }
    if (!replaced) {
      environment.push_back(std::move(entry));
    }
  }
  environment.insert(environment.end(), env.begin(), env.end());

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // Signals blocked in the test (some tests block SIGINT) are not inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("posix_spawn ") + program + ": " + std::strerror(rc));
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  int out_fd = out[0];
  int err_fd = err[0];
  p->out_reader_ = std::thread([raw = p.get(), out_fd] { raw->read_loop(out_fd, Stream::Out); });
  p->err_reader_ = std::thread([raw = p.get(), err_fd] { raw->read_loop(err_fd, Stream::Err); });
  return p;
}

Process::~Process() {
  if (!wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }
  close_stdin();
  if (out_reader_.joinable()) {
    out_reader_.join();
  }
  if (err_reader_.joinable()) {
    err_reader_.join();
  }
}

void Process::read_loop(int fd, Stream stream) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    std::lock_guard lock(mutex_);
    Pipe& p = pipe(stream);
    if (n <= 0) {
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
    while ((nl = p.partial.find('\n')) != std::string::npos) {
      p.lines.push_back(p.partial.substr(0, nl));
      p.partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
}

std::optional<std::string> Process::wait_for_line(Stream stream,
                                                  std::string_view needle,
                                                  std::chrono::milliseconds timeout,
                                                  size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  size_t next = from;
  while (true) {
    const Pipe& p = pipe(stream);
    for (; next < p.lines.size(); ++next) {
      if (p.lines[next].find(needle) != std::string::npos) {
        return p.lines[next];
      }
    }
    if (p.eof) {
      return std::nullopt;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      const Pipe& q = pipe(stream);
      for (; next < q.lines.size(); ++next) {
        if (q.lines[next].find(needle) != std::string::npos) {
          return q.lines[next];
        }
      }
      return std::nullopt;
    }
  }
}

std::vector<std::string> Process::lines(Stream stream) const {
  std::lock_guard lock(mutex_);
  return pipe(stream).lines;
}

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
  return changed_.wait_for(lock, timeout, [&] { return pipe(stream).eof; });
}

void Process::write_stdin(std::string_view text) {
  while (!text.empty() && stdin_fd_ >= 0) {
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Process::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void Process::signal(int sig) {
  if (!status_) {
    ::kill(pid_, sig);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::optional<uint16_t> listening_port(std::string_view line) {
  auto at = line.find("udp://");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  auto space = line.find(' ', at);
  auto addr =
      line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  unsigned port = 0;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(port)) : std::nullopt;
}

} // namespace quorvel::e2e
