#pragma once

#include "quorvel/client/mix_repeats.hpp"
#include "quorvel/proto/clock.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/proto/jitter_buffer.hpp"
#include "quorvel/proto/packet.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::client {

// A value behind its own mutex. Real-time code only try-locks:
//   std::unique_lock lock(g.mutex, std::try_to_lock);
template <class T>
struct Guarded {
  template <class... A>
  explicit Guarded(A&&... args)
      : value(std::forward<A>(args)...) {}
  std::mutex mutex;
  T value;
};

// The receive side of the session: the jitter buffer of the server's mix, its
// decoder and the frame being played.
struct Playback {
  // Jitter buffer target max(depth, 1), maximum max(depth, 32); frame of
  // frame_size x channels zeros, counted as used up. Allocates.
  Playback(unsigned jitter_depth, uint16_t frame_size, uint8_t channels);

  // Fills all of out from the jitter buffer, popping one frame whenever the
  // current one is used up. Called with the playback lock held.
  // Realtime-safe: yes once a frame has been decoded, for jitter depths up to 64
  // frames, frames that fail to decode included (see proto::Decoder).
  void fill(std::span<float> out);

  proto::JitterBuffer jitter;
  proto::Decoder decoder;
  std::vector<float> frame;
  size_t pos;
  uint8_t channels;
};

// The session state shared (reference-counted) by the engine handle, the engine
// thread, the network threads, the tone and device-less threads and the audio
// callbacks. Each field has its own lock; only Engine::status holds several,
// in the order rtt, tempo, levels, roster (after releasing playback). The
// mix_repeats lock is only ever held alone, never across a send.
// Thread-safe: yes, field by field under its lock; frame_size, own_id and
// channels are constant and `running` is atomic.
struct SessionShared {
  SessionShared(uint16_t own_id,
                uint16_t frame_size,
                uint8_t channels,
                unsigned jitter_depth,
                std::optional<proto::TempoState> tempo);

  Guarded<std::vector<proto::RosterEntry>> roster;
  Guarded<std::optional<std::string>> disconnect_reason;
  Guarded<proto::ClockSync> rtt;
  const uint16_t frame_size;
  Guarded<Playback> playback;
  Guarded<std::optional<proto::TempoState>> tempo;
  Guarded<std::pair<float, float>> levels;
  const uint16_t own_id;
  const uint8_t channels; // 1 or 2
  // Mix changes of either front end, noted once sent; the engine thread sends
  // them again.
  Guarded<MixRepeats> mix_repeats;
  std::atomic<bool> running{true};
};

} // namespace quorvel::client
