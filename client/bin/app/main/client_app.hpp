#pragma once

#include "quorvel/app/join.hpp"
#include "quorvel/app/one_shot.hpp"
#include "quorvel/app/settings.hpp"
#include "quorvel/client/audio.hpp"
#include "quorvel/client/engine.hpp"
#include "shell.hpp"

#include <imgui.h>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::app {

// The audio hosts and devices the join screen offers.
struct DeviceState {
  std::vector<std::string> hosts;
  std::vector<client::DeviceInfo> inputs;
  std::vector<client::DeviceInfo> outputs;
  std::optional<std::string> error; // the listing's error text
};

// A running session.
struct JoinedState {
  client::EngineStatus status; // taken this frame
  client::Engine engine;
  Rows rows;
};

using JoinResult = Result<client::Engine>;

struct Idle {};
struct Connecting {
  OneShotReceiver<JoinResult> channel;
};
using JoinPhase = std::variant<Idle, Connecting, JoinedState>;

// The fonts of the text sizes the screens use, rasterised at the zoom factor.
struct Fonts {
  ImFont* body = nullptr;
  ImFont* small = nullptr;
  ImFont* heading = nullptr;
  ImFont* size16 = nullptr;
  ImFont* size17 = nullptr;
  ImFont* size20 = nullptr;
  ImFont* size26 = nullptr;
};

// What decides the layout of the screens apart from input: when it changes, the
// window draws until it has settled.
struct ViewShape {
  size_t phase = 0;
  std::optional<std::string> error;
  std::optional<std::string> devices_error;
  bool stereo = false;
  std::vector<std::pair<uint16_t, std::string>> peers;
  std::vector<StorageNotice> notices;
  bool operator==(const ViewShape&) const = default;
};

// The desktop client. Window thread only.
struct ClientApp final : App {
  JoinPhase phase = Idle{};
  Settings settings;
  DeviceState devices;
  std::optional<std::string> error; // shown in red under the Join row
  float zoom = 1.0f;
  Fonts fonts;
  ViewShape shape;
  double status_taken_at = -1.0; // ImGui time of the last status refresh

  void update(Gui& gui) override;
  void save(Storage& storage) override;
  void on_exit() override;
  std::chrono::milliseconds auto_save_interval() const override { return std::chrono::seconds(5); }
  bool persist_gui_memory() const override { return true; }
};

// The program's entry: the exit status.
int app_main();

std::unique_ptr<App> create_app(CreationContext& context);

DeviceState load_devices(const std::optional<std::string>& host);

// The Join button: checks the form and starts the join worker.
void on_join_clicked(ClientApp& app, Gui& gui);

// Body of the join worker thread: starts the engine and hands the result over.
void join_worker(client::JoinConfig config, OneShotSender<JoinResult> channel, FrameWaker waker);

// True while a join worker has not finished (it may still be inside
// Engine::start after the window closed).
bool join_workers_running();

// Ends the session or abandons a join in progress; keeps app.error.
void leave(ClientApp& app);

// Draws the join screen or the joined view (screens.cpp).
void draw_central_panel(ClientApp& app, Gui& gui);

// Loads the fonts and sets the style for the zoom factor (screens.cpp).
Fonts setup_gui(float zoom);

} // namespace quorvel::app
