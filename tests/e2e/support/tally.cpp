/*
 * Counts what one listening peer receives and formats the totals. listen polls in 10 ms steps,
 * decodes each datagram, and updates the mix, tempo and roster counts along with the longest gap
 * between mixes. It stops once its predicate holds, and listen_for builds that predicate from a
 * deadline.
 */
#include "support/tally.hpp"

#include "support/steady_source.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvel::e2e {

using Clock = Tally::Clock;

namespace {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

} // namespace

double Tally::span() const {
  return seconds(end - start);
}

double Tally::mix_share() const {
  // Mixes over the periods the span holds: a 1 s span holds 400 periods, so 380 mixes gives 0.95.
  return mixes / (span() / kPeriodSeconds);
}

double Tally::source_share() const {
  // With no mixes the share is 0 rather than a division by zero.
  return mixes == 0 ? 0.0 : static_cast<double>(with_source) / static_cast<double>(mixes);
}

std::string Tally::text() const {
  return fmt::format(
      "{:.2f} s: {} mixes ({:.0f}% of the periods, longest gap {} ms, {:.0f}% with the source), {} "
      "Tempos ({:.1f} a second), {} Rosters ({:.1f} a second, {:.0f} kB/s)",
      span(),
      mixes,
      100 * mix_share(),
      std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count(),
      100 * source_share(),
      tempos,
      tempos / span(),
      rosters,
      rosters / span(),
      roster_bytes / span() / 1000);
}

void listen(UdpPeer& peer, Tally& tally, const std::function<bool()>& done) {
  // Gaps count from the tally's start, so a late first mix shows as a gap.
  auto last_mix = tally.start;
  while (!done()) {
    // The 10 ms time-out makes sure done() is checked at least that often even when nothing
    // arrives.
    auto datagram = peer.receive_bytes(std::chrono::milliseconds(10));
    // Time is taken before decoding, so decoding cost does not shift the measured gaps.
    const auto now = Clock::now();
    if (!datagram) {
      continue;
    }
    auto packet = proto::Packet::decode(datagram->bytes);
    if (!packet) {
      continue;
    }
    if (const auto* mix = packet->get_if<proto::Audio>()) {
      ++tally.mixes;
      tally.with_source += SteadySource::heard_in(*mix) ? 1 : 0;
      tally.longest_gap = std::max(tally.longest_gap, now - last_mix);
      last_mix = now;
    } else if (const auto* tempo = packet->get_if<proto::Tempo>()) {
      ++tally.tempos;
      tally.last_tempo = tempo->state;
    } else if (auto* roster = packet->get_if<proto::Roster>()) {
      ++tally.rosters;
      tally.roster_bytes += datagram->bytes.size();
      tally.last_roster = std::move(*roster);
      tally.last_roster_at = now;
    }
  }
  tally.end = Clock::now();
  // The stretch after the last mix also counts, so a stream that stops early shows as a long gap.
  tally.longest_gap = std::max(tally.longest_gap, tally.end - last_mix);
}

void listen_for(UdpPeer& peer, Tally& tally, Clock::duration d) {
  const auto until = tally.start + d;
  // The deadline counts from tally.start, not from this call, so time spent before listening
  // shortens the listen.
  listen(peer, tally, [&] { return Clock::now() >= until; });
}

} // namespace quorvel::e2e
