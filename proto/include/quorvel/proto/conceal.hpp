#pragma once

#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/jitter_buffer.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace quorvel::proto {

// What one frame period played.
struct FrameOutcome {
  enum Kind { Decoded, Concealed, Silence };
  Kind kind = Silence;
  // Why the period's frame did not decode; out then holds concealment.
  std::optional<CodecError> error;
  bool operator==(const FrameOutcome&) const = default;
};

// Fills all of out for one popped frame of a stream with `channels` channels,
// the same way on server and client: a frame is decoded, and concealed when it
// does not decode; a missing frame is concealed; a buffer not yet ready gives
// silence. Logs nothing: the caller decides what an error is worth.
// Thread-safe: no (one decoder per stream). Realtime-safe: yes once the stream's
// frame size has been decoded (no allocation, no lock, no log, no system call),
// frames that fail to decode included.
FrameOutcome decode_or_conceal(Decoder& decoder,
                               const PopResult& popped,
                               uint8_t channels,
                               std::span<float> out);

} // namespace quorvel::proto
