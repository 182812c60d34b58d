#pragma once

#include "quorvel/app/file_storage.hpp"
#include "quorvel/app/storage.hpp"
#include "quorvel/common/error.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The window shell: one native window with Dear ImGui, a key-value storage kept
// in a file, periodic saves and an event-driven frame loop.
namespace quorvel::app {

struct WindowOptions {
  std::string title;
  int width = 800; // inner size in screen coordinates
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

// Asks the window thread for a frame at once. Thread-safe; does nothing once the
// window is gone.
class FrameWaker {
 public:
  struct State;
  explicit FrameWaker(std::shared_ptr<State> state)
      : state_(std::move(state)) {}
  void request_frame() const;

 private:
  std::shared_ptr<State> state_;
};

// What an app sees of the shell while it runs. Window thread only.
class Gui {
 public:
  virtual ~Gui() = default;
  // Run the next frame within the delay, even without input.
  virtual void request_frame_after(std::chrono::milliseconds delay) = 0;
  virtual FrameWaker waker() const = 0;
  // The app's state changed without input (a join ended, a player came): keep
  // drawing until the window has settled.
  virtual void request_settle() = 0;
  // What the player should know about the storage (its file kept aside or not
  // readable, a failing save), one line each; empty without storage.
  virtual const std::vector<StorageNotice>& storage_notices() const = 0;
};

// The operations the shell calls on its app, all on the window thread.
class App {
 public:
  virtual ~App() = default;
  // One frame: draw with ImGui.
  virtual void update(Gui& gui) = 0;
  // Store what the app keeps between runs.
  virtual void save(Storage& storage) { (void)storage; }
  // The window is closing (after the last save).
  virtual void on_exit() {}
  virtual std::chrono::milliseconds auto_save_interval() const { return std::chrono::seconds(30); }
  virtual std::array<float, 4> clear_colour() const {
    return {8 / 255.0f, 8 / 255.0f, 8 / 255.0f, 180 / 255.0f};
  }
  // Also keep the GUI's own memory (open sections and the like).
  virtual bool persist_gui_memory() const { return true; }
};

struct CreationContext {
  Storage* storage; // null when the shell offers no storage
  Gui& gui;
};

using AppCreator = std::function<std::unique_ptr<App>(CreationContext&)>;

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and so in every thread
// it starts from then on: run_shell takes them on a thread of its own and closes
// the window. Call before any thread starts (the logging's writer among them),
// or a thread that has them unblocked ends the process.
void block_shell_signals();

// Opens the window, creates the app and runs frames until the window closes (or
// the process is asked to end by SIGTERM, SIGINT or SIGHUP). The storage lives in
// the folder storage_folder(app_name, ...); without one it runs without storage.
// Call from the main thread, before any other thread is started.
Result<void>
run_shell(std::string_view app_name, const WindowOptions& options, const AppCreator& create_app);

// A collapsing section whose open state is part of the GUI memory that the
// shell stores. Closed when nothing is remembered.
bool remembered_collapsing_header(const char* label);

// A proportional UI font file of the system, if one is installed.
std::optional<std::string> find_ui_font();

} // namespace quorvel::app
