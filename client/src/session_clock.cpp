#include "quorvel/client/session_clock.hpp"

#include "quorvel/proto/clock.hpp"

#include <chrono>
#include <thread>

namespace quorvel::client {

namespace {

class SteadySessionClock final : public SessionClock {
 public:
  uint64_t now_us() override { return proto::now_us(); }

  void sleep_until_us(uint64_t t_us) override {
    const uint64_t now = proto::now_us();
    if (t_us > now) {
      std::this_thread::sleep_for(std::chrono::microseconds(t_us - now));
    }
  }

  tl::expected<size_t, SocketError>
  receive(UdpSocket& socket, std::span<uint8_t> buffer, uint64_t /*until_us*/) override {
    return socket.receive(buffer);
  }
};

} // namespace

SessionClock& steady_session_clock() {
  // Never destroyed: a detached session thread may still wake in it while the
  // process exits.
  static SteadySessionClock* const clock = new SteadySessionClock();
  return *clock;
}

} // namespace quorvel::client
