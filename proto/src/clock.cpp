/*
 * Measures microseconds on the steady clock from a process-wide epoch, and estimates the server
 * clock's offset from ping round trips. ClockSync keeps the latest samples in a fixed ring of
 * capacity entries. add_sample overwrites the oldest entry once the ring is full, and the queries
 * walk it from head_, oldest first, trusting the sample with the smallest round trip most.
 */
#include "quorvel/proto/clock.hpp"

#include <algorithm>

namespace quorvel::proto {

namespace detail {

// Splits the nanoseconds into whole seconds and a remainder before scaling, so the result is
// truncated microseconds; a now at or before epoch gives 0.
uint64_t elapsed_us(std::chrono::steady_clock::time_point epoch,
                    std::chrono::steady_clock::time_point now) {
  if (now <= epoch) {
    return 0;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch).count();
  const auto whole = static_cast<uint64_t>(ns);
  return whole / 1'000'000'000 * 1'000'000 + whole % 1'000'000'000 / 1000;
}

} // namespace detail

uint64_t now_us() {
  // Initialised exactly once, also under concurrent first calls (callers wait).
  static const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  return detail::elapsed_us(epoch, std::chrono::steady_clock::now());
}

void ClockSync::add_sample(uint64_t sent_us, uint64_t server_us, uint64_t now_us) {
  // A reply stamped before its ping is dropped, since the unsigned subtraction would give a huge
  // round trip.
  if (now_us < sent_us) {
    return;
  }
  const uint64_t rtt = now_us - sent_us;
  // Unsigned arithmetic wraps; the two clocks have unrelated epochs.
  const auto offset = static_cast<int64_t>(server_us - (sent_us + rtt / 2));
  const ClockSample sample{rtt, offset};
  if (count_ == capacity) {
    ring_[head_] = sample;
    head_ = (head_ + 1) % capacity;
  } else {
    ring_[(head_ + count_) % capacity] = sample;
    ++count_;
  }
}

std::optional<uint64_t> ClockSync::min_rtt_us() const {
  if (count_ == 0) {
    return std::nullopt;
  }
  uint64_t least = ring_[head_].rtt_us;
  for (size_t i = 1; i < count_; ++i) {
    least = std::min(least, ring_[(head_ + i) % capacity].rtt_us);
  }
  return least;
}

std::optional<int64_t> ClockSync::offset_us() const {
  if (count_ == 0) {
    return std::nullopt;
  }
  const ClockSample* best = &ring_[head_];
  for (size_t i = 1; i < count_; ++i) {
    const ClockSample& s = ring_[(head_ + i) % capacity];
    // Strict comparison, so on equal round trips the oldest sample wins.
    if (s.rtt_us < best->rtt_us) {
      best = &s;
    }
  }
  return best->offset_us;
}

std::vector<ClockSample> ClockSync::samples() const {
  std::vector<ClockSample> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) {
    out.push_back(ring_[(head_ + i) % capacity]);
  }
  return out;
}

} // namespace quorvel::proto
