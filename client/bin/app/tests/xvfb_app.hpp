#pragma once

// The real program on a private Xvfb display: a fixture that starts Xvfb (which
// picks a free display itself), starts and ends the program with its own data
// folder, and reads what it stored.
#include "quorvel/app/file_storage.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef QUORVEL_APP_BIN
constexpr const char* kAppBin = QUORVEL_APP_BIN;
#else
constexpr const char* kAppBin = nullptr;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A child process, killed by its pid and reaped if it is still running when
// this goes out of scope.
class Child {
 public:
  // env entries replace the variables of the same name; keep_fd stays open in
  // the child (for Xvfb's -displayfd); output, when given, is the file that
  // takes its standard output and error.
  Child(const std::string& program,
        const std::vector<std::string>& args,
        const std::vector<std::string>& env,
        int keep_fd = -1,
        const std::string& output = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::unsetenv("QUORVEL_TEST_TONE");
      for (const auto& e : env) {
        auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      int devnull = ::open("/dev/null", O_RDWR);
      int out =
          output.empty() ? devnull : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      for (int fd = 3; fd < 256; ++fd) {
        if (fd != keep_fd) {
          ::close(fd);
        }
      }
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit status (128 + signal when killed), or none while it still runs
  // after the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class XvfbApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kThreadSanitizer) {
      // GLFW and the GL driver are not instrumented: ThreadSanitizer reports
      // GLFW's own thread-safe wake-up (glfwPostEmptyEvent) as a race.
      GTEST_SKIP() << "not run under ThreadSanitizer";
    }
    if (kAppBin == nullptr) {
      GTEST_SKIP() << "the quorvel program is not built (no ImGui, GLFW or OpenGL)";
    }
    auto xvfb = find_program("Xvfb");
    if (!xvfb) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    char pattern[] = "/tmp/quorvel-app-smoke-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;

    // Xvfb picks a free display itself and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_.emplace(
        *xvfb,
        std::vector<std::string>{
            "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "800x800x24"},
        std::vector<std::string>{},
        fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(xvfb_->started());
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&pfd, 1, 100) > 0) {
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        number.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not report its display";
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  void TearDown() override {
    if (xvfb_) {
      xvfb_->signal(SIGTERM);
      if (!xvfb_->wait(5s)) {
        xvfb_->signal(SIGKILL);
      }
      xvfb_.reset();
    }
    if (!root_.empty()) {
      fs::remove_all(root_);
    }
  }

  fs::path storage_file() const { return root_ / "data" / "quorvel" / "data" / "storage.kv"; }

  // extra_env: more variables for the program; its output goes to log_file()
  std::unique_ptr<Child> start_app(const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> env{"DISPLAY=" + display_,
                                 "XDG_DATA_HOME=" + (root_ / "data").string(),
                                 "HOME=" + root_.string(),
                                 "NO_COLOR=1",
                                 // Sanitizer builds: memory errors still fail the run,
                                 // but leak checking breaks down on the GL driver's threads.
                                 "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<Child>(kAppBin, std::vector<std::string>{}, env, -1, log_file());
  }

  fs::path log_file() const { return root_ / "app.log"; }

  std::string log_text() const {
    std::ifstream in(log_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Stores the values the program finds at its start.
  void store(const std::map<std::string, std::string, std::less<>>& values) const {
    fs::create_directories(storage_file().parent_path());
    std::ofstream(storage_file(), std::ios::binary) << storage_file_text(values);
  }

  std::optional<std::string> stored(std::string_view key) const {
    std::ifstream in(storage_file(), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    auto values = parse_storage_file(text);
    if (!values || !values->contains(key)) {
      return std::nullopt;
    }
    return values->find(key)->second;
  }

  fs::path root_;
  std::string display_;
  std::optional<Child> xvfb_;
};

} // namespace quorvel::app::testing
