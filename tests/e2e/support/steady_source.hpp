#pragma once

#include "quorvel/proto/packet.hpp"
#include "support/udp_peer.hpp"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace quorvel::e2e {

// A player sending a steady level (a mono PCM frame of 120 samples) a 400th
// slower than the server's period of 2.5 ms, as a player whose sound card's
// clock runs slow would, and a Ping from each of the other peers every 250 ms
// so that none of them times out, until the object goes. Its frames come a
// 400th of a period later each period, so within a second they have come at
// every instant of the server's period: what is seen of them does not depend
// on when in the period they happen to arrive. The source must have joined
// with PCM, 120 samples, one channel.
class SteadySource {
 public:
  static constexpr float kLevel = 0.25f;

  SteadySource(UdpPeer& source, std::vector<UdpPeer*> others, uint16_t port);
  ~SteadySource();
  SteadySource(const SteadySource&) = delete;
  SteadySource& operator=(const SteadySource&) = delete;

  // True when a mono PCM mix of the source alone holds its level throughout.
  static bool heard_in(const proto::Audio& mix);

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace quorvel::e2e
