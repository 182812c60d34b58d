#pragma once

#include "quorvel/client/capture_queue.hpp"
#include "quorvel/client/session_clock.hpp"
#include "quorvel/client/session_shared.hpp"
#include "quorvel/client/udp_socket.hpp"
#include "quorvel/common/error.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/packet.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace quorvel::client {

// The client's side of the UDP conversation with the server: the result of the
// join handshake. Owned by the engine thread once start-up is done.
// Thread-safe: no (one owner thread; the threads it starts have their own
// socket handles). Realtime-safe: no.
class Session {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{250};
  static constexpr std::chrono::milliseconds kJoinResend{500};
  static constexpr std::chrono::seconds kJoinDeadline{5};
  // The server's own time-out for players: when nothing but Pongs (which the
  // server gives anyone) has arrived for this long, the server is gone or has
  // dropped us without a word.
  static constexpr std::chrono::seconds kServerSilence{5};
  // The largest UDP payload, so that every datagram (a roster of many long
  // names included) arrives whole.
  static constexpr size_t kReceiveBufferBytes = 65535;

  // Binds a local socket of the server address's family, connects it and sends
  // the Join every 500 ms of `clock` until a Welcome or a Refused arrives, at
  // most 5 s. A usable Tempo (usable_session_tempo) that arrives before the
  // Welcome seeds the session tempo. Blocks the calling thread; a stop request
  // ends the join with kJoinCancelled within one read time-out.
  static Result<Session> join(const SocketAddress& server,
                              const std::string& name,
                              proto::CodecKind codec,
                              uint8_t channels,
                              unsigned jitter_depth,
                              SessionClock& clock = steady_session_clock(),
                              std::stop_token stop = {});

  // Encodes and sends; a send error is dropped. Allocates.
  void send(const proto::Packet& packet);
  // Clears running, then sends Leave three times; send errors are dropped.
  void leave();
  Result<UdpSocket> socket_clone() const;

  // Starts the detached threads "quorvel-recv", then "quorvel-ping", each with
  // its own socket handle and shared reference. Both keep time by `clock`,
  // which must outlive them: the Pings carry it, the receive thread stamps the
  // Pongs with it and ends the session, as a Refused would, once the server has
  // sent nothing but Pongs for kServerSilence. The receive thread stores only
  // usable Tempos as the session tempo and logs the first unusable one.
  Result<void> spawn_receiver(SessionClock& clock = steady_session_clock());
  // Starts the detached thread "quorvel-send", which encodes the captured
  // frames and sends them until the queue loses its last sender or running is
  // cleared.
  Result<void> spawn_sender(CaptureReceiver frames, proto::Encoder encoder);

  const std::shared_ptr<SessionShared>& shared() const { return shared_; }

 private:
  Session(std::shared_ptr<SessionShared> shared, UdpSocket socket, bool unusable_tempo_logged)
      : shared_(std::move(shared))
      , socket_(std::move(socket))
      , unusable_tempo_logged_(unusable_tempo_logged) {}

  std::shared_ptr<SessionShared> shared_;
  UdpSocket socket_;
  bool unusable_tempo_logged_; // during the join: the receive thread logs no more
};

// The error of a join ended by a stop request.
inline constexpr const char* kJoinCancelled = "joining was cancelled";

// A read time-out on the socket: "would block" or "timed out".
// Thread-safe: yes. Realtime-safe: yes.
bool is_timeout(const SocketError& error);

} // namespace quorvel::client
