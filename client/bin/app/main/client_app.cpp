/*
 * Runs the desktop client's logic for each frame on the window thread, driving a join phase from
 * Idle to Connecting, then to JoinedState, and back to Idle. The Join button starts a detached
 * worker whose one-shot result poll_join picks up; a failure, a disconnect or leave returns the
 * phase to Idle. update advances the phase, notes layout changes so the shell keeps drawing until
 * the view settles, draws the panel and asks for timed frames outside Idle. create_app loads the
 * stored settings and device lists, and save writes the settings back.
 */
#include "client_app.hpp"

#include "quorvel/client/link_handle.hpp"
#include "quorvel/client/rtaudio_layer.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/text.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace quorvel::app {
namespace {

// Passed to setup_gui and also kept in app->zoom.
constexpr float kZoom = 1.1f;
constexpr auto kBusyFrameInterval = std::chrono::milliseconds(100);
// A little under the frame interval: a timed frame that comes a bit early
// still refreshes.
constexpr double kStatusRefresh = 0.09;

// Join workers started and not yet finished: raised before the thread is made, lowered by the
// worker as its last step or by on_join_clicked when the thread cannot start.
std::atomic<int> workers_running{0};

// Captures the engine by reference, so the callback is valid only while that engine lives.
SetPeerMix mix_sender(client::Engine& engine) {
  return [&engine](uint16_t id, float gain, float pan) { engine.set_peer_mix(id, gain, pan); };
}

// Checks without blocking for the worker's result: empty means still connecting, Closed returns to
// Idle with kJoinVanishedMessage, a failed start shows friendly_error of its reason, and a started
// engine becomes JoinedState.
void poll_join(ClientApp& app) {
  auto* connecting = std::get_if<Connecting>(&app.phase);
  if (connecting == nullptr) {
    return;
  }
  auto message = connecting->channel.try_receive();
  if (!message) {
    if (message.error() == ChannelEmpty::Closed) {
      app.error = std::string(kJoinVanishedMessage);
      app.phase = Idle{};
    }
    return;
  }
  if (!*message) {
    auto reason = message->error().render();
    // A refusal's reason comes from the server.
    log::warn(log::Target::App,
              "could not join",
              log::field("error", log::lazy([&] { return text::printable(reason); })));
    app.error = friendly_error(reason);
    app.phase = Idle{};
    return;
  }
  client::Engine engine = std::move(**message);
  auto status = engine.status();
  // Set here so the first refresh in follow_session waits a full kStatusRefresh after the status
  // just taken.
  app.status_taken_at = ImGui::GetTime();
  app.phase = JoinedState{std::move(status), std::move(engine), {}};
  // Looked up after the assignment so mix_sender captures the engine stored in phase, not the
  // moved-from local.
  auto& joined = std::get<JoinedState>(app.phase);
  apply_saved_levels(joined.status.peers,
                     joined.status.own_id,
                     joined.status.stereo,
                     joined.rows,
                     app.settings,
                     mix_sender(joined.engine));
}

// Only acts while joined; a stopped engine leads to leave, which resets phase to Idle while
// app.error keeps the reason.
void follow_session(ClientApp& app) {
  auto* joined = std::get_if<JoinedState>(&app.phase);
  if (joined == nullptr) {
    return;
  }
  if (joined->engine.is_running()) {
    // Refreshed on the timed frames only, so that the frames drawn after input
    // show the same figures and can settle.
    double now = ImGui::GetTime();
    if (now - app.status_taken_at < kStatusRefresh) {
      return;
    }
    app.status_taken_at = now;
    joined->status = joined->engine.status();
    apply_saved_levels(joined->status.peers,
                       joined->status.own_id,
                       joined->status.stereo,
                       joined->rows,
                       app.settings,
                       mix_sender(joined->engine));
    return;
  }
  auto reason = joined->engine.disconnect_reason();
  app.error = reason ? friendly_error(*reason) : std::string(kSessionEndedMessage);
  leave(app);
}

// phase is the variant's index (0 Idle, 1 Connecting, 2 JoinedState); peers are listed as id and
// name so a join, leave or rename changes the shape.
ViewShape view_shape(const ClientApp& app, const Gui& gui) {
  ViewShape shape;
  shape.notices = gui.storage_notices();
  shape.phase = app.phase.index();
  shape.error = app.error;
  shape.devices_error = app.devices.error;
  if (const auto* joined = std::get_if<JoinedState>(&app.phase)) {
    shape.stereo = joined->status.stereo;
    for (const auto& peer : joined->status.peers) {
      shape.peers.emplace_back(peer.id, peer.name);
    }
  }
  return shape;
}

void note_shape(ClientApp& app, Gui& gui) {
  auto shape = view_shape(app, gui);
  // Settling is requested only on a change, so unchanged frames do not keep the window drawing.
  if (!(shape == app.shape)) {
    app.shape = std::move(shape);
    gui.request_settle();
  }
}

} // namespace

