#pragma once

#include "quorvel/client/udp_socket.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>

namespace quorvel::client {

// The time of the session's paced code: the join's resends and give-up, the
// ping cadence, the silence time-out, the tone and the device-less output.
// steady_session_clock() is the real one; tests give a virtual one, whose time
// moves only when the test moves it. A clock must outlive every thread that
// was given it.
class SessionClock {
 public:
  virtual ~SessionClock() = default;

  // Monotonic microseconds. The steady clock counts on proto::now_us's scale:
  // the Pings carry it and the engine sets it against the server's clock.
  // Thread-safe: yes. Realtime-safe: yes (steady clock, after the process's
  // first proto::now_us).
  virtual uint64_t now_us() = 0;

  // Returns once now_us() has reached t_us; at once when it has already.
  // Thread-safe: yes. Realtime-safe: the steady clock makes one sleeping
  // system call and nothing else.
  virtual void sleep_until_us(uint64_t t_us) = 0;

  // Receives one datagram, or fails with a time-out. The caller waits for
  // nothing later than until_us: the steady clock makes one real blocking
  // receive, bounded by the socket's read time-out, and leaves it to the
  // caller to look at the time again; a virtual clock ends the wait once its
  // time has reached until_us.
  // Thread-safe: one thread per socket handle. Realtime-safe: no (a blocking
  // system call).
  virtual tl::expected<size_t, SocketError>
  receive(UdpSocket& socket, std::span<uint8_t> buffer, uint64_t until_us) = 0;
};

// The process's steady clock (proto::now_us, real sleeps and receives), alive
// until the process ends. Thread-safe: yes. Realtime-safe: its calls yes; the
// first call of steady_session_clock itself allocates it.
SessionClock& steady_session_clock();

} // namespace quorvel::client
