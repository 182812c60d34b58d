#include "quorvel/server/server.hpp"

#include "quorvel/common/log.hpp"
#include "quorvel/common/text.hpp"
#include "quorvel/proto/codec.hpp"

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
constexpr uint64_t kRefusalLogPeriodUs = 1'000'000;

unsigned saturate_unsigned(size_t value) {
  return static_cast<unsigned>(std::min<size_t>(value, std::numeric_limits<unsigned>::max()));
}

bool fits_pcm(uint8_t channels, uint16_t frame) {
  return size_t{channels} * frame <= proto::MAX_PCM_SAMPLES;
}

} // namespace

Server::Server(const ServerConfig& config)
    : mix_buf_(2 * size_t{config.frame}, 0.0f)
    , mono_buf_(config.frame, 0.0f)
    , config_(config) {}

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
  server.tempo_.bpm = proto::clamp_bpm(config.tempo);
  server.tempo_.beat = 0.0;
  server.tempo_.origin_us = now_us;
  server.tempo_.quantum = config.quantum;
  server.tempo_.version = 1;
  server.tempo_.author = 0;
  server.next_id_ = 1;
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

Outgoing Server::handle(const Endpoint& from, const proto::Packet& packet, uint64_t now_us) {
  Outgoing out;
  auto it = players_.find(from);
  Player* sender = it == players_.end() ? nullptr : &it->second;
  if (sender != nullptr) {
    sender->last_seen_us = now_us;
  }

  if (auto* join_msg = packet.get_if<proto::Join>()) {
    join(from, *join_msg, now_us, out);
  } else if (auto* audio = packet.get_if<proto::Audio>()) {
    if (sender != nullptr) {
      sender->jitter.push(audio->seq, proto::EncodedFrame{audio->codec, audio->payload});
    }
  } else if (auto* ping = packet.get_if<proto::Ping>()) {
    out.emplace_back(from, proto::Pong{ping->sent_us, now_us});
  } else if (auto* tempo = packet.get_if<proto::Tempo>()) {
    change_tempo(from, tempo->state, out);
  } else if (auto* mix = packet.get_if<proto::SetMix>()) {
    // Only for someone present: an entry for a free id would be an unbounded
    // store, and would apply to whoever is given that id later.
    if (sender != nullptr && is_player_id(mix->peer)) {
      mix_settings_.set(sender->id, mix->peer, mix->gain, mix->pan);
    }
  } else if (packet.is<proto::Leave>()) {
    leave(from, out);
  }
  // Welcome, Pong, Roster and Refused only refresh last_seen_us.
  return out;
}

void Server::join(const Endpoint& from, proto::Join join, uint64_t now_us, Outgoing& out) {
  if (const Player* known = player(from)) {
    // A repeated join (the first answer was lost): answer again, change nothing.
    out.emplace_back(from,
                     proto::Welcome{known->id, proto::SAMPLE_RATE, config_.frame, known->channels});
    out.emplace_back(from, proto::Tempo{tempo_});
    return;
  }
  if (players_.size() >= std::min(config_.max_clients, kMaxPlayers)) {
    log_refusal(from, now_us);
    out.emplace_back(from, proto::Refused{"session is full"});
    return;
  }

  uint8_t channels = join.channels >= 2 ? 2 : 1;
  proto::CodecKind kind = join.codec;
  if (kind == proto::CodecKind::Pcm16 && !fits_pcm(channels, config_.frame)) {
    log::warn(Target::Server,
              "PCM frames too large for a datagram, using Opus",
              log::field("from", from));
    kind = proto::CodecKind::Opus;
  }
  auto encoder = proto::Encoder::create(kind, mix_bitrate(config_.bitrate, channels), channels);
  if (!encoder) {
    // Stereo PCM of the largest frames does not fit a datagram; mono always does.
    const bool mono_only = !fits_pcm(channels, config_.frame);
    log::warn(Target::Server,
              log::message("codec {} unavailable ({}), using {}",
                           proto::codec_name(kind),
                           log::lazy([&] { return encoder.error().text(); }),
                           mono_only ? "mono PCM" : "PCM"),
              log::field("from", from));
    if (mono_only) {
      channels = 1;
    }
    encoder = proto::Encoder::create(proto::CodecKind::Pcm16, 0, channels);
    if (!encoder) {
      throw std::logic_error("pcm always available");
    }
  }

  uint16_t id = next_player_id(*this);
  std::string name = text::is_blank(join.name) ? fmt::format("player{}", id) : std::move(join.name);
  proto::CodecKind codec = encoder->kind();
  // Quoted: the name is the remote user's text, control characters included.
  log::info(Target::Server,
            "joined",
            log::field("from", from),
            log::field("id", id),
            log::field("name", log::lazy([&] { return text::quoted(name); })),
            log::field("channels", unsigned{channels}),
            log::field("codec", proto::codec_name(codec)));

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
                   });

  out.emplace_back(from, proto::Welcome{id, proto::SAMPLE_RATE, config_.frame, channels});
  out.emplace_back(from, proto::Tempo{tempo_});
  broadcast(*this, roster_packet(*this), out);
}

void Server::change_tempo(const Endpoint& from, const proto::TempoState& state, Outgoing& out) {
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
  log::info(Target::Server,
            "tempo change",
            log::field("author", sender->id),
            log::field("tempo", tempo_.bpm));
  broadcast(*this, proto::Tempo{tempo_}, out);
}

void Server::leave(const Endpoint& from, Outgoing& out) {
  auto it = players_.find(from);
  if (it == players_.end()) {
    return;
  }
  uint16_t id = it->second.id;
  players_.erase(it);
  log::info(Target::Server, "left", log::field("from", from), log::field("id", id));
  mix_settings_.remove(id);
  broadcast(*this, roster_packet(*this), out);
}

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
  std::sort(roster.players.begin(), roster.players.end(), [](const auto& a, const auto& b) {
    return a.id < b.id;
  });
  return roster;
}

void broadcast(const Server& server, const proto::Packet& packet, Outgoing& out) {
  for (const auto& [addr, p] : server.players()) {
    out.emplace_back(addr, packet);
  }
}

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
