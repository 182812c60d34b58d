/*
 * Hosts an App in a GLFW window drawn by ImGui over OpenGL and draws only when something asks for
 * a frame. run starts the signal watcher, the window system, storage and the window in that order;
 * run_app then sets up ImGui, creates the app and loops in run_frames. Each pass sleeps until
 * events, a timed frame or the next auto-save, saves when due, and draws when input, a waker, a
 * timed request or the frame settler calls for it. FrameWaker lets other threads wake the loop
 * until the window is gone. On exit the app is saved once more and told to exit, then its ImGui
 * and GLFW parts are shut down in reverse order.
 */
#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl3.h"
#include "quorvel/app/file_storage.hpp"
#include "quorvel/app/frame_settler.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/thread_name.hpp"
#include "shell.hpp"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <imgui.h>
#include <imgui_internal.h>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <thread>
#include <utility>

namespace quorvel::app {

// Shared through shared_ptr by the Shell and every FrameWaker copy; the mutex orders request_frame
// against window_gone, and woken tells run_frames a wake-up came.
struct FrameWaker::State {
  std::mutex mutex;
  bool window_alive = true;
  std::atomic<bool> woken{false};
};

// Under the mutex, so once window_gone has returned no waker posts an event; woken is stored
// before posting so the pass the post wakes already sees it.
void FrameWaker::request_frame() const {
  std::lock_guard lock(state_->mutex);
  if (state_->window_alive) {
    state_->woken.store(true);
    glfwPostEmptyEvent();
  }
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kGuiMemoryKey = "imgui";
constexpr std::string_view kWindowKey = "window";

// Open states of the remembered collapsing sections, kept in ImGui's settings
// text under "[Quorvel][Sections]" as "0x<id>=<0|1>" lines.
std::map<ImGuiID, bool> remembered_sections;

// ImGui calls this for each "[Quorvel][name]" header it reads; any name but "Sections" gives null,
// and ImGui then skips that entry's lines.
void* sections_open(ImGuiContext*, ImGuiSettingsHandler*, const char* name) {
  return std::string_view(name) == "Sections" ? &remembered_sections : nullptr;
}

// A line that does not fill both fields is ignored, and any nonzero number counts as open:
// "0x0000ABCD=1" marks id 0xABCD open.
void sections_read_line(ImGuiContext*, ImGuiSettingsHandler*, void*, const char* line) {
  unsigned id = 0;
  int open = 0;
  if (std::sscanf(line, "0x%x=%d", &id, &open) == 2) {
    remembered_sections[id] = open != 0;
  }
}

// Writes nothing when no section is known; otherwise the header, one line per id in map order with
// the id zero-padded to eight hex digits, and a blank line.
void sections_write_all(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out) {
  if (remembered_sections.empty()) {
    return;
  }
  out->appendf("[%s][Sections]\n", handler->TypeName);
  for (auto [id, open] : remembered_sections) {
    out->appendf("0x%08X=%d\n", id, open ? 1 : 0);
  }
  out->append("\n");
}

// Must run after ImGui::CreateContext and before LoadIniSettingsFromMemory in run_app, or the
// stored sections would not be read back.
void register_sections_handler() {
  ImGuiSettingsHandler handler;
  handler.TypeName = "Quorvel";
  handler.TypeHash = ImHashStr("Quorvel");
  handler.ReadOpenFn = sections_open;
  handler.ReadLineFn = sections_read_line;
  handler.WriteAllFn = sections_write_all;
  ImGui::GetCurrentContext()->SettingsHandlers.push_back(handler);
}

// Kept so run can put the description into its error when glfwInit or glfwCreateWindow fails.
std::string last_glfw_error;

void on_glfw_error(int code, const char* description) {
  last_glfw_error = description != nullptr ? description : "unknown error";
  log::warn(log::Target::App,
            "window system error",
            log::field("code", code),
            log::field("error", last_glfw_error));
}

sigset_t shell_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Ends the window loop on SIGTERM, SIGINT and SIGHUP: the signals are blocked
// in every thread and taken here with sigwait, so the close runs the normal exit
// path (last save, leaving the session) on the window thread.
class SignalWatcher {
 public:
  // The signals are blocked on the calling thread before the thread starts, so the watcher thread
  // inherits the mask and sigwait can take them.
  SignalWatcher(FrameWaker waker, std::atomic<bool>& close_requested)
      : set_(shell_signals()) {
    block_shell_signals();
    // Owned by this watcher; ended and joined by its destructor.
    thread_ = std::thread([this, waker, &close_requested] {
      set_current_thread_name("quorvel-signals");
      while (true) {
        int sig = 0;
        // Each signal but the last sets close_requested and wakes the loop, which closes the
        // window on its next pass.
        if (sigwait(&set_, &sig) != 0 || stopping_.load()) {
          return;
        }
        close_requested.store(true);
        waker.request_frame();
      }
    });
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // stopping_ is set before the SIGTERM is sent, so the sigwait it ends sees it and the thread
  // returns for join.
  ~SignalWatcher() {
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The window system's parts, each ended in the reverse order of its start.
struct GlfwSession {
  // Held as locals in run and run_app in the order their parts start, so destruction ends the
  // backends, then ImGui, then GLFW.
  ~GlfwSession() { glfwTerminate(); }
};
struct ImGuiSession {
  ~ImGuiSession() { ImGui::DestroyContext(); }
};
struct GlfwBackend {
  ~GlfwBackend() { ImGui_ImplGlfw_Shutdown(); }
};
struct GlBackend {
  ~GlBackend() { ImGui_ImplOpenGL3_Shutdown(); }
};

class Shell final : public Gui {
 public:
  Shell()
      : waker_state_(std::make_shared<FrameWaker::State>()) {}

  // Only the earliest request is kept: asking for 100 ms and then 50 ms leaves the 50 ms time.
  // frame clears it, so an app that wants timed frames asks again on each one.
  void request_frame_after(std::chrono::milliseconds delay) override {
    auto at = Clock::now() + delay;
    if (!repaint_at_ || at < *repaint_at_) {
      repaint_at_ = at;
    }
  }
  FrameWaker waker() const override { return FrameWaker(waker_state_); }
  void request_settle() override { settler_.unsettle(); }
  const std::vector<StorageNotice>& storage_notices() const override {
    // no_storage_ holds the notice from open_storage when no folder could be found.
    return storage_ ? storage_->notices() : no_storage_;
  }

  Result<void>
  run(std::string_view app_name, const WindowOptions& options, const AppCreator& create_app);

 private:
  // Destroys the window; from then on wakers do nothing.
  struct WindowOwner {
    GLFWwindow* window;
    Shell* shell;
    // The waker is shut off before the window is destroyed, so a waker on another thread never
    // posts for a destroyed window.
    ~WindowOwner() {
      shell->window_gone();
      glfwDestroyWindow(window);
    }
  };

  void open_storage(std::string_view app_name);
  // The stored size when it fits the options, else the options' size.
  std::pair<int, int> window_size(const WindowOptions& options) const;
  void watch_input(GLFWwindow* window);
  // Sets up ImGui, creates the app, runs it until the window closes.
  Result<void> run_app(GLFWwindow* window,
                       const AppCreator& create_app,
                       const std::atomic<bool>& close_requested);
  void run_frames(App& app, GLFWwindow* window, const std::atomic<bool>& close_requested);
  void wait_for_events(Clock::time_point next_save);
  void save_all(App& app, GLFWwindow* window);
  void frame(App& app, GLFWwindow* window);
  void window_gone() {
    std::lock_guard lock(waker_state_->mutex);
    waker_state_->window_alive = false;
  }

  std::shared_ptr<FrameWaker::State> waker_state_;
  std::optional<FileStorage> storage_;
  // Shown instead of the storage's lines when there is no folder for one.
  std::vector<StorageNotice> no_storage_;
  std::optional<Clock::time_point> repaint_at_;
  // Starts true so the first pass of run_frames unsettles the settler and draws.
  bool input_seen_ = true;
  FrameSettler settler_;
};

// What a frame drew: its vertices, indices and draw commands (clip rectangles
// included), hashed 64 bits at a time.
uint64_t fingerprint(const ImDrawData* data) {
  // mix folds a 64-bit value into h with a shift-mix and a multiply; mix_bytes copies eight bytes
  // at a time with memcpy, so no alignment is needed. The last 1 to 7 bytes are zero-padded and
  // mixed together with the length: 12 bytes give one full word and one tail of 4 bytes xor 12.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0x100000001b3ull;
  };
  auto mix_bytes = [&mix](const void* bytes, size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      uint64_t v = 0;
      std::memcpy(&v, p + i, 8);
      mix(v);
    }
    uint64_t tail = 0;
    if (i < size) {
      std::memcpy(&tail, p + i, size - i);
    }
    mix(tail ^ size);
  };
  if (data == nullptr || !data->Valid) {
    // Every missing or invalid frame gives the bare seed, so all such frames share one
    // fingerprint.
    return h;
  }
  mix_bytes(&data->DisplaySize, sizeof data->DisplaySize);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    mix_bytes(list->VtxBuffer.Data, static_cast<size_t>(list->VtxBuffer.size_in_bytes()));
    mix_bytes(list->IdxBuffer.Data, static_cast<size_t>(list->IdxBuffer.size_in_bytes()));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix_bytes(&cmd.ClipRect, sizeof cmd.ClipRect);
      mix(reinterpret_cast<uintptr_t>(cmd.TextureId));
      // Both offsets packed into one value, VtxOffset in the high half.
      mix((uint64_t{cmd.VtxOffset} << 32) | cmd.IdxOffset);
      mix(cmd.ElemCount);
    }
  }
  return h;
}

Shell* shell_of(GLFWwindow* window) {
  return static_cast<Shell*>(glfwGetWindowUserPointer(window));
}

void Shell::open_storage(std::string_view app_name) {
  // A folder comes from XDG_DATA_HOME or HOME; without one the shell runs without storage and
  // shows the reason as a notice.
  auto folder = storage_folder(app_name, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!folder) {
    log::warn(log::Target::App,
              "running without storage",
              log::field("error", log::lazy([&] { return folder.error().render(); })));
    no_storage_.push_back(
        StorageNotice{"Settings won't be saved this time: " + folder.error().render()});
    return;
  }
  storage_.emplace(FileStorage::open(*folder));
  // A write that fails, or succeeds again after failing, changes what the
  // window shows: it draws then without waiting for input.
  storage_->on_outcome_change([waker = waker()] { waker.request_frame(); });
}

// Does nothing without storage; otherwise it stores the app's settings, the ImGui memory when the
// app asks, and the window size as "width height" when both are positive, then flushes.
void Shell::save_all(App& app, GLFWwindow* window) {
  if (!storage_) {
    return;
  }
  app.save(*storage_);
  if (app.persist_gui_memory()) {
    storage_->set(kGuiMemoryKey, ImGui::SaveIniSettingsToMemory());
  }
  int width = 0;
  int height = 0;
  glfwGetWindowSize(window, &width, &height);
  if (width > 0 && height > 0) {
    storage_->set(kWindowKey, std::to_string(width) + " " + std::to_string(height));
  }
  storage_->flush();
}

void Shell::frame(App& app, GLFWwindow* window) {
  // Cleared before update, so only the requests made while drawing this frame remain.
  repaint_at_.reset();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app.update(*this);
  ImGui::Render();
  int fb_width = 0;
  int fb_height = 0;
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  glViewport(0, 0, fb_width, fb_height);
  auto colour = app.clear_colour();
  glClearColor(colour[0], colour[1], colour[2], colour[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
  // Taken after rendering so the settler gets exactly what this frame drew.
  settler_.drawn(fingerprint(ImGui::GetDrawData()));
}

Result<void>
Shell::run(std::string_view app_name, const WindowOptions& options, const AppCreator& create_app) {
  std::atomic<bool> close_requested{false};
  // Made first so it is destroyed last, after the window and the window system have ended.
  SignalWatcher signals(waker(), close_requested);

  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() == GLFW_FALSE) {
    return fail(Error(last_glfw_error).context("could not start the window system"));
  }
  GlfwSession glfw_session;

  // Opened before the window because window_size reads the stored size.
  open_storage(app_name);
  auto [width, height] = window_size(options);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    return fail(Error(last_glfw_error).context("could not open the window"));
  }
  WindowOwner window_owner{window, this};

  glfwSetWindowSizeLimits(
      window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  // Swaps wait for the display refresh.
  glfwSwapInterval(1);
  watch_input(window);

  return run_app(window, create_app, close_requested);
}

// Without storage, or with stored text that does not parse, the options' size is used.
std::pair<int, int> Shell::window_size(const WindowOptions& options) const {
  if (storage_) {
    if (auto geometry = storage_->get(kWindowKey)) {
      std::istringstream in(*geometry);
      int w = 0;
      int h = 0;
      // Both numbers must parse, reach the minimum and stay under 16384: "800 600" with a minimum
      // of 480 by 420 is used, "300 600" is not.
      if (in >> w >> h && w >= options.min_width && h >= options.min_height && w < 16384 &&
          h < 16384) {
        return {w, h};
      }
    }
  }
  return {options.width, options.height};
}

void Shell::watch_input(GLFWwindow* window) {
  // Any input or window event makes the loop draw; ImGui chains to these.
  glfwSetWindowUserPointer(window, this);
  glfwSetCursorPosCallback(window,
                           [](GLFWwindow* w, double, double) { shell_of(w)->input_seen_ = true; });
  glfwSetMouseButtonCallback(window,
                             [](GLFWwindow* w, int, int, int) { shell_of(w)->input_seen_ = true; });
  glfwSetScrollCallback(window,
                        [](GLFWwindow* w, double, double) { shell_of(w)->input_seen_ = true; });
  glfwSetKeyCallback(window,
                     [](GLFWwindow* w, int, int, int, int) { shell_of(w)->input_seen_ = true; });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { shell_of(w)->input_seen_ = true; });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { shell_of(w)->input_seen_ = true; });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { shell_of(w)->input_seen_ = true; });
  glfwSetWindowSizeCallback(window,
                            [](GLFWwindow* w, int, int) { shell_of(w)->input_seen_ = true; });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { shell_of(w)->input_seen_ = true; });
}

