// Clicks in the real program's window on a private Xvfb display, and checks that
// each click's result is drawn in full without any further input: the picture
// the window settles on by itself equals the one it shows after a redraw.
#include "quorvel/app/settings.hpp"
#include "quorvel/proto/packet.hpp"
#include "quorvel/testing/eventually.hpp"
#include "x_display.hpp"
#include "xvfb_app.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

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

  // True while the window shows one colour only: mapped, but nothing drawn yet.
  static bool blank(const std::vector<uint8_t>& picture) {
    for (size_t i = 4; i + 3 < picture.size(); i += 4) {
      if (std::memcmp(&picture[i], &picture[0], 3) != 0) {
        return false;
      }
    }
    return true;
  }

  // The picture once it has stayed the same for a while, after it first differs
  // from `before` (when given) and shows something: the window has had time to
  // react and to settle. A program slow to draw its first frame on a loaded
  // machine shows an empty window for a while, which is not settled.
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
      if ((before && *now == *before) || blank(*now)) {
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

  // Waits for the window to show its join form, opens More settings (the join
  // screen then needs a scroll bar, and Join sits where these tests click it)
  // and clicks Join. Call with ASSERT_NO_FATAL_FAILURE.
  void open_more_settings_and_join() {
    ASSERT_TRUE(x_->find_window("quorvel", 10000)) << "no window appeared";
    auto picture = settled_picture(std::nullopt);
    ASSERT_TRUE(picture);
    x_->click(60, 399); // More settings
    ASSERT_TRUE(settled_picture(picture));
    x_->click(84, 598); // Join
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

// A player without the program: a socket on loopback that joins the server
// under a name and pings it until destroyed, so that the server keeps it.
class ScriptedPeer {
 public:
  // server: "127.0.0.1:{port}"
  ScriptedPeer(const std::string& server, std::string name)
      : name_(std::move(name)) {
    auto colon = server.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos ||
        ::inet_pton(AF_INET, server.substr(0, colon).c_str(), &to.sin_addr) != 1) {
      return;
    }
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(server.substr(colon + 1))));
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return;
    }
    // Owned by the peer; ends with it.
    thread_ = std::thread([this] { run(); });
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool welcomed() const { return welcomed_; }

 private:
  void run() {
    uint64_t sent = 0;
    while (running_) {
      // The join again until it is answered, then pings: the server drops a
      // player it has not heard from for 5 s.
      proto::Packet packet =
          welcomed_ ? proto::Packet(proto::Ping{++sent})
                    : proto::Packet(proto::Join{proto::CodecKind::Opus, 120, 1, name_});
      auto datagram = packet.encode();
      ::send(fd_, datagram.data(), datagram.size(), 0);
      // Reads what comes for 200 ms: the mixes never stop coming.
      const auto next_send = std::chrono::steady_clock::now() + 200ms;
      pollfd pfd{fd_, POLLIN, 0};
      while (running_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            next_send - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
          break;
        }
        uint8_t buf[proto::RECEIVE_BUFFER_BYTES];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        auto got = proto::Packet::decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        if (got && got->is<proto::Welcome>()) {
          welcomed_ = true;
        }
      }
    }
  }

  std::string name_;
  int fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<bool> welcomed_{false};
  std::thread thread_;
};

// A quorvel-server on a free loopback port, and the address it listens on
// (empty when it did not say).
struct RunningServer {
  std::unique_ptr<test::Process> process;
  std::string address;
};

RunningServer start_server() {
  RunningServer server;
#ifdef QUORVEL_SERVER_BIN
  server.process = test::Process::spawn(
      QUORVEL_SERVER_BIN, {"--bind", "127.0.0.1:0"}, {"NO_COLOR=1", "ASAN_OPTIONS=detect_leaks=0"});
  if (auto line = server.process->wait_for_line(test::Stream::Out, "udp://", 10s)) {
    auto at = line->find("udp://");
    auto end = line->find(' ', at);
    if (end != std::string::npos) {
      server.address = line->substr(at + 6, end - at - 6);
    }
  }
#endif
  return server;
}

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
  ASSERT_NO_FATAL_FAILURE(open_more_settings_and_join());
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
  auto [server, address] = start_server();
  ASSERT_FALSE(address.empty()) << "the server did not say where it listens";

  store({{"app", "(server:\"" + address + "\",link:false)"}, {"window", "620 640"}});
  auto app = start_app({"QUORVEL_TEST_TONE=440"});
  ASSERT_NO_FATAL_FAILURE(open_more_settings_and_join());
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

// Started with one standard stream closed (as some service managers and
// scripts do), the program opens /dev/null in its place before anything else:
// neither the window system's connection nor the session socket becomes that
// descriptor, so no log line reaches a socket.
struct ClosedStream {
  const char* redirection;
  int fd;
};

void PrintTo(const ClosedStream& stream, std::ostream* os) {
  *os << stream.redirection;
}

class ClosedStandardStream : public AppWindow,
                             public ::testing::WithParamInterface<ClosedStream> {};

