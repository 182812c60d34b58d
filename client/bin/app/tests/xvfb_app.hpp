#pragma once

// The real program on a private Xvfb display: a fixture that starts Xvfb (which
// picks a free display itself), starts and ends the program with its own data
// folder, and reads what it stored.
#include "quorvel/app/file_storage.hpp"
#include "quorvel/testing/process.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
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
    auto xvfb = test::find_program("Xvfb");
    if (!xvfb) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    char pattern[] = "/tmp/quorvel-app-smoke-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;

    // Xvfb picks a free display itself and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = test::Process::spawn(
        *xvfb,
        {"-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "800x800x24"},
        test::SpawnOptions{.keep_fd = fds[1]});
    ::close(fds[1]);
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
      xvfb_->stop(5s);
      xvfb_.reset();
    }
    if (!root_.empty()) {
      fs::remove_all(root_);
    }
  }

  fs::path storage_file() const { return root_ / "data" / "quorvel" / "data" / "storage.kv"; }

  // extra_env: more variables for the program; its output goes to log_file().
  // redirection: a shell redirection the program is started with ("<&-" starts
  // it with standard input closed); its pid is the program's.
  std::unique_ptr<test::Process> start_app(const std::vector<std::string>& extra_env = {},
                                           const std::string& redirection = {}) const {
    std::vector<std::string> env{"DISPLAY=" + display_,
                                 "XDG_DATA_HOME=" + (root_ / "data").string(),
                                 "HOME=" + root_.string(),
                                 "NO_COLOR=1",
                                 // Sanitizer builds: memory errors still fail the run,
                                 // but leak checking breaks down on the GL driver's threads.
                                 "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // A tone set for the test run itself reaches the program only when asked for.
    test::SpawnOptions options{
        .env = std::move(env), .unset = {"QUORVEL_TEST_TONE"}, .output_file = log_file()};
    if (!redirection.empty()) {
      return test::Process::spawn(
          "/bin/sh", {"-c", "exec \"$0\" " + redirection, kAppBin}, std::move(options));
    }
    return test::Process::spawn(kAppBin, {}, std::move(options));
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
  std::unique_ptr<test::Process> xvfb_;
};

} // namespace quorvel::app::testing
