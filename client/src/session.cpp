#include "quorvel/client/session.hpp"

#include "quorvel/client/link.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/realtime.hpp"
#include "quorvel/common/text.hpp"
#include "quorvel/common/thread_name.hpp"

#include <cerrno>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::client {

namespace {

using namespace std::chrono_literals;

constexpr auto kLog = log::Target::Session;
constexpr uint16_t kJoinFrameSamples = 120;
constexpr auto kJoinErrorPause = 100ms;
constexpr auto kReceiveErrorPause = 50ms;
constexpr auto kFastPing = 50ms;
constexpr auto kSlowPing = 250ms;
constexpr uint32_t kFastPings = 20;
constexpr int kLeaveCopies = 3;
constexpr uint64_t micros(std::chrono::microseconds d) {
  return static_cast<uint64_t>(d.count());
}
constexpr uint64_t kServerSilenceUs = micros(Session::kServerSilence);
constexpr const char* kServerSilentReason =
    "the server stopped answering (nothing received for 5 s)";

bool running(const SessionShared& shared) {
  return shared.running.load(std::memory_order_relaxed);
}

void send_dropping_errors(UdpSocket& socket, const proto::Packet& packet) {
  const std::vector<uint8_t> bytes = packet.encode();
  (void)socket.send(bytes);
}

Error thread_error(const std::system_error& e) {
  return Error(os_error_text(e.code().value()));
}

std::string roster_names(const std::vector<proto::RosterEntry>& players) {
  std::string out;
  for (const auto& p : players) {
    if (!out.empty()) {
      out += ", ";
    }
    out += text::printable(p.name);
  }
  return out;
}

// Ends the session as lost: the reason first, so whoever sees running cleared
// finds it.
void drop_session(SessionShared& shared, std::string reason) {
  {
    std::lock_guard lock(shared.disconnect_reason.mutex);
    shared.disconnect_reason.value = std::move(reason);
  }
  shared.running.store(false, std::memory_order_release);
}

// Whether a received Tempo may become the session tempo; the first one that
// may not is logged, the later ones only dropped (a broken server may send
// them all the time).
bool take_tempo(const proto::TempoState& tempo, bool& unusable_logged) {
  if (usable_session_tempo(tempo)) {
    return true;
  }
  if (!unusable_logged) {
    unusable_logged = true;
    log::warn(kLog,
              "ignoring an unusable session tempo from the server",
              log::field("tempo", tempo.bpm),
              log::field("beat", tempo.beat),
              log::field("quantum", tempo.quantum),
              log::field("version", tempo.version));
  }
  return false;
}

// One datagram of the session, received at `now` (client clock).
void dispatch(SessionShared& shared,
              proto::Packet&& packet,
              uint64_t now,
              bool& unusable_tempo_logged) {
  if (auto* refused = packet.get_if<proto::Refused>()) {
    log::error(kLog, log::message("server dropped us: {}", log::lazy([&] {
                                    return text::printable(refused->reason);
                                  })));
    drop_session(shared, std::move(refused->reason));
  } else if (auto* audio = packet.get_if<proto::Audio>()) {
    std::lock_guard lock(shared.playback.mutex);
    shared.playback.value.jitter.push(audio->seq,
                                      proto::EncodedFrame{audio->codec, std::move(audio->payload)});
  } else if (auto* pong = packet.get_if<proto::Pong>()) {
    std::lock_guard lock(shared.rtt.mutex);
    shared.rtt.value.add_sample(pong->sent_us, pong->server_us, now);
  } else if (auto* tempo = packet.get_if<proto::Tempo>()) {
    if (!take_tempo(tempo->state, unusable_tempo_logged)) {
      return;
    }
    bool is_new = false;
    {
      std::lock_guard lock(shared.tempo.mutex);
      auto& stored = shared.tempo.value;
      is_new = !stored || stored->version != tempo->state.version;
      stored = tempo->state;
    }
    if (is_new) {
      log::info(kLog,
                "session tempo",
                log::field("tempo", text::fixed(tempo->state.bpm, 2)),
                log::field("by", tempo->state.author));
    }
  } else if (auto* roster = packet.get_if<proto::Roster>()) {
    // The server sends the roster again now and then, in case one was lost: only
    // a change is news. This thread is the roster's only writer.
    bool changed = false;
    {
      std::lock_guard lock(shared.roster.mutex);
      changed = shared.roster.value != roster->players;
    }
    if (changed) {
      log::info(kLog, log::message("in the session: {}", log::lazy([&] {
                                     return roster_names(roster->players);
                                   })));
      std::lock_guard lock(shared.roster.mutex);
      shared.roster.value = std::move(roster->players);
    }
  }
  // Join, Welcome, Ping, SetMix and Leave mean nothing to a client.
}

// Whether the datagram shows that the server still holds us as a player: a
// Pong does not, since the server answers anyone's Ping. In a session the
// server sends a mix every frame, so only a server that is gone or has dropped
// us without a word falls silent for long.
bool shows_membership(const tl::expected<proto::Packet, proto::DecodeError>& packet) {
  return !packet || !packet->is<proto::Pong>();
}

void recv_loop(std::shared_ptr<SessionShared> shared,
               UdpSocket socket,
               SessionClock& clock,
               bool unusable_tempo_logged) {
  set_current_thread_name("quorvel-recv");
  request_realtime(kLog);
  std::vector<uint8_t> buffer(Session::kReceiveBufferBytes);
  uint64_t last_heard = clock.now_us();
  while (running(*shared)) {
    auto received = clock.receive(socket, buffer, last_heard + kServerSilenceUs);
    const uint64_t now = clock.now_us();
    if (received) {
      auto packet = proto::Packet::decode(std::span<const uint8_t>(buffer.data(), *received));
      if (shows_membership(packet)) {
        last_heard = now;
      }
      if (packet) {
        dispatch(*shared, std::move(*packet), now, unusable_tempo_logged);
      } else {
        log::debug(
            kLog, log::message("bad packet: {}", log::lazy([&] { return packet.error().text(); })));
      }
    } else if (!is_timeout(received.error())) {
      // A dead server's port answers our pings with ICMP errors, which arrive
      // here as receive errors.
      log::debug(kLog,
                 log::message("recv: {}", log::lazy([&] { return received.error().text(); })));
      clock.sleep_until_us(now + micros(kReceiveErrorPause));
    }
    if (running(*shared) && now - last_heard >= kServerSilenceUs) {
      log::error(kLog, kServerSilentReason);
      drop_session(*shared, kServerSilentReason);
    }
  }
}

void ping_thread(std::shared_ptr<SessionShared> shared, UdpSocket socket, SessionClock& clock) {
  set_current_thread_name("quorvel-ping");
  for (uint32_t i = 1; running(*shared); ++i) {
    const uint64_t now = clock.now_us();
    send_dropping_errors(socket, proto::Ping{now});
    clock.sleep_until_us(now + micros(i < kFastPings ? kFastPing : kSlowPing));
  }
}

void send_thread(std::shared_ptr<SessionShared> shared,
                 UdpSocket socket,
                 CaptureReceiver frames,
                 proto::Encoder encoder) {
  set_current_thread_name("quorvel-send");
  request_realtime(kLog);
  uint32_t seq = 0;
  // Kept from frame to frame: once they have held a frame, encoding and sending
  // the next one does not need the allocator.
  proto::Packet packet = proto::Audio{0, 0, encoder.kind(), {}};
  proto::Audio& audio = *packet.get_if<proto::Audio>();
  std::vector<uint8_t> bytes;
  while (auto frame = frames.receive()) {
    if (!running(*shared)) {
      break;
    }
    const auto encoded = encoder.encode_into(*frame, audio.payload);
    frames.recycle(std::move(*frame)); // back to the capture callback
    if (!encoded) {
      log::warn(kLog,
                log::message("encode: {}", log::lazy([&] { return encoded.error().text(); })));
      continue;
    }
    audio.seq = seq;
    packet.encode_into(bytes);
    (void)socket.send(bytes);
    ++seq;
  }
}

} // namespace

