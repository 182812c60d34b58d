#include "quorvel/common/log.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/conceal.hpp"
#include "quorvel/proto/mix.hpp"
#include "quorvel/server/listener_mix.hpp"
#include "quorvel/server/server.hpp"

#include <algorithm>

namespace quorvel::server {
namespace {

using log::Target;

// What a datagram costs a downlink beyond its own bytes: the IPv4 and UDP headers.
constexpr uint64_t kDatagramOverhead = 28;
// An Audio datagram's bytes before its payload.
constexpr uint64_t kAudioHeaderBytes = 11;

uint64_t elapsed(uint64_t now_us, uint64_t then_us) {
  return now_us > then_us ? now_us - then_us : 0;
}

} // namespace

void Server::LogLimits::report(uint64_t now_us) {
  for (LogLimit* limit : {&joined,
                          &pcm_too_large,
                          &codec_unavailable,
                          &left,
                          &timed_out,
                          &tempo_change,
                          &decode_error}) {
    limit->report(now_us);
  }
}

void Server::drop_silent(uint64_t now_us) {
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
    if (log_limits_.timed_out.admit(now_us)) {
      log::info(Target::Server, "timed out", log::field("addr", addr), log::field("id", id));
    }
    mix_settings_.remove(id);
  }
  roster_changed();
}

void Server::send_state(uint64_t now_us, Outgoing& out) {
  size_t tempo = Outgoing::kOwn; // the broadcast, once encoded
  for (auto& [addr, p] : players_) {
    const uint64_t since = elapsed(now_us, p.tempo_sent_us);
    // Half a period apart at least, so back-to-back ticks that catch up send one.
    const bool changed = p.tempo_version_sent != tempo_.version && since >= period_us_ / 2;
    if (!changed && since < kRepairUs) {
      continue;
    }
    if (tempo == Outgoing::kOwn) {
      tempo = out.add_broadcast(proto::Packet(proto::Tempo{tempo_}));
    }
    out.push_broadcast(addr, tempo);
    p.tempo_version_sent = tempo_.version;
    p.tempo_sent_us = now_us;
  }

  size_t roster = Outgoing::kOwn;
  for (auto& [addr, p] : players_) {
    bool due = !p.roster_sent_us.has_value();
    if (!due) {
      const uint64_t since = elapsed(now_us, *p.roster_sent_us);
      if (p.roster_sent != roster_generation_) {
        due = since >= kRosterMinGapUs;
      } else {
        due =
            since >= kRepairUs && p.mix_bytes_since_roster >=
                                      kRepairShare * (roster_datagram().size() + kDatagramOverhead);
      }
    }
    if (!due) {
      continue;
    }
    if (roster == Outgoing::kOwn) {
      roster = out.add_broadcast(std::span<const uint8_t>(roster_datagram()));
    }
    out.push_broadcast(addr, roster);
    p.roster_sent = roster_generation_;
    p.roster_sent_us = now_us;
    p.mix_bytes_since_roster = 0;
  }
}

Outgoing Server::tick(uint64_t now_us) {
  Outgoing out;
  tick(now_us, out);
  return out;
}

void Server::tick(uint64_t now_us, Outgoing& out) {
  // Entries of the last tick are overwritten in place, so an Audio keeps its
  // payload's storage.
  out.clear();
  drop_silent(now_us);

  const size_t frame = config_.frame;
  decoded_.resize(players_.size());
  sources_.clear();
  sources_.reserve(players_.size());
  size_t index = 0;
  for (auto& [addr, p] : players_) {
    auto& [id, samples] = decoded_[index++];
    id = p.id;
    samples.resize(2 * frame);
    decode_buf_.resize(size_t{p.channels} * frame);

    const proto::FrameOutcome played =
        proto::decode_or_conceal(p.decoder, p.jitter.pop(), p.channels, decode_buf_);
    if (played.error && log_limits_.decode_error.admit(now_us)) {
      log::debug(Target::Server,
                 log::message("decode error: {}", log::lazy([&] { return played.error->text(); })),
                 log::field("id", p.id));
    }

    if (p.channels == 2) {
      std::copy(decode_buf_.begin(), decode_buf_.end(), samples.begin());
    } else {
      proto::mono_to_stereo(decode_buf_, samples);
    }
    // A player still buffering (every joiner for its first periods) adds
    // nothing to any mix, to the bit: each sum starts at +0.0, which adding
    // +0.0 leaves as it is. Leaving it out spares every listener its samples.
    if (played.kind != proto::FrameOutcome::Silence) {
      sources_.push_back(proto::MixSource{id, samples});
    }
  }

  for (auto& [addr, p] : players_) {
    mix_for_listener(mix_settings_, p.id, sources_, mix_buf_);
    std::span<const float> frame_out = mix_buf_;
    if (p.channels != 2) {
      proto::stereo_to_mono(mix_buf_, mono_buf_);
      frame_out = mono_buf_;
    }
    proto::Packet& packet = out.push_in_place(addr).packet;
    auto* audio = packet.get_if<proto::Audio>();
    if (audio == nullptr) {
      audio = &packet.kind.emplace<proto::Audio>();
    }
    const auto encoded = p.encoder.encode_into(frame_out, audio->payload);
    if (!encoded) {
      // Skipped without advancing out_seq, so the listener's sequence stays
      // gap-free; the entry is taken by the next listener.
      out.pop();
      log::debug(
          Target::Server,
          log::message("encode error: {}", log::lazy([&] { return encoded.error().text(); })),
          log::field("id", p.id));
      continue;
    }
    audio->peer = 0;
    audio->seq = p.out_seq;
    audio->codec = p.codec;
    p.out_seq += 1;
    p.mix_bytes_since_roster += kAudioHeaderBytes + audio->payload.size() + kDatagramOverhead;
  }

  // After the mixes, which a large roster would otherwise hold up.
  send_state(now_us, out);
  log_limits_.report(now_us);
  // Frees only the entries of listeners gone since the last tick.
  out.drop_unused_entries();
}

} // namespace quorvel::server