Result<void> Shell::run_app(GLFWwindow* window,
                            const AppCreator& create_app,
                            const std::atomic<bool>& close_requested) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiSession imgui_session;
  ImGuiIO& io = ImGui::GetIO();
  // Memory is loaded from storage below, after the app exists, because persist_gui_memory is the
  // app's choice.
  io.IniFilename = nullptr;              // the GUI memory goes to the storage instead
  io.ConfigInputTextCursorBlink = false; // a blinking cursor would need timed frames
  register_sections_handler();

  CreationContext context{storage_ ? &*storage_ : nullptr, *this};
  // Created after the ImGui context because create_app sets up fonts and style through it.
  std::unique_ptr<App> app = create_app(context);
  if (app->persist_gui_memory() && storage_) {
    if (auto memory = storage_->get(kGuiMemoryKey)) {
      ImGui::LoadIniSettingsFromMemory(memory->data(), memory->size());
    }
  }

  if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
    return fail("could not set up the window's input");
  }
  GlfwBackend glfw_backend;
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    return fail("could not set up the window's renderer");
  }
  GlBackend gl_backend;

  // After the loop: a last save, then on_exit, then the app is destroyed while the backends are
  // still up.
  run_frames(*app, window, close_requested);
  save_all(*app, window);
  app->on_exit();
  app.reset();
  return {};
}

