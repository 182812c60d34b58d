#pragma once

#include "quorvel/client/link.hpp"
#include "quorvel/client/session_clock.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/client/udp_socket.hpp"
#include "quorvel/common/error.hpp"
#include "quorvel/proto/packet.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::client {

class AudioLayer;
class Session;

// The deepest jitter buffer a session starts with, in frames; a deeper start
// would keep every player silent for seconds while the server's queues grow.
// The front ends cap their setting here and say so; the engine caps too.
inline constexpr unsigned kMaxJitterDepth = 64;

// Everything Engine::start needs; filled by the front ends. A plain value.
struct JoinConfig {
  std::string server;
  std::string name = "player";
  bool opus = true;
  bool stereo = false;
  std::optional<int32_t> bitrate;
  unsigned jitter = 3; // start depth in frames, at most kMaxJitterDepth
  std::optional<std::string> host;
  std::optional<std::string> input;
  std::optional<std::string> output;
  uint16_t input_channel = 1;
  std::optional<uint32_t> buffer;
  bool listen_only = false;
  std::optional<float> tone;
  bool no_audio = false;
  bool no_link = false;
  bool operator==(const JoinConfig&) const = default;
};

// One reading of a running session, for display. A plain value.
struct EngineStatus {
  std::optional<double> ping_ms;
  std::optional<double> tempo_bpm;
  std::optional<uint64_t> link_peers;
  std::vector<proto::RosterEntry> peers;
  uint64_t buffered = 0;
  uint64_t target = 0;
  double buffer_ms = 0.0;
  uint64_t lost = 0;
  uint64_t played = 0;
  std::pair<float, float> levels{0.0f, 0.0f};
  uint16_t own_id = 0;
  bool stereo = false;
  bool operator==(const EngineStatus&) const = default;
};

// One look-up of the operating system's resolver: the addresses of a host name
// or literal at a port, in the resolver's order, or the resolver's error.
// Thread-safe: yes. Realtime-safe: no (the resolver may ask the network).
using Resolver =
    std::function<Result<std::vector<SocketAddress>>(const std::string& host, uint16_t port)>;
Result<std::vector<SocketAddress>> system_resolve(const std::string& host, uint16_t port);

// Resolves the server address as typed (22150 when no port is given): the
// first address the resolver gives. Thread-safe: yes. Realtime-safe: no.
Result<SocketAddress> resolve_server(const std::string& text);
Result<SocketAddress> resolve_server(const std::string& text, const Resolver& resolver);

// Success when Opus takes `bitrate` (bit/s) for the encoder of a mono or a
// stereo stream, else an error naming the value.
// Thread-safe: yes. Realtime-safe: no (makes an Opus encoder).
Result<void> check_bitrate(int32_t bitrate, bool stereo);

// "silent" below 0.00001, else 20 log10(level) rounded with its sign and " dB".
// Thread-safe: yes. Realtime-safe: no (builds a string).
std::string level_text(float level);

// Makes a session's Link instance at a start tempo in bpm, enabled; destroying
// it disables Link. Called once per session, on the engine thread.
using LinkFactory = std::function<std::unique_ptr<LinkApi>(double bpm)>;

// The platform edges a session reaches, wired by the program: the audio device
// layer (the RtAudio adapter), Link (the Link adapter) and the time of the
// session's paced code; tests pass fakes.
struct EnginePlatform {
  AudioLayer* audio = nullptr; // needed unless JoinConfig::no_audio; outlives the Engine
  LinkFactory link{};          // needed unless JoinConfig::no_link
  // The join's resends and give-up, the pings, the silence time-out, the tone
  // and the device-less output keep time by it; the devices and Link keep
  // their own. Needed; outlives every thread of the session, which end
  // shortly after the Engine leaves.
  SessionClock* clock = &steady_session_clock();
};

// The client engine handle: the only thing a front end holds of a session.
// Dropping it leaves the session. Thread-safe: no (one front-end thread at a
// time; status() and the other const functions may run beside the session's
// own threads). Realtime-safe: no (every function locks, allocates or makes
// system calls).
class Engine {
 public:
  // Resolves, joins, starts the network threads and the engine thread, and
  // returns once the audio devices (or the tone or device-less thread) and Link
  // are up. Blocks up to about 5 s for the join. A name that is not UTF-8 (the
  // server would drop the Join unanswered) and a session that needs a platform
  // edge the platform lacks fail before anything is sent.
  // A stop request (Ctrl-C) ends the start with the error "joining was
  // cancelled" (kJoinCancelled; the caller knows it by its own stop source):
  // the join within one read time-out (250 ms; the resolver's look-up is not
  // cut short), the wait for the devices at once. A session already joined is left (Leave three
  // times); an engine thread still opening the devices is not waited for and closes them itself
  // once they are open, so the platform's audio layer and clock must outlive
  // it.
  static Result<Engine>
  start(const JoinConfig& config, const EnginePlatform& platform, std::stop_token stop = {});

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  bool is_running() const;
  // Locks the session state's cells one after the other; copies the roster.
  EngineStatus status() const;
  std::optional<std::string> disconnect_reason() const;
  // One SetMix datagram on the session socket, repeated by the engine thread
  // (send_mix_change).
  void set_peer_mix(uint16_t peer, float gain, float pan);
  void send(const proto::Packet& packet);
  Result<UdpSocket> socket_clone() const;
  // Clears running, sends Leave three times, waits for the engine thread.
  // Idempotent.
  void leave();

  const std::shared_ptr<SessionShared>& shared() const { return shared_; }

 private:
  Engine() = default;
  std::shared_ptr<SessionShared> shared_;
  UdpSocket socket_;
  std::shared_ptr<std::atomic<uint64_t>> link_peers_;
  std::optional<std::thread> engine_thread_;
};

// Sends a mix change now on `socket` (the session socket or a clone of it) and
// notes it in shared.mix_repeats, from which the engine thread sends it twice
// more (MixRepeats). A send error is dropped.
// Thread-safe: yes (one thread per socket handle). Realtime-safe: no.
void send_mix_change(UdpSocket& socket, SessionShared& shared, const proto::SetMix& mix);

namespace detail {
// One 10 ms Link step of the engine thread: aligns Link with the session tempo,
// sends a local tempo change as Tempo (and returns it), and stores the peer count.
// Thread-safe: no (the engine thread). Realtime-safe: no (locks, sends).
std::optional<proto::TempoState>
link_step(Session& session, LinkApi& link, LinkSyncState& sync, std::atomic<uint64_t>& link_peers);
// The engine thread's part of send_mix_change: sends the repeats due at now_us
// (the platform clock's time) on the session socket.
// Thread-safe: no (the engine thread). Realtime-safe: no (locks, sends).
void repeat_mix_changes(Session& session, uint64_t now_us);
} // namespace detail

} // namespace quorvel::client