bool is_timeout(const SocketError& error) {
  return error.is_timeout();
}

Result<Session> Session::join(const SocketAddress& server,
                              const std::string& name,
                              proto::CodecKind codec,
                              uint8_t channels,
                              unsigned jitter_depth,
                              SessionClock& clock,
                              std::stop_token stop) {
  const auto local = SocketAddress::parse(server.is_ipv6() ? "[::]:0" : "0.0.0.0:0");
  auto socket = UdpSocket::bind(*local);
  if (!socket) {
    return fail(std::move(socket.error()));
  }
  if (auto connected = socket->connect(server); !connected) {
    return fail(std::move(connected.error()).context("connecting to " + server.text()));
  }
  if (auto timeout = socket->set_read_timeout(kReadTimeout); !timeout) {
    return fail(std::move(timeout.error()));
  }

  const std::vector<uint8_t> join =
      proto::Packet(proto::Join{codec, kJoinFrameSamples, channels, name}).encode();
  const uint64_t deadline = clock.now_us() + micros(kJoinDeadline);
  std::optional<proto::TempoState> tempo;
  bool unusable_tempo_logged = false;
  std::vector<uint8_t> buffer(kReceiveBufferBytes);

  while (true) {
    if (stop.stop_requested()) {
      return fail(kJoinCancelled);
    }
    if (clock.now_us() >= deadline) {
      return fail("no answer from " + server.text() +
                  " after 5 s (is the server running and UDP port open?)");
    }
    if (auto sent = socket->send(join); !sent) {
      return fail(sent.error().text());
    }
    const uint64_t resend_at = clock.now_us() + micros(kJoinResend);
    while (clock.now_us() < resend_at) {
      // Each receive waits at most the read time-out.
      if (stop.stop_requested()) {
        return fail(kJoinCancelled);
      }
      auto received = clock.receive(*socket, buffer, resend_at);
      if (!received) {
        if (!is_timeout(received.error())) {
          log::debug(kLog,
                     log::message("recv: {}", log::lazy([&] { return received.error().text(); })));
          clock.sleep_until_us(clock.now_us() + micros(kJoinErrorPause));
        }
        continue;
      }
      auto packet = proto::Packet::decode(std::span<const uint8_t>(buffer.data(), *received));
      if (!packet) {
        continue;
      }
      if (const auto* welcome = packet->get_if<proto::Welcome>()) {
        // A frame size the codec cannot take would stall playback (a frame of
        // zero samples never fills a device period) and make the paced
        // threads spin: refuse the session and tell the server we are gone.
        if (auto frame_ok = proto::check_frame_samples(welcome->frame_samples); !frame_ok) {
          const proto::Packet leave = proto::Leave{};
          for (int i = 0; i < kLeaveCopies; ++i) {
            send_dropping_errors(*socket, leave);
          }
          return fail("the server's frame size is unusable: " + frame_ok.error().text());
        }
        const uint8_t session_channels = welcome->channels >= 2 ? 2 : 1;
        auto shared = std::make_shared<SessionShared>(
            welcome->id, welcome->frame_samples, session_channels, jitter_depth, tempo);
        return Session(std::move(shared), std::move(*socket), unusable_tempo_logged);
      }
      if (const auto* t = packet->get_if<proto::Tempo>()) {
        if (take_tempo(t->state, unusable_tempo_logged)) {
          tempo = t->state;
        }
      } else if (const auto* refused = packet->get_if<proto::Refused>()) {
        return fail("server refused to let us in: " + refused->reason);
      }
    }
  }
}

