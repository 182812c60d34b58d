// Clicks in the real program's window on a private Xvfb display, and checks that
// each click's result is drawn in full without any further input: the picture
// the window settles on by itself equals the one it shows after a redraw.
#include "quorvel/app/settings.hpp"
#include "x_display.hpp"
#include "xvfb_app.hpp"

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

  std::unique_ptr<XDisplay> x_;
};

TEST_F(AppWindow, EveryClickIsDrawnInFullWithoutFurtherInput) {
  // The window at its default place, 620 x 640; the form's rows at their places
  // for the built-in zoom and DejaVu Sans. Join with no server shows an error,
  // and with More settings open the form then needs a scroll bar.
  store({{"app", "(server:\"\",link:false)"}, {"window", "620 640"}});
  auto app = start_app();
  ASSERT_TRUE(app->started());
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
    x_->expose();
    // Forcing frames must not change what the click left on screen.
    std::this_thread::sleep_for(300ms);
    auto redrawn = settled_picture(std::nullopt);
    ASSERT_TRUE(redrawn);
    EXPECT_TRUE(*clicked == *redrawn) << "the window showed more after a redraw";
    picture = std::move(redrawn);
  }

  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(15s), 0);
  auto text = stored("app");
  ASSERT_TRUE(text);
  auto settings = settings_from_text(*text);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->buffer, 64u) << "the clicks did not land on the form's rows";
}

} // namespace
} // namespace quorvel::app
