// Starts the real program on a private Xvfb display, lets it run, closes it with
// SIGTERM and checks its exit status and the storage file it leaves behind.
#include "quorvel/app/settings.hpp"
#include "xvfb_app.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using testing::XvfbApp;
namespace fs = std::filesystem;

using AppSmoke = XvfbApp;

TEST_F(AppSmoke, SavesTheDefaultsPeriodicallyAndEndsCleanlyOnSigterm) {
  auto app = start_app();
  // The auto-save runs every 5 s: the file appears while the window is open.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(storage_file()) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(app->wait(100ms)) << "the program ended on its own";
  }
  ASSERT_TRUE(fs::exists(storage_file()));
  EXPECT_EQ(stored("app"), settings_to_text(Settings{}));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
  EXPECT_EQ(stored("app"), settings_to_text(Settings{}));
}

TEST_F(AppSmoke, KeepsStoredSettingsAndTheShellsOwnKeys) {
  Settings settings;
  settings.server = "jam.example.org";
  settings.name = "Ana \"A\"";
  settings.jitter = 5;
  settings.levels["drums"] = Level{0.5f, -0.25f, true};
  fs::create_directories(storage_file().parent_path());
  std::ofstream(storage_file(), std::ios::binary) << storage_file_text({
      {"app",
       "Settings( /* as typed by hand */ server:\"jam.example.org\", name:\"Ana \\\"A\\\"\",\n"
       "  jitter:5, levels:{\"drums\":(gain:0.5,pan:-0.25,muted:true)}, )"},
      {"window", "600 500"},
  });

  auto app = start_app();
  EXPECT_FALSE(app->wait(2s)) << "the program ended on its own";
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
  EXPECT_EQ(stored("app"), settings_to_text(settings));
  EXPECT_EQ(stored("window"), "600 500");
}

TEST_F(AppSmoke, AStorageFileItCannotReadIsNeverLost) {
  // Not a storage file as a whole (a stray escape): kept aside before the
  // first save, which then writes the defaults.
  const std::string unreadable =
      "app\t(server:\"jam.example.org\",name:\"Ana\")\nwindow\t6\\00 500\n";
  fs::create_directories(storage_file().parent_path());
  std::ofstream(storage_file(), std::ios::binary) << unreadable;
  {
    auto app = start_app();
    EXPECT_FALSE(app->wait(2s)) << "the program ended on its own";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(15s), 0);
  }
  auto aside = storage_file();
  aside += ".unreadable";
  std::ifstream in(aside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), unreadable);
  EXPECT_EQ(stored("app"), settings_to_text(Settings{}));
  EXPECT_NE(log_text().find("storage file not readable, kept aside"), std::string::npos)
      << log_text();

  // A folder where the file should be cannot be read: the program runs and
  // saves nothing, not even at exit.
  fs::remove_all(storage_file().parent_path());
  fs::create_directories(storage_file() / "inside");
  {
    auto app = start_app();
    EXPECT_FALSE(app->wait(2s)) << "the program ended on its own";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(15s), 0);
  }
  EXPECT_TRUE(fs::is_directory(storage_file() / "inside"));
  EXPECT_EQ(
      std::distance(fs::directory_iterator(storage_file().parent_path()), fs::directory_iterator()),
      1)
      << "something was written beside it";
  EXPECT_NE(log_text().find("could not read the storage file, nothing will be saved"),
            std::string::npos)
      << log_text();
}

} // namespace
} // namespace quorvel::app
