#pragma once

#include "quorvel/proto/packet.hpp"
#include "support/udp_peer.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::e2e {

// What one player received over a stretch of time: its mixes (and how many
// held a SteadySource alone), Tempos and Rosters.
struct Tally {
  using Clock = std::chrono::steady_clock;
  // The server's frame period the tests run at.
  static constexpr double kPeriodSeconds = 0.0025;

  Clock::time_point start = Clock::now();
  Clock::time_point end = start;
  size_t mixes = 0;
  size_t with_source = 0;
  Clock::duration longest_gap{}; // between two mixes, or a mix and either end
  size_t tempos = 0;
  std::optional<proto::TempoState> last_tempo;
  size_t rosters = 0;
  size_t roster_bytes = 0;
  std::optional<proto::Roster> last_roster;
  std::optional<Clock::time_point> last_roster_at;

  double span() const;
  // Of the server's 2.5 ms periods.
  double mix_share() const;
  // Of the mixes.
  double source_share() const;
  std::string text() const;
};

// Reads everything `peer` receives into `tally` until `done()` holds; the
// stream is read throughout, so what is counted is what the server sent, give
// or take a read.
void listen(UdpPeer& peer, Tally& tally, const std::function<bool()>& done);
void listen_for(UdpPeer& peer, Tally& tally, std::chrono::steady_clock::duration d);

} // namespace quorvel::e2e