void Shell::run_frames(App& app, GLFWwindow* window, const std::atomic<bool>& close_requested) {
  auto save_interval = app.auto_save_interval();
  auto next_save = Clock::now() + save_interval;
  while (true) {
    wait_for_events(next_save);
    // A signal's close request goes through GLFW's close flag so both ways of closing end the loop
    // here.
    if (close_requested.load()) {
      glfwSetWindowShouldClose(window, GLFW_TRUE);
    }
    if (glfwWindowShouldClose(window)) {
      return;
    }
    auto now = Clock::now();
    // Saves are checked on each pass; the next one is counted from when this one ran.
    if (now >= next_save) {
      save_all(app, window);
      next_save = now + save_interval;
    }
    if (storage_) {
      // Polled each pass so a storage outcome change can run its callback on this thread.
      storage_->poll();
    }
    // exchange clears woken, so each wake-up forces at most one unsettle.
    bool woken = waker_state_->woken.exchange(false);
    bool due = repaint_at_ && now >= *repaint_at_;
    // A timed frame alone does not unsettle: the app says when its state
    // changed, so a session's status refresh stays one frame.
    if (std::exchange(input_seen_, false) || woken) {
      settler_.unsettle();
    }
    if (settler_.wants_frame() || due) {
      frame(app, window);
    }
  }
}

