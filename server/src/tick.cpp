#include "quorvel/common/log.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/conceal.hpp"
#include "quorvel/proto/mix.hpp"
#include "quorvel/server/listener_mix.hpp"
#include "quorvel/server/server.hpp"

#include <algorithm>

namespace quorvel::server {

using log::Target;

void Server::drop_silent(uint64_t now_us, Outgoing& out) {
  // Stays empty, and so allocates nothing, in an ordinary tick.
  std::vector<Endpoint> silent;
  for (const auto& [addr, p] : players_) {
    uint64_t silence = now_us > p.last_seen_us ? now_us - p.last_seen_us : 0;
    if (silence > config_.timeout_us) {
      silent.push_back(addr);
    }
  }
  if (silent.empty()) {
    return;
  }
  for (const auto& addr : silent) {
    auto it = players_.find(addr);
    uint16_t id = it->second.id;
    players_.erase(it);
    log::info(Target::Server, "timed out", log::field("addr", addr), log::field("id", id));
    mix_settings_.remove(id);
  }
  broadcast(*this, roster_packet(*this), out);
}

Outgoing Server::tick(uint64_t now_us) {
  Outgoing out;
  tick(now_us, out);
  return out;
}

void Server::tick(uint64_t now_us, Outgoing& out) {
  // Entries of the last tick are overwritten in place, so an Audio keeps its
  // payload's storage; `used` counts the entries of this tick.
  size_t used = 0;
  auto next_entry = [&]() -> std::pair<Endpoint, proto::Packet>& {
    if (used == out.size()) {
      out.emplace_back();
    }
    return out[used++];
  };

  Outgoing rosters; // filled only when a player times out
  drop_silent(now_us, rosters);
  for (auto& entry : rosters) {
    next_entry() = std::move(entry);
  }
  out.reserve(rosters.size() + players_.size());

  const size_t frame = config_.frame;
  decoded_.resize(players_.size());
  size_t index = 0;
  for (auto& [addr, p] : players_) {
    auto& [id, samples] = decoded_[index++];
    id = p.id;
    samples.resize(2 * frame);
    decode_buf_.resize(size_t{p.channels} * frame);

    const proto::FrameOutcome played =
        proto::decode_or_conceal(p.decoder, p.jitter.pop(), p.channels, decode_buf_);
    if (played.error) {
      log::debug(Target::Server,
                 log::message("decode error: {}", log::lazy([&] { return played.error->text(); })),
                 log::field("id", p.id));
    }

    if (p.channels == 2) {
      std::copy(decode_buf_.begin(), decode_buf_.end(), samples.begin());
    } else {
      proto::mono_to_stereo(decode_buf_, samples);
    }
  }

  sources_.clear();
  for (const auto& [id, samples] : decoded_) {
    sources_.push_back(proto::MixSource{id, samples});
  }

  for (auto& [addr, p] : players_) {
    mix_for_listener(mix_settings_, p.id, sources_, mix_buf_);
    std::span<const float> frame_out = mix_buf_;
    if (p.channels != 2) {
      proto::stereo_to_mono(mix_buf_, mono_buf_);
      frame_out = mono_buf_;
    }
    auto& [to, packet] = next_entry();
    auto* audio = packet.get_if<proto::Audio>();
    if (audio == nullptr) {
      audio = &packet.kind.emplace<proto::Audio>();
    }
    const auto encoded = p.encoder.encode_into(frame_out, audio->payload);
    if (!encoded) {
      // Skipped without advancing out_seq, so the listener's sequence stays
      // gap-free; the entry is taken by the next listener.
      --used;
      log::debug(
          Target::Server,
          log::message("encode error: {}", log::lazy([&] { return encoded.error().text(); })),
          log::field("id", p.id));
      continue;
    }
    to = addr;
    audio->peer = 0;
    audio->seq = p.out_seq;
    audio->codec = p.codec;
    p.out_seq += 1;
  }
  // Shrinking frees only the entries of listeners gone since the last tick.
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(used), out.end());
}

} // namespace quorvel::server
