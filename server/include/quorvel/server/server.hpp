#pragma once

#include "quorvel/common/error.hpp"
#include "quorvel/proto/mix.hpp"
#include "quorvel/proto/packet.hpp"
#include "quorvel/server/endpoint.hpp"
#include "quorvel/server/player.hpp"
#include "quorvel/server/server_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::server {

// Datagrams to send, each with its destination, in sending order.
using Outgoing = std::vector<std::pair<Endpoint, proto::Packet>>;

// The whole state of one jam session. Performs no input or output: every
// operation hands back the datagrams to send, and the program sends them.
// Thread-safe: no (the program serialises all calls under one mutex).
// Realtime-safe: as each function says.
class Server {
 public:
  using Players = std::unordered_map<Endpoint, Player>;

  // Fails only for a frame size other than 120, 240 or 480. A starting jitter
  // depth above kMaxJitterStart is capped, with a warning. `now_us` is the
  // server clock at start, the origin of the initial tempo.
  static Result<Server> create(const ServerConfig& config, uint64_t now_us);

  Server(Server&&) = default;
  Server& operator=(Server&&) = default;

  // Applies one decoded datagram from `from` that arrived at `now_us`.
  // Throws std::logic_error only on a broken invariant (a PCM encoder that
  // cannot be made). Allocates the replies; a join also the player's state. An
  // Audio from a player has no reply and allocates nothing.
  Outgoing handle(const Endpoint& from, const proto::Packet& packet, uint64_t now_us);

  // One frame period: drops silent players, then sends every player its
  // personal mix of all the others. The datagrams replace the contents of
  // `out`, whose entries are reused, so an Audio entry keeps its payload's
  // storage. Realtime-safe: yes in a steady tick with `out` kept from the last
  // one. Otherwise: the first ticks after a join size the player's buffers, its
  // entry and, on its first Opus frame, its decoder state; a player gone frees
  // its entry; a time-out frees the player and sends a roster; a failed decode
  // or encode allocates its error text, and a debug line is formatted when that
  // level is on.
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
  void change_tempo(const Endpoint& from, const proto::TempoState& state, Outgoing& out);
  void leave(const Endpoint& from, Outgoing& out);
  void drop_silent(uint64_t now_us, Outgoing& out);
  void log_refusal(const Endpoint& from, uint64_t now_us);
  bool is_player_id(uint16_t id) const;

  std::vector<std::pair<uint16_t, std::vector<float>>> decoded_; // stereo, per player
  std::vector<proto::MixSource> sources_; // views of decoded_, rebuilt each tick
  std::vector<float> decode_buf_;         // one frame in the player's own channel count
  std::vector<float> mix_buf_;            // one listener's stereo mix
  std::vector<float> mono_buf_;           // its down-mix for a mono listener
  Players players_;
  proto::MixSettings mix_settings_;
  ServerConfig config_;
  proto::TempoState tempo_;
  uint16_t next_id_ = 1;
  // Refused joins are logged at most once a second; these count the rest.
  std::optional<uint64_t> refusal_logged_us_;
  uint64_t refusals_unlogged_ = 0;
};

// A Roster of every current player, sorted by id. Allocates.
proto::Packet roster_packet(const Server& server);

// Appends one copy of `packet` per current player, addressed to that player.
// Allocates.
void broadcast(const Server& server, const proto::Packet& packet, Outgoing& out);

// A player id no current player holds, counting up from next_id and wrapping
// from 65535 to 1. Ends because the server never admits more than 65535 players.
// No allocation.
uint16_t next_player_id(Server& server);

} // namespace quorvel::server
