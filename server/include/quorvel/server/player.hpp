#pragma once

#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/jitter_buffer.hpp"
#include "quorvel/proto/packet.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::server {

// One admitted player, keyed in the Server by its UDP source address.
// Thread-safe: no (part of the Server's state).
struct Player {
  proto::JitterBuffer jitter; // frames this player sends
  std::string name;
  proto::Decoder decoder;                          // this player's uplink
  proto::Encoder encoder;                          // the personal mix sent back to this player
  uint64_t last_seen_us = 0;                       // server clock of the last datagram of any kind
  uint32_t out_seq = 0;                            // seq of the next Audio sent to this player
  uint16_t id = 0;                                 // never 0
  proto::CodecKind codec = proto::CodecKind::Opus; // what `encoder` produces
  uint8_t channels = 1; // 1 or 2: of the frames it sends and the mix it gets

  // What this player was last sent of the session state, and when (server
  // clock), so that changes reach it coalesced and lost datagrams are repaired.
  uint32_t tempo_version_sent = 0;
  uint64_t tempo_sent_us = 0;
  uint64_t roster_sent = 0;               // roster generation; 0: owed one
  std::optional<uint64_t> roster_sent_us; // none: never sent one
  uint64_t mix_bytes_since_roster = 0;    // datagram bytes of its mixes since then
};

} // namespace quorvel::server