void ClientApp::update(Gui& gui) {
  // The state is advanced before the shape is noted and the panel drawn, so this frame already
  // shows a join's outcome or a dropped session.
  if (std::holds_alternative<Connecting>(phase)) {
    poll_join(*this);
  } else {
    follow_session(*this);
  }
  note_shape(*this, gui);
  draw_central_panel(*this, gui);
  if (!std::holds_alternative<Idle>(phase)) {
    gui.request_frame_after(kBusyFrameInterval);
  }
}

void ClientApp::save(Storage& storage) {
  store_settings(storage, settings);
}

void ClientApp::on_exit() {
  leave(*this);
}

std::unique_ptr<App> create_app(CreationContext& context) {
  auto app = std::make_unique<ClientApp>();
  // With no storage, or nothing readable stored, the default Settings stay.
  if (context.storage != nullptr) {
    if (auto stored = load_settings(*context.storage)) {
      app->settings = std::move(*stored);
    }
  }
  app->devices = load_devices(app->settings.host);
  app->zoom = kZoom;
  app->fonts = setup_gui(kZoom);
  return app;
}

DeviceState load_devices(const std::optional<std::string>& host) {
  DeviceState state;
  state.hosts = client::list_hosts(client::default_audio_layer());
  if (auto lists = client::list_devices(client::default_audio_layer(), host)) {
    state.inputs = std::move(lists->inputs);
    state.outputs = std::move(lists->outputs);
  } else {
    // On a listing failure inputs and outputs stay empty; hosts are listed either way.
    state.error = lists.error().render();
  }
  return state;
}

void on_join_clicked(ClientApp& app, Gui& gui) {
  // The previous error is cleared first, so a failed check shows only its own message.
  app.error.reset();
  auto config = join_config(app.settings, std::getenv("QUORVEL_TEST_TONE"));
  if (!config) {
    app.error = std::move(config.error());
    return;
  }
  auto [sender, receiver] = one_shot<JoinResult>();
  // Raised before the thread exists so join_workers_running cannot miss a worker that is already
  // running; undone below when std::thread throws, leaving the phase unchanged.
  ++workers_running;
  try {
    // Detached: it ends by itself once Engine::start has returned (at most ~5 s).
    std::thread(join_worker, std::move(*config), std::move(sender), gui.waker()).detach();
  } catch (const std::system_error& e) {
    --workers_running;
    log::warn(log::Target::App, "could not start joining", log::field("error", e.what()));
    app.error = std::string(kJoinVanishedMessage);
    return;
  }
  app.phase = Connecting{std::move(receiver)};
}

void join_worker(client::JoinConfig config, OneShotSender<JoinResult> channel, FrameWaker waker) {
  auto result =
      client::Engine::start(config, {&client::default_audio_layer(), &client::LinkHandle::create});
  // Fails when the window no longer waits for it: the Engine is dropped right
  // here and leaves its session.
  std::move(channel).send(std::move(result));
  // Wakes the window so poll_join sees the result without waiting for input; the counter drops
  // only after everything else is done.
  waker.request_frame();
  --workers_running;
}

bool join_workers_running() {
  return workers_running.load() > 0;
}

void leave(ClientApp& app) {
  // The phase is moved out first, so app.phase is already Idle when old is destroyed at the end of
  // the scope.
  auto old = std::exchange(app.phase, Idle{});
  // Dropping old leaves a running session (the Engine sends Leave and joins its
  // engine thread) or abandons a join in progress (the receiving end).
}

int app_main() {
  // Blocked first so threads started afterwards inherit the signal mask and SignalWatcher alone
  // takes these signals.
  block_shell_signals();
  log::install();
  WindowOptions options;
  options.title = "quorvel";
  options.width = 620;
  options.height = 680;
  options.min_width = 480;
  options.min_height = 420;
  auto result = run_shell("quorvel", options, create_app);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().render().c_str());
    return 1;
  }
  return 0;
}

} // namespace quorvel::app