// Sleeps until the earlier of the next save and the timed frame; when that time is already past it
// only polls.
void Shell::wait_for_events(Clock::time_point next_save) {
  // An unsettled window draws again at once; a settled one sleeps until input,
  // a timed frame or the next save.
  if (settler_.wants_frame()) {
    glfwPollEvents();
    return;
  }
  auto wake = next_save;
  if (repaint_at_) {
    wake = std::min(wake, *repaint_at_);
  }
  double seconds = std::chrono::duration<double>(wake - Clock::now()).count();
  if (seconds > 0.0) {
    glfwWaitEventsTimeout(seconds);
  } else {
    glfwPollEvents();
  }
}

} // namespace

void block_shell_signals() {
  sigset_t set = shell_signals();
  // Blocks only for the calling thread and threads it starts afterwards.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void>
run_shell(std::string_view app_name, const WindowOptions& options, const AppCreator& create_app) {
  Shell shell;
  return shell.run(app_name, options, create_app);
}

// The header opens at its remembered state once, closed for an unknown id; a new or changed state
// is recorded and the ImGui settings are marked dirty so the next save writes it.
bool remembered_collapsing_header(const char* label) {
  ImGuiID id = ImGui::GetID(label);
  auto known = remembered_sections.find(id);
  ImGui::SetNextItemOpen(known != remembered_sections.end() && known->second, ImGuiCond_Once);
  bool open = ImGui::CollapsingHeader(label);
  if (known == remembered_sections.end() || known->second != open) {
    remembered_sections[id] = open;
    ImGui::MarkIniSettingsDirty();
  }
  return open;
}

// The first regular file found in the fixed list wins; an error checking a path counts as absent,
// and nothing is returned when none exists.
std::optional<std::string> find_ui_font() {
  for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/TTF/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

} // namespace quorvel::app