void Session::send(const proto::Packet& packet) {
  send_dropping_errors(socket_, packet);
}

void Session::leave() {
  shared_->running.store(false, std::memory_order_relaxed);
  const proto::Packet leave = proto::Leave{};
  for (int i = 0; i < kLeaveCopies; ++i) {
    send_dropping_errors(socket_, leave);
  }
}

Result<UdpSocket> Session::socket_clone() const {
  return socket_.clone();
}

Result<void> Session::spawn_receiver(SessionClock& clock) {
  auto recv_socket = socket_.clone();
  if (!recv_socket) {
    return fail(std::move(recv_socket.error()));
  }
  try {
    // Detached: "quorvel-recv" owns its socket handle and shared reference and
    // ends at most one read time-out after running is cleared.
    std::thread(
        recv_loop, shared_, std::move(*recv_socket), std::ref(clock), unusable_tempo_logged_)
        .detach();
  } catch (const std::system_error& e) {
    return fail(thread_error(e));
  }
  auto ping_socket = socket_.clone();
  if (!ping_socket) {
    return fail(std::move(ping_socket.error()));
  }
  try {
    // Detached: "quorvel-ping" owns its socket handle and shared reference and
    // ends before its next ping once running is cleared.
    std::thread(ping_thread, shared_, std::move(*ping_socket), std::ref(clock)).detach();
  } catch (const std::system_error& e) {
    return fail(thread_error(e));
  }
  return {};
}

Result<void> Session::spawn_sender(CaptureReceiver frames, proto::Encoder encoder) {
  auto send_socket = socket_.clone();
  if (!send_socket) {
    return fail(std::move(send_socket.error()));
  }
  try {
    // Detached: "quorvel-send" owns its socket handle, the receiving end of the
    // capture queue and the encoder; it ends when the queue loses its last
    // sender or with the first frame after running is cleared.
    std::thread(
        send_thread, shared_, std::move(*send_socket), std::move(frames), std::move(encoder))
        .detach();
  } catch (const std::system_error& e) {
    return fail(thread_error(e));
  }
  return {};
}

} // namespace quorvel::client
