#pragma once

#include "quorvel/proto/packet.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::proto {

// One received frame as the jitter buffer holds it.
struct EncodedFrame {
  CodecKind codec = CodecKind::Opus;
  std::vector<uint8_t> payload;
  bool operator==(const EncodedFrame&) const = default;
};

// What one pop yields: PopResult::Frame (decode `frame`), PopResult::Missing
// (conceal) or PopResult::NotReady (play silence).
struct PopResult {
  enum Kind { Frame, Missing, NotReady };
  Kind kind = NotReady;
  EncodedFrame frame; // set for Frame only
};

// The receive buffer of one stream, ordered by extended (64-bit, unwrapped)
// sequence number, with a target depth adapting between its start value and a
// maximum. Thread-safe: no. Realtime-safe: pop yes; push may allocate.
class JitterBuffer {
 public:
  static constexpr unsigned kHeadroom = 2;

  JitterBuffer(unsigned target, unsigned max);

  // Takes the frame over. A frame whose period a pop has already played or
  // concealed is dropped and counted as late, also while refilling after the
  // buffer ran empty.
  void push(uint32_t seq, EncodedFrame frame);
  // Called exactly once per frame period.
  PopResult pop();

  // Frames held now.
  size_t buffered() const { return frames_.size(); }
  unsigned target() const { return target_; }
  unsigned min_target() const { return min_target_; }
  unsigned max_target() const { return max_target_; }
  unsigned headroom() const { return kHeadroom; }
  uint64_t played() const { return played_; }
  uint64_t lost() const { return lost_; }
  uint64_t late() const { return late_; }
  uint32_t miss_count() const { return miss_count_; }
  uint32_t good_streak() const { return good_streak_; }
  bool primed() const { return primed_; }
  std::optional<uint64_t> next_seq() const { return next_seq_; }
  std::optional<uint64_t> highest_seq() const { return highest_seq_; }
  // The extended sequence numbers held, smallest first.
  std::vector<uint64_t> keys() const;

 private:
  void count_miss();

  std::optional<uint64_t> next_seq_;
  std::optional<uint64_t> highest_seq_;
  // Sorted by key, smallest first; tiny (at most target + headroom entries).
  std::vector<std::pair<uint64_t, EncodedFrame>> frames_;
  unsigned target_;
  unsigned min_target_;
  unsigned max_target_;
  uint64_t played_ = 0;
  uint64_t lost_ = 0;
  uint64_t late_ = 0;
  uint32_t miss_count_ = 0;
  uint32_t good_streak_ = 0;
  bool primed_ = false;
};

} // namespace quorvel::proto
