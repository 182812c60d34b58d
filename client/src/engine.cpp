#include "quorvel/client/engine.hpp"

#include "quorvel/client/audio.hpp"
#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/link.hpp"
#include "quorvel/client/session.hpp"
#include "quorvel/client/tone.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/text.hpp"
#include "quorvel/common/thread_name.hpp"
#include "quorvel/proto/bitrate.hpp"
#include "quorvel/proto/clock.hpp"
#include "quorvel/proto/codec.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <system_error>

namespace quorvel::client {

namespace {

using namespace std::chrono_literals;

constexpr auto kLog = log::Target::Engine;
constexpr auto kEngineStep = 10ms;
constexpr double kLinkStartBpm = 120.0;
constexpr int32_t kStereoBitrate = 192000;
constexpr int32_t kMonoBitrate = 128000;
constexpr uint64_t kLinkOff = std::numeric_limits<uint64_t>::max();
constexpr int kLeaveCopies = 3;

const char* mode_text(bool stereo) {
  return stereo ? "stereo" : "mono";
}

// The one-slot channel on which the engine thread reports its start-up: none
// for success, else the error text. Closed without a report when the engine
// thread ends before reporting.
struct StartReport {
  std::mutex mutex;
  std::condition_variable_any changed; // waits on a stop token too
  std::optional<std::optional<std::string>> report;
  bool closed = false;

  void send(std::optional<std::string> outcome) {
    std::lock_guard lock(mutex);
    if (!report) {
      report = std::move(outcome);
    }
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
  // The report, or none when the channel closed without one or a stop was
  // requested first (`stopped` tells which).
  std::optional<std::optional<std::string>> wait(std::stop_token stop, bool& stopped) {
    std::unique_lock lock(mutex);
    stopped = !changed.wait(lock, stop, [&] { return report.has_value() || closed; });
    return report;
  }
};

// The engine thread's sending end: closes the channel however the thread ends.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<StartReport> slot)
      : slot_(std::move(slot)) {}
  ReportSender(ReportSender&&) noexcept = default;
  ReportSender& operator=(ReportSender&&) = delete;
  ~ReportSender() {
    if (slot_) {
      slot_->close();
    }
  }
  void send(std::optional<std::string> outcome) { slot_->send(std::move(outcome)); }

