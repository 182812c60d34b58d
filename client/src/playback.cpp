#include "quorvel/client/session_shared.hpp"
#include "quorvel/proto/conceal.hpp"

#include <algorithm>

namespace quorvel::client {

namespace {
constexpr unsigned kJitterMax = 32;
} // namespace

Playback::Playback(unsigned jitter_depth, uint16_t frame_size, uint8_t channels)
    : jitter(jitter_depth, kJitterMax)
    , frame(size_t{frame_size} * channels, 0.0f)
    , pos(size_t{frame_size} * channels)
    , channels(channels) {}

void Playback::fill(std::span<float> out) {
  const size_t len = out.size();
  if (len == 0) {
    return;
  }
  const size_t frame_len = frame.size();
  // A session without samples per frame would never advance: play silence
  // instead of spinning in the device callback.
  if (frame_len == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  size_t written = 0;
  for (;;) {
    if (pos == frame_len) {
      // The outcome is not logged here: the jitter buffer counts the losses.
      proto::decode_or_conceal(decoder, jitter.pop(), channels, frame);
      pos = 0;
    }
    const size_t n = std::min(len - written, frame_len - pos);
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(pos),
                n,
                out.begin() + static_cast<std::ptrdiff_t>(written));
    pos += n;
    written += n;
    if (written == len) {
      return;
    }
  }
}

} // namespace quorvel::client
