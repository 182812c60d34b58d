#pragma once

#include "quorvel/common/error.hpp"
#include "quorvel/proto/mix.hpp"
#include "quorvel/proto/packet.hpp"
#include "quorvel/server/endpoint.hpp"
#include "quorvel/server/log_limit.hpp"
#include "quorvel/server/outgoing.hpp"
#include "quorvel/server/player.hpp"
#include "quorvel/server/server_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::server {

// The whole state of one jam session. Performs no input or output: every
// operation hands back the datagrams to send, and the program sends them.
//
// The session state (tempo and roster) changes at once with every Tempo, join,
// leave and time-out, but what is sent of it is coalesced, so no host can make
// the server send more than this to anyone: each player gets at most one Tempo
// per tick (and per half frame period) and at most one Roster per
// kRosterMinGapUs, always the latest state, sent by the tick. A joiner gets its
// Welcome and Tempo from handle() at once and its first Roster from the next
// tick. Each player is also sent the current Tempo and Roster again every
// kRepairUs (the same state and version), so that a lost datagram is repaired;
// a roster so large that this would exceed a tenth of the player's mix
// traffic waits until the mixes sent since the last one make it a tenth.
// Thread-safe: no (the program serialises all calls under one mutex).
// Realtime-safe: as each function says.
class Server {
 public:
  using Players = std::unordered_map<Endpoint, Player>;

  static constexpr uint64_t kRosterMinGapUs = 100'000;
  static constexpr uint64_t kRepairUs = 2'000'000;
  // A roster is refreshed once the mixes sent to the player since its last one
  // are kRepairShare times its size (and kRepairUs have passed).
  static constexpr uint64_t kRepairShare = 10;

  // Fails only for a frame size other than 120, 240 or 480. A starting jitter
  // depth above kMaxJitterStart is capped, with a warning. `now_us` is the
  // server clock at start, the origin of the initial tempo.
  static Result<Server> create(const ServerConfig& config, uint64_t now_us);

  Server(Server&&) = default;
  Server& operator=(Server&&) = default;

  // Applies one decoded datagram from `from` that arrived at `now_us` and
  // appends the replies to `out`; only a Join and a Ping are answered.
  // Throws std::logic_error only on a broken invariant (a PCM encoder that
  // cannot be made). Allocates the replies unless `out` has room; a join also
  // the player's state. An Audio from a player has no reply and allocates
  // nothing.
  void handle(const Endpoint& from, const proto::Packet& packet, uint64_t now_us, Outgoing& out);
  // The same into a new list.
  Outgoing handle(const Endpoint& from, const proto::Packet& packet, uint64_t now_us);

  // One frame period: drops silent players, then sends every player its
  // personal mix of all the others, and after the mixes the Tempo and Roster
  // due (see above), each broadcast encoded once. The datagrams replace the
  // contents of `out`, whose storage is reused, so an Audio entry keeps its
  // payload's storage. Realtime-safe: yes in a steady tick with `out` kept from
  // the last one, repairs included. Otherwise: the first ticks after a join
  // size the player's buffers, its entries and, on its first Opus frame, its
  // decoder state; a player gone frees its entry; a time-out frees the player;
  // the first roster after a change is built and encoded; a failed decode or
  // encode allocates its error text; and a log line is formatted when written.
  void tick(uint64_t now_us, Outgoing& out);
  // The same into a new list. Realtime-safe: no (allocates the list and every
  // payload).
  Outgoing tick(uint64_t now_us);

  // "{n} client(s), {bpm} bpm | {player} | ..." with the players' texts in byte
  // order; names are written with text::printable, so the line is safe to log.
  std::string status_line() const;

  const Players& players() const { return players_; }
  const Player* player(const Endpoint& at) const;
  Player* player(const Endpoint& at);
  const proto::MixSettings& mix_settings() const { return mix_settings_; }
  const ServerConfig& config() const { return config_; }
  const proto::TempoState& tempo() const { return tempo_; }
  uint16_t next_id() const { return next_id_; }

 private:
  friend uint16_t next_player_id(Server& server);

  explicit Server(const ServerConfig& config);

  void join(const Endpoint& from, proto::Join join, uint64_t now_us, Outgoing& out);
  void change_tempo(const Endpoint& from, const proto::TempoState& state, uint64_t now_us);
  void leave(const Endpoint& from, uint64_t now_us);
  void drop_silent(uint64_t now_us);
  void send_state(uint64_t now_us, Outgoing& out);
  void roster_changed();
  const std::vector<uint8_t>& roster_datagram();
  void log_refusal(const Endpoint& from, uint64_t now_us);
  bool is_player_id(uint16_t id) const;

  std::vector<std::pair<uint16_t, std::vector<float>>> decoded_; // stereo, per player
  std::vector<proto::MixSource> sources_; // views of decoded_ not silent, rebuilt each tick
  std::vector<float> decode_buf_;         // one frame in the player's own channel count
  std::vector<float> mix_buf_;            // one listener's stereo mix
  std::vector<float> mono_buf_;           // its down-mix for a mono listener
  Players players_;
  proto::MixSettings mix_settings_;
  ServerConfig config_;
  proto::TempoState tempo_;
  uint16_t next_id_ = 1;
  uint64_t period_us_ = 0;                 // of the frame
  uint64_t roster_generation_ = 1;         // +1 with every join, leave and time-out
  uint64_t roster_encoded_generation_ = 0; // of roster_bytes_
  std::vector<uint8_t> roster_bytes_;      // the Roster datagram, encoded once per change
  // Refused joins are logged at most once a second; these count the rest.
  std::optional<uint64_t> refusal_logged_us_;
  uint64_t refusals_unlogged_ = 0;
  // Lines other hosts cause, one limit per kind.
  struct LogLimits {
    LogLimit joined{"joined", log::Info};
    LogLimit pcm_too_large{"PCM frames too large for a datagram, using Opus", log::Warn};
    LogLimit codec_unavailable{"codec unavailable", log::Warn};
    LogLimit left{"left", log::Info};
    LogLimit timed_out{"timed out", log::Info};
    LogLimit tempo_change{"tempo change", log::Info};
    LogLimit decode_error{"decode error", log::Debug};
    void report(uint64_t now_us);
  } log_limits_;
};

// A Roster of every current player, sorted by id. Allocates.
proto::Packet roster_packet(const Server& server);

// A player id no current player holds, counting up from next_id and wrapping
// from 65535 to 1. Ends because the server never admits more than 65535 players.
// No allocation.
uint16_t next_player_id(Server& server);

} // namespace quorvel::server