 private:
  std::shared_ptr<StartReport> slot_;
};

struct EngineThreadArgs {
  JoinConfig config;
  EnginePlatform platform;
  Session session;
  std::shared_ptr<SessionShared> shared;
  CaptureSender frames;
  std::shared_ptr<std::atomic<uint64_t>> link_peers;
  ReportSender report;
};

bool running(const SessionShared& shared) {
  return shared.running.load(std::memory_order_relaxed);
}

void send_packet(UdpSocket& socket, const proto::Packet& packet) {
  const std::vector<uint8_t> bytes = packet.encode();
  (void)socket.send(bytes);
}

void send_leaves(UdpSocket& socket) {
  for (int i = 0; i < kLeaveCopies; ++i) {
    send_packet(socket, proto::Leave{});
  }
}

Result<void> check_platform(const JoinConfig& config, const EnginePlatform& platform) {
  if (!config.no_audio && platform.audio == nullptr) {
    return fail("no audio device layer to open the devices with");
  }
  if (!config.no_link && !platform.link) {
    return fail("no Link to join");
  }
  if (platform.clock == nullptr) {
    return fail("no clock to keep the session's time");
  }
  return {};
}

AudioOptions audio_options(const JoinConfig& config) {
  AudioOptions options;
  options.host = config.host;
  options.input = config.input;
  options.output = config.output;
  options.buffer = config.buffer;
  options.input_channel = config.input_channel;
  options.no_input = config.listen_only || config.tone.has_value();
  return options;
}

void close_streams(AudioStreams& streams) {
  streams.input.reset();
  streams.output.reset();
}

// The devices (or the device-less drain), then the test tone. On failure
// `streams` holds what was opened.
Result<void> start_sound(EngineThreadArgs& a, AudioStreams& streams) {
  const JoinConfig& config = a.config;
  if (config.no_audio) {
    if (auto started = spawn_null_out(a.shared, *a.platform.clock); !started) {
      return started;
    }
  } else {
    auto opened = open_audio(*a.platform.audio, audio_options(config), a.shared, a.frames);
    if (!opened) {
      return fail(std::move(opened.error()));
    }
    streams = std::move(*opened);
  }
  if (config.tone) {
    return spawn_tone(a.shared, a.frames, *config.tone, *a.platform.clock);
  }
  return {};
}

void engine_body(EngineThreadArgs& a) {
  AudioStreams streams;
  if (auto started = start_sound(a, streams); !started) {
    close_streams(streams);
    a.session.leave();
    a.report.send(started.error().render());
    return;
  }
  // From here only the input callback and the tone thread hold sending ends,
  // so the send thread ends when they are gone.
  a.frames.reset();

  std::unique_ptr<LinkApi> link;
  LinkSyncState sync;
  // Not once the start was given up while the devices opened.
  if (!a.config.no_link && running(*a.shared)) {
    link = a.platform.link(kLinkStartBpm);
  }
  a.report.send(std::nullopt);

  while (running(*a.shared)) {
    std::this_thread::sleep_for(kEngineStep);
    detail::repeat_mix_changes(a.session, a.platform.clock->now_us());
    if (link) {
      detail::link_step(a.session, *link, sync, *a.link_peers);
    }
  }

  // Link goes first (destroying it disables it), then the devices.
  link.reset();
  close_streams(streams);
}

void engine_thread(EngineThreadArgs a) {
  set_current_thread_name("quorvel-engine");
  try {
    engine_body(a);
  } catch (...) {
    // Nothing may leave a thread: the streams and Link are gone with the
    // unwinding, so the session ends here too.
    a.shared->running.store(false, std::memory_order_relaxed);
  }
}

Result<Session> join_session(const JoinConfig& config, SessionClock& clock, std::stop_token stop) {
  auto addr = resolve_server(config.server);
  if (!addr) {
    return fail(std::move(addr.error()));
  }
  log::info(kLog,
            log::message("joining {} as {} ({})",
                         log::lazy([&] { return addr->text(); }),
                         log::lazy([&] { return text::printable(config.name); }),
                         mode_text(config.stereo)));

  auto session = Session::join(*addr,
                               config.name,
                               config.opus ? proto::CodecKind::Opus : proto::CodecKind::Pcm16,
                               config.stereo ? 2 : 1,
                               std::min(config.jitter, kMaxJitterDepth),
                               clock,
                               std::move(stop));
  if (!session) {
    return fail(std::move(session.error()));
  }
  const SessionShared& shared = *session->shared();
  log::info(kLog,
            log::message("joined as #{} ({} samples per frame, {})",
                         shared.own_id,
                         shared.frame_size,
                         mode_text(shared.channels == 2)));
  return session;
}

// The encoder of the session's uplink: PCM only when asked for and its frames
// fit a datagram, Opus otherwise.
Result<proto::Encoder> session_encoder(const JoinConfig& config, const SessionShared& shared) {
  const uint8_t channels = shared.channels;
  proto::CodecKind codec = proto::CodecKind::Opus;
  if (!config.opus) {
    if (size_t{shared.frame_size} * channels <= proto::MAX_PCM_SAMPLES) {
      codec = proto::CodecKind::Pcm16;
    } else {
      log::warn(kLog, "PCM frames would be too large for this server's frame size; using Opus");
    }
  }
  const int32_t bitrate = config.bitrate.value_or(channels == 2 ? kStereoBitrate : kMonoBitrate);
  auto encoder = proto::Encoder::create(codec, bitrate, channels);
  if (!encoder) {
    return fail(encoder.error().text());
  }
  return std::move(*encoder);
}

// Starts the receive and send threads; the sending end of the capture queue is
// for the engine thread.
Result<CaptureSender> start_network(Session& session, proto::Encoder encoder, SessionClock& clock) {
  if (auto spawned = session.spawn_receiver(clock); !spawned) {
    return fail(std::move(spawned.error()));
  }
  auto [frames, frames_out] = CaptureQueue::create();
  if (auto spawned = session.spawn_sender(std::move(frames_out), std::move(encoder)); !spawned) {
    return fail(std::move(spawned.error()));
  }
  return std::move(frames);
}

// Waits for the engine thread's start-up report: none on success, else the
// error to return. A failed engine thread is detached, as it ends by itself.
std::optional<Error> await_start(StartReport& report,
                                 std::thread& thread,
                                 SessionShared& shared,
                                 UdpSocket& socket,
                                 std::stop_token stop) {
  bool stopped = false;
  auto outcome = report.wait(std::move(stop), stopped);
  if (outcome && !*outcome) {
    return std::nullopt;
  }
  thread.detach();
  if (outcome) {
    return Error(std::move(**outcome));
  }
  if (stopped) {
    // The engine thread may still be opening the devices: it finds running
    // cleared once they are open and closes them.
    shared.running.store(false, std::memory_order_relaxed);
    send_leaves(socket);
    return Error(kJoinCancelled);
  }
  // Without a report the engine thread did not leave the session: do it here.
  shared.running.store(false, std::memory_order_relaxed);
  send_leaves(socket);
  return Error("the audio thread stopped unexpectedly");
}

} // namespace

namespace detail {

std::optional<proto::TempoState>
link_step(Session& session, LinkApi& link, LinkSyncState& sync, std::atomic<uint64_t>& link_peers) {
  SessionShared& shared = *session.shared();
  std::optional<proto::TempoState> tempo;
  {
    std::lock_guard lock(shared.tempo.mutex);
    tempo = shared.tempo.value;
  }
  std::optional<int64_t> offset;
  {
    std::lock_guard lock(shared.rtt.mutex);
    offset = shared.rtt.value.offset_us();
  }
  // Link clock minus server clock, in wrapping arithmetic.
  const uint64_t server_now = static_cast<uint64_t>(offset.value_or(0)) + proto::now_us();
  const auto b = static_cast<int64_t>(static_cast<uint64_t>(link.clock()) - server_now);
  auto change = link_sync(sync, link, tempo, offset.has_value(), b);
  if (change) {
    log::info(kLog, "sending local tempo change", log::field("tempo", text::fixed(change->bpm, 2)));
    session.send(proto::Tempo{*change});
  }
  link_peers.store(link.peers(), std::memory_order_relaxed);
  return change;
}

void repeat_mix_changes(Session& session, uint64_t now_us) {
  SessionShared& shared = *session.shared();
  std::vector<proto::SetMix> due;
  {
    std::lock_guard lock(shared.mix_repeats.mutex);
    if (shared.mix_repeats.value.empty()) {
      return;
    }
    due = shared.mix_repeats.value.take_due(now_us);
  }
  // Sent without the lock: a front end noting a change never waits for a send.
  for (const proto::SetMix& mix : due) {
    session.send(mix);
  }
}

} // namespace detail

void send_mix_change(UdpSocket& socket, SessionShared& shared, const proto::SetMix& mix) {
  send_packet(socket, mix);
  std::lock_guard lock(shared.mix_repeats.mutex);
  shared.mix_repeats.value.note(mix);
}

Result<void> check_bitrate(int32_t bitrate, bool stereo) {
  if (proto::check_opus_bitrate(bitrate, stereo ? 2 : 1)) {
    return {};
  }
  return fail(fmt::format("Opus refuses a bitrate of {} for a {} stream (use bits per second "
                          "above 0, -1000 for automatic or -1 for the most)",
                          bitrate,
                          mode_text(stereo)));
}

std::string level_text(float level) {
  if (level < 0.00001f) {
    return "silent";
  }
  const float db = 20.0f * std::log10(level);
  return text::fixed(db, 0) + " dB";
}

Result<Engine>
Engine::start(const JoinConfig& config, const EnginePlatform& platform, std::stop_token stop) {
  if (!text::is_valid_utf8(config.name)) {
    return fail("the player name is not valid UTF-8");
  }
  if (auto usable = check_platform(config, platform); !usable) {
    return fail(std::move(usable.error()));
  }
  auto session = join_session(config, *platform.clock, stop);
  if (!session) {
    return fail(std::move(session.error()));
  }
  std::shared_ptr<SessionShared> shared = session->shared();

  // From here until the engine thread takes over, a failure ends the threads
  // already started; the server drops us by its time-out.
  auto abandon = [&](Error error) {
    shared->running.store(false, std::memory_order_relaxed);
    return fail(std::move(error));
  };
  auto encoder = session_encoder(config, *shared);
  if (!encoder) {
    return abandon(std::move(encoder.error()));
  }
  auto frames = start_network(*session, std::move(*encoder), *platform.clock);
  if (!frames) {
    return abandon(std::move(frames.error()));
  }
  auto socket = session->socket_clone();
  if (!socket) {
    return abandon(std::move(socket.error()));
  }

  auto link_peers = std::make_shared<std::atomic<uint64_t>>(kLinkOff);
  auto report = std::make_shared<StartReport>();
  std::thread thread;
  try {
    // Owned by the Engine: "quorvel-engine" opens the devices and Link, runs
    // the 10 ms Link step and tears both down; Engine::leave joins it.
    thread = std::thread(engine_thread,
                         EngineThreadArgs{config,
                                          platform,
                                          std::move(*session),
                                          shared,
                                          std::move(*frames),
                                          link_peers,
                                          ReportSender(report)});
  } catch (const std::system_error& e) {
    return abandon(Error(os_error_text(e.code().value())));
  }
  if (auto failed = await_start(*report, thread, *shared, *socket, std::move(stop))) {
    return fail(std::move(*failed));
  }

  Engine engine;
  engine.shared_ = std::move(shared);
  engine.socket_ = std::move(*socket);
  engine.link_peers_ = std::move(link_peers);
  engine.engine_thread_.emplace(std::move(thread));
  return engine;
}

Engine::Engine(Engine&& other) noexcept
    : shared_(std::move(other.shared_))
    , socket_(std::move(other.socket_))
    , link_peers_(std::move(other.link_peers_))
    , engine_thread_(std::exchange(other.engine_thread_, std::nullopt)) {}

Engine& Engine::operator=(Engine&& other) noexcept {
  if (this != &other) {
    leave();
    shared_ = std::move(other.shared_);
    socket_ = std::move(other.socket_);
    link_peers_ = std::move(other.link_peers_);
    engine_thread_ = std::exchange(other.engine_thread_, std::nullopt);
  }
  return *this;
}

Engine::~Engine() {
  leave();
}

bool Engine::is_running() const {
  // Acquire: a session that ended by a drop has its reason stored by then.
  return shared_ && shared_->running.load(std::memory_order_acquire);
}

EngineStatus Engine::status() const {
  EngineStatus status;
  {
    std::lock_guard lock(shared_->playback.mutex);
    const proto::JitterBuffer& jitter = shared_->playback.value.jitter;
    status.buffered = jitter.buffered();
    status.target = jitter.target();
    status.played = jitter.played();
    status.lost = jitter.lost();
  }
  const uint64_t link_peers = link_peers_->load(std::memory_order_relaxed);
  status.own_id = shared_->own_id;
  status.stereo = shared_->channels == 2;

  // The one place that holds several locks: always in this order.
  std::lock_guard rtt_lock(shared_->rtt.mutex);
  const auto min_rtt = shared_->rtt.value.min_rtt_us();
  std::lock_guard tempo_lock(shared_->tempo.mutex);
  const auto& tempo = shared_->tempo.value;
  std::lock_guard levels_lock(shared_->levels.mutex);
  status.levels = shared_->levels.value;
  std::lock_guard roster_lock(shared_->roster.mutex);
  status.peers = shared_->roster.value;

  if (min_rtt) {
    status.ping_ms = static_cast<double>(*min_rtt) / 1000.0;
  }
  if (tempo) {
    status.tempo_bpm = tempo->bpm;
  }
  if (link_peers != kLinkOff) {
    status.link_peers = link_peers;
  }
  status.buffer_ms = static_cast<double>(shared_->frame_size) * static_cast<double>(status.target) *
                     1000.0 / static_cast<double>(proto::SAMPLE_RATE);
  return status;
}

std::optional<std::string> Engine::disconnect_reason() const {
  std::lock_guard lock(shared_->disconnect_reason.mutex);
  return shared_->disconnect_reason.value;
}

void Engine::set_peer_mix(uint16_t peer, float gain, float pan) {
  send_mix_change(socket_, *shared_, proto::SetMix{peer, gain, pan});
}

void Engine::send(const proto::Packet& packet) {
  send_packet(socket_, packet);
}

Result<UdpSocket> Engine::socket_clone() const {
  return socket_.clone();
}

void Engine::leave() {
  if (!engine_thread_) {
    return;
  }
  shared_->running.store(false, std::memory_order_relaxed);
  send_leaves(socket_);
  if (engine_thread_->joinable()) {
    engine_thread_->join();
  }
  engine_thread_.reset();
  log::info(kLog, "left the session");
}

} // namespace quorvel::client
