/*
 * Turns one jitter-buffer pop into a frame of audio. A present frame is decoded, and if decoding
 * fails it is concealed and the error is reported. A missing frame is concealed, and not-ready or
 * any other result becomes silence.
 */
#include "quorvel/proto/conceal.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::proto {

FrameOutcome decode_or_conceal(Decoder& decoder,
                               const PopResult& popped,
                               uint8_t channels,
                               std::span<float> out) {
  switch (popped.kind) {
  case PopResult::Frame:
    if (auto ok = decoder.decode(popped.frame.codec, channels, popped.frame.payload, out); !ok) {
      decoder.conceal(out);
      return FrameOutcome{FrameOutcome::Concealed, std::move(ok.error())};
    }
    return FrameOutcome{FrameOutcome::Decoded, std::nullopt};
  case PopResult::Missing:
    decoder.conceal(out);
    return FrameOutcome{FrameOutcome::Concealed, std::nullopt};
  case PopResult::NotReady:
    break;
  }
  std::fill(out.begin(), out.end(), 0.0f);
  return FrameOutcome{FrameOutcome::Silence, std::nullopt};
}

} // namespace quorvel::proto
