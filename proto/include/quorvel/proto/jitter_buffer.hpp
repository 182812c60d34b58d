#pragma once

#include "quorvel/proto/frame_payload.hpp"
#include "quorvel/proto/packet.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::proto {

// One received frame as the jitter buffer holds it.
struct EncodedFrame {
  CodecKind codec = CodecKind::Opus;
  FramePayload payload;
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
// maximum. A frame far from the stream (more than the largest depth plus
// headroom ahead of the highest frame or behind the next one to play) is not
// mixed into it: a lone one is dropped, and a run of them that goes on while
// the stream itself has stopped playing becomes the stream (a sender that
// restarted its numbers, or came back after a long outage).
//
// The target follows lateness, not loss: more buffering helps a frame that
// comes after its period was concealed, never one that does not come at all.
// A lateness event is a pop that finds the buffer run empty while playing, or
// the arrival, while playing, of a frame whose period a pop concealed; late
// frames arriving between two pops (a delay spike releasing its backlog) are
// one event. Growth rule: each event raises the target by one frame (one step
// per event); 1500 playing pops in a row without an event (3.75 s at 2.5 ms
// frames) lower it by one. With that shrink, the target settles where an event
// comes about once per 1500 pops: scripted normal jitter of 2 to 5 ms had
// 0.04-0.05 % of the frames late with one event per step, 0.06-0.09 % with two
// and 0.07-0.11 % with three, for targets lower by half a frame at most.
// While playing, the depth follows each step: after a rise, a pop that finds
// fewer frames held than the target conceals without consuming (the playing
// point moves back one period); after a fall, a pop that finds more held
// skips the oldest period. Periods of silence while refilling after running
// empty count as lost, as concealed ones do, so played + lost counts every pop
// since playing first started.
// Thread-safe: no. Realtime-safe: all but the constructor and keys(), for
// targets up to 64 frames (see push).
class JitterBuffer {
 public:
  static constexpr unsigned kHeadroom = 2;

  // Makes the frame storage for targets up to min(max, 64). Realtime-safe: no.
  JitterBuffer(unsigned target, unsigned max);

  // Copies the frame in. A frame whose period a pop has already concealed (or
  // skipped without its frame) is dropped and counted as late, also while
  // refilling after the buffer ran empty; a copy of a frame already played is
  // dropped uncounted. A payload beyond the storage's capacity is dropped.
  // Realtime-safe: yes while the target is at most 64 frames; a deeper target
  // grows the storage here, and pop may then grow its free list.
  void push(uint32_t seq, EncodedFrame frame);
  // Called exactly once per frame period. Realtime-safe: yes (as push).
  PopResult pop();

  // Frames held now.
  size_t buffered() const { return order_.size(); }
  unsigned target() const { return target_; }
  unsigned min_target() const { return min_target_; }
  unsigned max_target() const { return max_target_; }
  unsigned headroom() const { return kHeadroom; }
  uint64_t played() const { return played_; }
  uint64_t lost() const { return lost_; }
  uint64_t late() const { return late_; }
  // Lateness events since the target last changed.
  uint32_t miss_count() const { return miss_count_; }
  // Playing pops since the last lateness event.
  uint32_t good_streak() const { return good_streak_; }
  bool primed() const { return primed_; }
  std::optional<uint64_t> next_seq() const { return next_seq_; }
  // The highest extended sequence number taken into the stream.
  std::optional<uint64_t> highest_seq() const { return highest_seq_; }
  // The extended sequence numbers held, smallest first. Realtime-safe: no
  // (allocates).
  std::vector<uint64_t> keys() const;

 private:
  struct Entry {
    uint64_t key;
    uint32_t slot; // index into slots_
  };
  // Frames far from the stream that follow one another.
  struct Run {
    uint32_t last_seq = 0;
    uint32_t periods = 0; // frame periods in which the run received a frame
    uint64_t last_pop = 0;
  };

  // One lateness event: may raise the target.
  void count_lateness();
  // What became of a period the playing point passed.
  enum class Passed { WithFrame, Concealed, Skipped };
  // Moves the playing point forward to `to`; period to - 1 passed as `last`,
  // any before it were skipped.
  void pass_to(uint64_t to, Passed last);
  void insert(uint64_t key, EncodedFrame&& frame);
  // Drops the oldest frames beyond target + headroom.
  void trim();
  void drop_front();
  // Starts the stream afresh at seq, as on the first push; counters and the
  // target stay.
  void restart(uint32_t seq, EncodedFrame&& frame);
  // True when the frame became the start of a new stream.
  bool take_far(uint32_t seq, EncodedFrame& frame);

  std::optional<uint64_t> next_seq_;
  std::optional<uint64_t> highest_seq_;
  // Sorted by key, smallest first; at most target + headroom entries.
  std::vector<Entry> order_;
  std::vector<EncodedFrame> slots_;
  std::vector<uint32_t> free_slots_;
  std::optional<Run> run_;
  unsigned target_;
  unsigned min_target_;
  unsigned max_target_;
  uint64_t pops_ = 0;
  uint64_t played_ = 0;
  uint64_t lost_ = 0;
  uint64_t late_ = 0;
  uint32_t miss_count_ = 0;
  uint32_t good_streak_ = 0;
  // Bit i tells the fate of period next_seq - 1 - i: its frame was there (played
  // or dropped by the depth limit), or a pop concealed it.
  uint64_t passed_with_frame_ = 0;
  uint64_t passed_concealed_ = 0;
  // Periods the playing point still has to move to follow the target: back
  // (deeper) when positive, forward when negative.
  int32_t follow_ = 0;
  bool late_since_pop_ = false;
  bool primed_ = false;
};

} // namespace quorvel::proto
