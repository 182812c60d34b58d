/*
 * Holds the session state. handle takes one decoded packet from an endpoint, updates the player
 * map, tempo state and mix settings, and queues any replies in an Outgoing. Players are keyed by
 * endpoint and carry a 16-bit id from next_player_id. Joins and leaves raise a roster generation,
 * so roster_datagram re-encodes the roster, sorted by id, only after a change. Frequent log lines
 * go through per-kind limiters, and full-session refusals through a once-per-second limit that
 * counts the ones it skips.
 */
#include "quorvel/server/server.hpp"

#include "quorvel/common/log.hpp"
#include "quorvel/common/text.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/frame_period.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <stdexcept>

namespace quorvel::server {
namespace {

using log::Target;

// Ids are 16 bits and 0 is never given, so at most this many players can be told apart.
constexpr size_t kMaxPlayers = 65535;
// Beats beyond this overflow the clients' Link arithmetic once turned into microbeats.
constexpr double kMaxBeat = 1e9;
// Full-session refusals are logged at most once per this many microseconds, one second.
constexpr uint64_t kRefusalLogPeriodUs = 1'000'000;

// Clamps rather than wraps, so the largest uint64_t jitter becomes UINT_MAX instead of a small
// number.
unsigned saturate_unsigned(size_t value) {
  return static_cast<unsigned>(std::min<size_t>(value, std::numeric_limits<unsigned>::max()));
}

// The product is computed in size_t, so channels times frame cannot overflow uint16_t.
bool fits_pcm(uint8_t channels, uint16_t frame) {
  return size_t{channels} * frame <= proto::MAX_PCM_SAMPLES;
}

} // namespace

// The mix buffer holds two interleaved floats per sample and the mono buffer one.
Server::Server(const ServerConfig& config)
    : mix_buf_(2 * size_t{config.frame}, 0.0f)
    , mono_buf_(config.frame, 0.0f)
    , config_(config) {}

// The frame size is checked before anything is built, so a size the check refuses fails here with
// the check's own message.
Result<Server> Server::create(const ServerConfig& config, uint64_t now_us) {
  if (auto ok = proto::check_frame_samples(config.frame); !ok) {
    return fail(ok.error().text());
  }
  Server server(config);
  if (config.jitter > kMaxJitterStart) {
    log::warn(Target::Server,
              log::message("jitter buffer start depth capped at {} frames", kMaxJitterStart),
              log::field("requested", config.jitter));
    server.config_.jitter = kMaxJitterStart;
  }
  // The session starts at beat 0 at the creation time, with version 1 and author 0, which is never
  // a player id.
  server.tempo_.bpm = proto::clamp_bpm(config.tempo);
  server.tempo_.beat = 0.0;
  server.tempo_.origin_us = now_us;
  server.tempo_.quantum = config.quantum;
  server.tempo_.version = 1;
  server.tempo_.author = 0;
  server.next_id_ = 1;
  server.period_us_ = proto::frame_period_us(config.frame);
  return server;
}

const Player* Server::player(const Endpoint& at) const {
  auto it = players_.find(at);
  return it == players_.end() ? nullptr : &it->second;
}

Player* Server::player(const Endpoint& at) {
  auto it = players_.find(at);
  return it == players_.end() ? nullptr : &it->second;
}

// Returns a fresh Outgoing. The other overload appends to the caller's instead, which lets its
// buffers be reused.
Outgoing Server::handle(const Endpoint& from, const proto::Packet& packet, uint64_t now_us) {
  Outgoing out;
  handle(from, packet, now_us, out);
  return out;
}

void Server::handle(const Endpoint& from,
                    const proto::Packet& packet,
                    uint64_t now_us,
                    Outgoing& out) {
  // Any packet from a known endpoint, of any kind, refreshes last_seen_us before it is dispatched.
  auto it = players_.find(from);
  Player* sender = it == players_.end() ? nullptr : &it->second;
  if (sender != nullptr) {
    sender->last_seen_us = now_us;
  }

  if (auto* join_msg = packet.get_if<proto::Join>()) {
    join(from, *join_msg, now_us, out);
  } else if (auto* audio = packet.get_if<proto::Audio>()) {
    // Audio from an unknown endpoint is dropped. The sequence number lets the jitter buffer put
    // frames in order.
    if (sender != nullptr) {
      sender->jitter.push(audio->seq, proto::EncodedFrame{audio->codec, audio->payload});
    }
  } else if (auto* ping = packet.get_if<proto::Ping>()) {
    // Any sender gets a Pong, joined or not; it echoes the sender's timestamp next to the server's
    // own.
    out.push(from, proto::Pong{ping->sent_us, now_us});
  } else if (auto* tempo = packet.get_if<proto::Tempo>()) {
    change_tempo(from, tempo->state, now_us);
  } else if (auto* mix = packet.get_if<proto::SetMix>()) {
    // Only for someone present: an entry for a free id would be an unbounded
    // store, and would apply to whoever is given that id later.
    if (sender != nullptr && is_player_id(mix->peer)) {
      mix_settings_.set(sender->id, mix->peer, mix->gain, mix->pan);
    }
  } else if (packet.is<proto::Leave>()) {
    leave(from, now_us);
  }
  // Welcome, Pong, Roster and Refused only refresh last_seen_us.
}

// A known endpoint is answered again, and a join is refused when the session is full. Otherwise a
// codec and channel count are chosen, the player is added, and Welcome then Tempo are queued.
void Server::join(const Endpoint& from, proto::Join join, uint64_t now_us, Outgoing& out) {
  if (Player* known = player(from)) {
    // A repeated join (the first answer was lost): answer again and change
    // nothing but what it is owed. A Roster that came before the lost Welcome
    // was ignored, so the next one allowed follows this answer.
    out.push(from, proto::Welcome{known->id, proto::SAMPLE_RATE, config_.frame, known->channels});
    out.push(from, proto::Tempo{tempo_});
    known->tempo_version_sent = tempo_.version;
    known->tempo_sent_us = now_us;
    known->roster_sent = 0;
    return;
  }
  // The limit is the smaller of max_clients and the 65535 usable ids, so max_clients 0 refuses
  // every join.
  if (players_.size() >= std::min(config_.max_clients, kMaxPlayers)) {
    log_refusal(from, now_us);
    out.push(from, proto::Refused{"session is full"});
    return;
  }

  // A request for two or more channels gets stereo; anything else gets mono.
  uint8_t channels = join.channels >= 2 ? 2 : 1;
  proto::CodecKind kind = join.codec;
  if (kind == proto::CodecKind::Pcm16 && !fits_pcm(channels, config_.frame)) {
    if (log_limits_.pcm_too_large.admit(now_us)) {
      log::warn(Target::Server,
                "PCM frames too large for a datagram, using Opus",
                log::field("from", from));
    }
    kind = proto::CodecKind::Opus;
  }
  // If this encoder cannot be built, PCM is used instead, mono when stereo PCM would not fit the
  // frame. A failure to build PCM as well throws logic_error.
  auto encoder = proto::Encoder::create(kind, mix_bitrate(config_.bitrate, channels), channels);
  if (!encoder) {
    // Stereo PCM of the largest frames does not fit a datagram; mono always does.
    const bool mono_only = !fits_pcm(channels, config_.frame);
    if (log_limits_.codec_unavailable.admit(now_us)) {
      log::warn(Target::Server,
                log::message("codec {} unavailable ({}), using {}",
                             proto::codec_name(kind),
                             log::lazy([&] { return encoder.error().text(); }),
                             mono_only ? "mono PCM" : "PCM"),
                log::field("from", from));
    }
    if (mono_only) {
      channels = 1;
    }
    encoder = proto::Encoder::create(proto::CodecKind::Pcm16, 0, channels);
    if (!encoder) {
      throw std::logic_error("pcm always available");
    }
  }

  // The player limit above guarantees a free id, which next_player_id relies on to end its search.
  uint16_t id = next_player_id(*this);
  // A blank name becomes "player" followed by the id, such as "player7".
  std::string name = text::is_blank(join.name) ? fmt::format("player{}", id) : std::move(join.name);
  proto::CodecKind codec = encoder->kind();
  if (log_limits_.joined.admit(now_us)) {
    // Quoted: the name is the remote user's text, control characters included.
    log::info(Target::Server,
              "joined",
              log::field("from", from),
              log::field("id", id),
              log::field("name", log::lazy([&] { return text::quoted(name); })),
              log::field("channels", unsigned{channels}),
              log::field("codec", proto::codec_name(codec)));
  }

  players_.emplace(from,
                   Player{
                       proto::JitterBuffer(saturate_unsigned(config_.jitter),
                                           saturate_unsigned(config_.jitter_max)),
                       std::move(name),
                       proto::Decoder{},
                       std::move(*encoder),
                       now_us,
                       0,
                       id,
                       codec,
                       channels,
                       tempo_.version, // the Tempo below
                       now_us,
                       0, // owed its first roster
                       std::nullopt,
                       0,
                   });
  // Raising the generation makes the next roster_datagram call re-encode the roster.
  roster_changed();

  // The roster, its own included, follows from the next tick.
  out.push(from, proto::Welcome{id, proto::SAMPLE_RATE, config_.frame, channels});
  out.push(from, proto::Tempo{tempo_});
}

// Ignored for unknown endpoints, for a non-finite tempo or beat, and for beats beyond kMaxBeat. A
// non-finite quantum or one below kMinQuantum keeps the old quantum, and one above kMaxQuantum is
// capped. Every accepted change raises the version and records the sender as author.
void Server::change_tempo(const Endpoint& from, const proto::TempoState& state, uint64_t now_us) {
  const Player* sender = player(from);
  if (sender == nullptr || !std::isfinite(state.bpm) || !std::isfinite(state.beat) ||
      std::fabs(state.beat) > kMaxBeat) {
    return;
  }
  tempo_.bpm = proto::clamp_bpm(state.bpm);
  tempo_.beat = state.beat;
  tempo_.origin_us = state.origin_us;
  if (std::isfinite(state.quantum) && state.quantum >= kMinQuantum) {
    tempo_.quantum = std::min(state.quantum, kMaxQuantum);
  }
  tempo_.version += 1;
  tempo_.author = sender->id;
  if (log_limits_.tempo_change.admit(now_us)) {
    log::info(Target::Server,
              "tempo change",
              log::field("author", sender->id),
              log::field("tempo", tempo_.bpm));
  }
}

void Server::leave(const Endpoint& from, uint64_t now_us) {
  auto it = players_.find(from);
  if (it == players_.end()) {
    return;
  }
  uint16_t id = it->second.id;
  players_.erase(it);
  if (log_limits_.left.admit(now_us)) {
    log::info(Target::Server, "left", log::field("from", from), log::field("id", id));
  }
  // Removing the player's settings by id stops a later player who receives the same id from
  // inheriting them.
  mix_settings_.remove(id);
  roster_changed();
}

void Server::roster_changed() {
  ++roster_generation_;
}

// Re-encodes into the same reused buffer only when the generation has moved, so callers always
// receive a reference to roster_bytes_.
const std::vector<uint8_t>& Server::roster_datagram() {
  if (roster_encoded_generation_ != roster_generation_) {
    roster_packet(*this).encode_into(roster_bytes_);
    roster_encoded_generation_ = roster_generation_;
  }
  return roster_bytes_;
}

// Within a second of the last logged refusal, refusals are only counted. The next one logged
// reports that count as "suppressed" and resets it. Refusals at 0 s, 0.3 s and 0.9 s log once, and
// a refusal at 1.2 s then logs with suppressed 2.
void Server::log_refusal(const Endpoint& from, uint64_t now_us) {
  if (refusal_logged_us_ && now_us < *refusal_logged_us_ + kRefusalLogPeriodUs) {
    refusals_unlogged_ += 1;
    return;
  }
  refusal_logged_us_ = now_us;
  if (refusals_unlogged_ == 0) {
    log::warn(Target::Server, "session full, refusing join", log::field("from", from));
  } else {
    log::warn(Target::Server,
              "session full, refusing join",
              log::field("from", from),
              log::field("suppressed", refusals_unlogged_));
  }
  refusals_unlogged_ = 0;
}

// A linear scan over all players, bounded by the player limit.
bool Server::is_player_id(uint16_t id) const {
  return std::any_of(
      players_.begin(), players_.end(), [id](const auto& entry) { return entry.second.id == id; });
}

proto::Packet roster_packet(const Server& server) {
  proto::Roster roster;
  roster.players.reserve(server.players().size());
  for (const auto& [addr, p] : server.players()) {
    roster.players.push_back(proto::RosterEntry{p.id, p.name});
  }
  // Sorting by id makes the roster's order independent of the map's iteration order.
  std::sort(roster.players.begin(), roster.players.end(), [](const auto& a, const auto& b) {
    return a.id < b.id;
  });
  return roster;
}

// Starts at next_id_ and moves next_id_ past each candidate, wrapping from 65535 to 1 so 0 is
// never given. If next_id_ is 65535 and that id is taken, 1 is tried next. The loop ends only
// while some id is free.
uint16_t next_player_id(Server& server) {
  uint16_t candidate = server.next_id_;
  while (true) {
    server.next_id_ = candidate == 65535 ? 1 : static_cast<uint16_t>(candidate + 1);
    if (!server.is_player_id(candidate)) {
      return candidate;
    }
    candidate = server.next_id_;
  }
}

} // namespace quorvel::server
