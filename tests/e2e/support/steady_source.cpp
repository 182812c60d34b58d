/*
 * Runs a thread that sends a constant-level frame from the source once per slightly long period,
 * with occasional pings from the other peers. The static check recognises that level in a received
 * mix. The destructor sets the stop flag and joins, so sending ends before the peers may go.
 */
#include "support/steady_source.hpp"

#include "quorvel/proto/codec.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvel::e2e {

using Clock = std::chrono::steady_clock;

SteadySource::SteadySource(UdpPeer& source, std::vector<UdpPeer*> others, uint16_t port)
    : thread_([this, &source, others = std::move(others), port] {
      // 2.5 ms and a 400th of it: a period's shift a second.
      constexpr auto kPeriod = std::chrono::nanoseconds(2'506'250);
      const auto frame = proto::f32_to_pcm16(std::vector<float>(120, kLevel));
      auto next = Clock::now();
      for (uint32_t seq = 0; !stop_; ++seq) {
        source.send(port, proto::Audio{0, seq, proto::CodecKind::Pcm16, frame});
        // Every 100th frame, about every 250 ms, each other peer pings.
        if (seq % 100 == 0) {
          for (UdpPeer* peer : others) {
            peer->send(port, proto::Ping{seq});
          }
        }
        // Stepping from the previous deadline rather than from now keeps sleep overshoot from
        // adding up, so the drift stays at 6.25 µs a period.
        next += kPeriod;
        std::this_thread::sleep_until(next);
      }
    }) {}

SteadySource::~SteadySource() {
  stop_ = true;
  thread_.join();
}

bool SteadySource::heard_in(const proto::Audio& mix) {
  // PCM16 takes two bytes per sample; a mix of any length other than 120 samples is not heard.
  std::vector<float> samples(mix.payload.size() / 2);
  proto::pcm16_to_f32(mix.payload, samples);
  return samples.size() == 120 && std::all_of(samples.begin(), samples.end(), [](float s) {
           // The 1e-3 tolerance absorbs the 16-bit rounding of 0.25 on its way there and back.
           return std::fabs(s - kLevel) < 1e-3f;
         });
}

} // namespace quorvel::e2e
