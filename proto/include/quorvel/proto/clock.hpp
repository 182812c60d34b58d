#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::proto {

// Microseconds since this process first called now_us (monotonic clock).
// Thread-safe: yes. Realtime-safe: yes after the first call (which sets the
// epoch; concurrent first callers wait for it).
uint64_t now_us();

namespace detail {
// Whole microseconds from epoch to now, rounding down; 0 when now is earlier.
// Thread-safe: yes. Realtime-safe: yes.
uint64_t elapsed_us(std::chrono::steady_clock::time_point epoch,
                    std::chrono::steady_clock::time_point now);
} // namespace detail

struct ClockSample {
  uint64_t rtt_us = 0;
  int64_t offset_us = 0; // server clock minus client clock at mid round trip
  bool operator==(const ClockSample&) const = default;
};

// The client's window over its last 32 ping round trips, in fixed storage.
// Thread-safe: no (the session keeps it behind a mutex).
// Realtime-safe: yes, all but samples().
class ClockSync {
 public:
  static constexpr size_t capacity = 32;

  ClockSync() = default;

  // Records one Pong; ignored when now_us < sent_us.
  void add_sample(uint64_t sent_us, uint64_t server_us, uint64_t now_us);
  // The least round trip; none when empty.
  std::optional<uint64_t> min_rtt_us() const;
  // The offset of the sample with the least round trip (the oldest on ties).
  std::optional<int64_t> offset_us() const;

  // The samples, oldest first. Realtime-safe: no (allocates).
  std::vector<ClockSample> samples() const;
  size_t size() const { return count_; }

 private:
  std::array<ClockSample, capacity> ring_{};
  size_t head_ = 0; // index of the oldest sample
  size_t count_ = 0;
};

} // namespace quorvel::proto