TEST_P(ClosedStandardStream, TheProgramJoinsWithDevNullInItsPlace) {
#ifndef QUORVEL_SERVER_BIN
  GTEST_SKIP() << "quorvel-server is not built";
#else
  auto [server, address] = start_server();
  ASSERT_FALSE(address.empty()) << "the server did not say where it listens";
  store(
      {{"app", "(server:\"" + address + "\",link:false,listen_only:true)"}, {"window", "620 640"}});
  auto app = start_app({"QUORVEL_TEST_TONE=440"}, GetParam().redirection);
  ASSERT_NO_FATAL_FAILURE(open_more_settings_and_join());
  ASSERT_TRUE(server->wait_for_line(test::Stream::Out, " joined ", 20s))
      << server->text(test::Stream::Out);

  // Joined: the window system's socket and the session socket are open.
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    std::error_code ec;
    auto target =
        fs::read_symlink("/proc/" + std::to_string(app->pid()) + "/fd/" + std::to_string(fd), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(target.string().starts_with("socket:")) << target;
    if (fd == GetParam().fd) {
      EXPECT_EQ(target, "/dev/null");
    }
  }

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
#endif
}

std::string stream_name(const ::testing::TestParamInfo<ClosedStream>& info) {
  return std::array{"Stdin", "Stdout", "Stderr"}[static_cast<size_t>(info.param.fd)];
}

INSTANTIATE_TEST_SUITE_P(EachStream,
                         ClosedStandardStream,
                         ::testing::Values(ClosedStream{"<&-", 0},
                                           ClosedStream{">&-", 1},
                                           ClosedStream{"2>&-", 2}),
                         stream_name);

// The players mixer as read from a picture of the 620 x 640 window: the rows
// the table shades (every second one), and the text lines of the row between
// the last two shaded ones.
struct MixerRows {
  struct Run {
    int top = 0;
    int height = 0;
  };
  Run shaded_above; // own row
  Run shaded_below; // the row after the one between
  int between_height = 0;
  int between_text_lines = 0;
};

std::optional<MixerRows> read_mixer(const std::vector<uint8_t>& picture) {
  constexpr int kHeight = 640;
  const size_t stride = picture.size() / kHeight;
  const int width = static_cast<int>(stride / 4);
  auto pixel = [&](int x, int y) { return &picture[static_cast<size_t>(y) * stride + x * 4]; };
  // Near the right end, where the rows hold nothing but their shading; the
  // Leave button and the heading's rule cross it too.
  const int column = width - 12;
  const uint8_t* empty = pixel(column, kHeight - 12);
  std::vector<MixerRows::Run> runs;
  for (int y = 0; y < kHeight; ++y) {
    bool shaded = std::memcmp(pixel(column, y), empty, 3) != 0;
    if (shaded && (runs.empty() || runs.back().top + runs.back().height != y)) {
      runs.push_back({y, 0});
    }
    if (shaded) {
      ++runs.back().height;
    }
  }
  std::erase_if(runs, [](const MixerRows::Run& r) { return r.height < 5; });
  if (runs.size() < 3) {
    return std::nullopt;
  }
  MixerRows rows;
  rows.shaded_above = runs[runs.size() - 2];
  rows.shaded_below = runs.back();
  int between = rows.shaded_above.top + rows.shaded_above.height;
  rows.between_height = rows.shaded_below.top - between;
  // Text is light grey; the sliders and buttons are blue.
  bool in_text = false;
  for (int y = between; y < rows.shaded_below.top; ++y) {
    bool text = false;
    for (int x = 0; x < width && !text; ++x) {
      const uint8_t* p = pixel(x, y);
      auto [lo, hi] = std::minmax({p[0], p[1], p[2]});
      text = lo > 100 && hi - lo < 24;
    }
    rows.between_text_lines += text && !in_text ? 1 : 0;
    in_text = text;
  }
  return rows;
}

TEST_F(AppWindow, APlayersNameWithANewlineKeepsItsRowOnOneLine) {
#ifndef QUORVEL_SERVER_BIN
  GTEST_SKIP() << "quorvel-server is not built";
#else
  auto [server, address] = start_server();
  ASSERT_FALSE(address.empty()) << "the server did not say where it listens";
  store({{"app", "(server:\"" + address + "\",name:\"me\",link:false,listen_only:true)"},
         {"window", "620 640"}});
  auto app = start_app({"QUORVEL_TEST_TONE=440"});
  ASSERT_NO_FATAL_FAILURE(open_more_settings_and_join());
  ASSERT_TRUE(test::eventually(
      [&] { return log_text().find("joined as") != std::string::npos; }, 20s, 50ms))
      << log_text();

  // Rows: me (shaded), the name with a newline, a plain name (shaded).
  ScriptedPeer two(address, "two\nlines");
  ASSERT_TRUE(test::eventually([&] { return two.welcomed(); }, 5s, 50ms))
      << "the server did not welcome a scripted player";
  ScriptedPeer three(address, "three");
  ASSERT_TRUE(test::eventually([&] { return three.welcomed(); }, 5s, 50ms))
      << "the server did not welcome a scripted player";
  std::optional<MixerRows> rows;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto now = x_->picture();
        rows = now ? read_mixer(*now) : std::nullopt;
        return rows.has_value();
      },
      10s,
      100ms))
      << "the mixer never showed three rows";

  EXPECT_EQ(rows->between_text_lines, 1) << "the name is drawn on more than one line";
  EXPECT_EQ(rows->between_height, rows->shaded_below.height)
      << "the row of the name with a newline is not as tall as the plain one below it";

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
#endif
}

} // namespace
} // namespace quorvel::app
