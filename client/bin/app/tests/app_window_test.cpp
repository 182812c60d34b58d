// Clicks in the real program's window on a private Xvfb display, and checks that
// each click's result is drawn in full without any further input: the picture
// the window settles on by itself equals the one it shows after a redraw.
#include "quorvel/app/settings.hpp"
#include "quorvel/testing/eventually.hpp"
#include "x_display.hpp"
#include "xvfb_app.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using testing::XDisplay;
namespace fs = std::filesystem;

class AppWindow : public testing::XvfbApp {
 protected:
  void SetUp() override {
    XvfbApp::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    x_ = XDisplay::open(display_);
    ASSERT_NE(x_, nullptr) << "cannot open " << display_;
  }

  void TearDown() override {
    x_.reset();
    XvfbApp::TearDown();
  }

  // The picture once it has stayed the same for a while, after it first differs
  // from `before` (when given): the window has had time to react and to settle.
  std::optional<std::vector<uint8_t>>
  settled_picture(const std::optional<std::vector<uint8_t>>& before) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto last = x_->picture();
    int same = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      auto now = x_->picture();
      if (!now) {
        return std::nullopt;
      }
      if (before && *now == *before) {
        same = 0;
      } else if (now == last) {
        // 600 ms unchanged: far longer than a few frames take on a loaded machine.
        if (++same == 6) {
          return now;
        }
      } else {
        same = 0;
      }
      last = std::move(now);
    }
    return std::nullopt;
  }

  // Forcing frames must not change what the window settled on by itself.
  void expect_redraw_changes_nothing(const std::vector<uint8_t>& settled) {
    x_->expose();
    std::this_thread::sleep_for(300ms);
    auto redrawn = settled_picture(std::nullopt);
    ASSERT_TRUE(redrawn);
    EXPECT_TRUE(settled == *redrawn) << "the window showed more after a redraw";
  }

  std::unique_ptr<XDisplay> x_;
};

// A UDP port on loopback that takes datagrams and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(AppWindow, EveryClickIsDrawnInFullWithoutFurtherInput) {
  // The window at its default place, 620 x 640; the form's rows at their places
  // for the built-in zoom and DejaVu Sans. Join with no server shows an error,
  // and with More settings open the form then needs a scroll bar.
  store({{"app", "(server:\"\",link:false)"}, {"window", "620 640"}});
  auto app = start_app();
  ASSERT_TRUE(x_->find_window("quorvel", 10000)) << "no window appeared";
  auto picture = settled_picture(std::nullopt);
  ASSERT_TRUE(picture);

  struct Step {
    const char* what;
    int x;
    int y;
  };
  const Step steps[] = {
      {"open More settings", 60, 399},
      {"open the Buffer size combo", 200, 427},
      {"pick 64 samples", 160, 488},
      {"Join without a server", 84, 598},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    x_->click(step.x, step.y);
    auto clicked = settled_picture(picture);
    ASSERT_TRUE(clicked) << "the click changed nothing, or the window never settled";
    expect_redraw_changes_nothing(*clicked);
    picture = x_->picture();
  }

  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(15s), 0);
  auto text = stored("app");
  ASSERT_TRUE(text);
  auto settings = settings_from_text(*text);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->buffer, 64u) << "the clicks did not land on the form's rows";
}

TEST_F(AppWindow, AFailedJoinIsDrawnInFullWithoutInput) {
  // The join's error comes from the join worker, not from input: the window
  // must still lay it out in full (here: with the scroll bar it now needs).
  SilentPort server;
  ASSERT_NE(server.port(), 0);
  store(
      {{"app",
        "(server:\"127.0.0.1:" + std::to_string(server.port()) + "\",link:false,listen_only:true)"},
       {"window", "620 640"}});
  auto app = start_app({"QUORVEL_TEST_TONE=440"});
  ASSERT_TRUE(x_->find_window("quorvel", 10000)) << "no window appeared";
  auto picture = settled_picture(std::nullopt);
  ASSERT_TRUE(picture);
  x_->click(60, 399); // More settings
  picture = settled_picture(picture);
  ASSERT_TRUE(picture);

  x_->click(84, 598); // Join
  // Connecting shows a turning spinner, then after about 5 s the error.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log_text().find("could not join") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(app->wait(100ms)) << "the program ended on its own";
  }
  ASSERT_NE(log_text().find("could not join error=no answer"), std::string::npos) << log_text();
  auto failed = settled_picture(std::nullopt);
  ASSERT_TRUE(failed);
  expect_redraw_changes_nothing(*failed);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
}

TEST_F(AppWindow, ASessionLostWithItsServerIsDrawnInFullWithoutInput) {
#ifndef QUORVEL_SERVER_BIN
  GTEST_SKIP() << "quorvel-server is not built";
#else
  // The end of the session is seen on a timed frame, not through input.
  auto server = test::Process::spawn(
      QUORVEL_SERVER_BIN, {"--bind", "127.0.0.1:0"}, {"NO_COLOR=1", "ASAN_OPTIONS=detect_leaks=0"});
  std::string address;
  if (auto line = server->wait_for_line(test::Stream::Out, "udp://", 10s)) {
    auto at = line->find("udp://");
    auto end = line->find(' ', at);
    if (end != std::string::npos) {
      address = line->substr(at + 6, end - at - 6);
    }
  }
  ASSERT_FALSE(address.empty()) << "the server did not say where it listens";

  store({{"app", "(server:\"" + address + "\",link:false)"}, {"window", "620 640"}});
  auto app = start_app({"QUORVEL_TEST_TONE=440"});
  ASSERT_TRUE(x_->find_window("quorvel", 10000)) << "no window appeared";
  auto picture = settled_picture(std::nullopt);
  ASSERT_TRUE(picture);
  x_->click(60, 399); // More settings: the join screen will need a scroll bar
  picture = settled_picture(picture);
  ASSERT_TRUE(picture);
  x_->click(84, 598); // Join
  auto wait_for_log = [&](std::string_view what) {
    return test::eventually([&] { return log_text().find(what) != std::string::npos; }, 20s, 50ms);
  };
  ASSERT_TRUE(wait_for_log("joined as")) << log_text();

  server->signal(SIGKILL);
  ASSERT_TRUE(wait_for_log("the server stopped answering")) << log_text();
  auto lost = settled_picture(std::nullopt);
  ASSERT_TRUE(lost);
  expect_redraw_changes_nothing(*lost);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
#endif
}

} // namespace
} // namespace quorvel::app
