#include "quorvel/proto/jitter_buffer.hpp"

#include <algorithm>

namespace quorvel::proto {

namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;
constexpr uint32_t kGrowAfterLateness = 1;
constexpr uint32_t kShrinkAfterQuietPops = 1500;
// Passed periods whose fate is kept, to tell a copy of a played frame from a late one.
constexpr uint64_t kPassedKept = 64;
// Storage made at construction: enough for every entry a push can hold before
// the depth limit trims it, up to this target; a larger one grows it in push.
constexpr size_t kMaxPreparedTarget = 64;
// Frame periods in which a run of far frames must arrive before it replaces the
// stream: more than a burst of stale frames released at once spans.
constexpr uint32_t kRunPeriods = 3;

uint64_t distance(uint64_t a, uint64_t b) {
  return a > b ? a - b : b - a;
}

// The extended number nearest to `highest` whose lower 32 bits are seq; on a
// tie the lower candidate wins.
uint64_t unwrap(uint64_t highest, uint32_t seq) {
  const uint64_t c = (highest & ~(kWrap - 1)) | seq;
  uint64_t best = c;
  if (c >= kWrap && distance(c - kWrap, highest) <= distance(c, highest)) {
    best = c - kWrap;
  }
  if (distance(c + kWrap, highest) < distance(best, highest)) {
    best = c + kWrap;
  }
  return best;
}

} // namespace

JitterBuffer::JitterBuffer(unsigned target, unsigned max)
    : target_(target == 0 ? 1 : target)
    , min_target_(target_)
    , max_target_(std::max(max, target_)) {
  const size_t slots = std::min<size_t>(max_target_, kMaxPreparedTarget) + size_t{kHeadroom} + 1;
  slots_.resize(slots);
  order_.reserve(slots);
  free_slots_.reserve(slots);
  for (size_t i = slots; i > 0; --i) {
    free_slots_.push_back(static_cast<uint32_t>(i - 1));
  }
}

void JitterBuffer::push(uint32_t seq, EncodedFrame frame) {
  if (frame.payload.overflowed()) {
    return;
  }
  if (!highest_seq_) {
    restart(seq, std::move(frame));
    return;
  }
  const uint64_t e = unwrap(*highest_seq_, seq);
  // Widened so that a huge maximum cannot wrap the window around.
  const uint64_t window = uint64_t{max_target_} + kHeadroom;
  const bool far_ahead = e > *highest_seq_ + window;
  const bool far_behind = next_seq_ && e + window < *next_seq_;
  if (far_ahead || far_behind) {
    if (!take_far(seq, frame) && far_behind) {
      ++late_;
    }
    return;
  }
  run_.reset();

  if (e > *highest_seq_) {
    highest_seq_ = e;
  }
  // Every period below next_seq has been played or concealed once a pop consumed
  // one, so its frame is late also while refilling after running empty; only
  // before the first pop does next_seq merely track the oldest frame.
  const bool consumed = primed_ || played_ + lost_ > 0;
  if (consumed && next_seq_ && e < *next_seq_) {
    const uint64_t back = *next_seq_ - 1 - e;
    const bool kept = back < kPassedKept;
    if (kept && ((passed_with_frame_ >> back) & 1) != 0) {
      return; // a copy of a frame that was there in time: nothing was late
    }
    ++late_;
    // Only a frame whose period was concealed while playing shows the depth
    // too shallow: one the depth limit skipped could not have been held, and
    // one that ends a refill was counted when the buffer ran empty.
    if (primed_ && kept && ((passed_concealed_ >> back) & 1) != 0 && !late_since_pop_) {
      late_since_pop_ = true;
      count_lateness();
    }
    return;
  }
  insert(e, std::move(frame));

  if (!primed_) {
    const uint64_t oldest = order_.front().key;
    if (consumed && oldest > *next_seq_) {
      pass_to(oldest, Passed::Skipped);
    } else {
      next_seq_ = oldest;
    }
  }
  trim();
}

void JitterBuffer::trim() {
  // Widened so that a huge target cannot wrap the limit around.
  while (order_.size() > size_t{target_} + kHeadroom) {
    const uint64_t oldest = order_.front().key;
    drop_front();
    if (next_seq_ && *next_seq_ <= oldest) {
      pass_to(oldest + 1, Passed::WithFrame);
    }
  }
}

bool JitterBuffer::take_far(uint32_t seq, EncodedFrame& frame) {
  const uint32_t window = max_target_ + kHeadroom;
  const auto step = static_cast<int32_t>(seq - (run_ ? run_->last_seq : seq));
  if (run_ && step <= static_cast<int64_t>(window) && step >= -static_cast<int64_t>(window)) {
    if (step > 0) {
      if (run_->last_pop != pops_) {
        ++run_->periods;
        run_->last_pop = pops_;
      }
      run_->last_seq = seq;
    }
  } else {
    run_ = Run{seq, 1, pops_};
  }
  // Only a stream that has stopped playing (run empty, or refilling) is replaced,
  // so a late burst while it plays never rewinds it.
  if (run_->periods >= kRunPeriods && (!primed_ || order_.empty())) {
    restart(seq, std::move(frame));
    return true;
  }
  return false;
}

void JitterBuffer::restart(uint32_t seq, EncodedFrame&& frame) {
  while (!order_.empty()) {
    drop_front();
  }
  run_.reset();
  primed_ = false;
  good_streak_ = 0;
  follow_ = 0;
  passed_with_frame_ = 0;
  passed_concealed_ = 0;
  const uint64_t e = kWrap + seq;
  highest_seq_ = e;
  next_seq_ = e;
  insert(e, std::move(frame));
}

void JitterBuffer::insert(uint64_t key, EncodedFrame&& frame) {
  auto at = std::lower_bound(order_.begin(), order_.end(), key, [](const Entry& entry, uint64_t k) {
    return entry.key < k;
  });
  if (at != order_.end() && at->key == key) {
    slots_[at->slot] = std::move(frame);
    return;
  }
  uint32_t slot;
  if (free_slots_.empty()) {
    // Only above the prepared target: the one allocation path.
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  slots_[slot] = std::move(frame);
  order_.insert(at, Entry{key, slot});
}

void JitterBuffer::drop_front() {
  free_slots_.push_back(order_.front().slot);
  order_.erase(order_.begin());
}

PopResult JitterBuffer::pop() {
  ++pops_;
  late_since_pop_ = false;
  if (!next_seq_) {
    return {};
  }
  if (!primed_) {
    if (order_.size() < target_) {
      // Silence after the stream has played is a period not heard.
      if (played_ + lost_ > 0) {
        ++lost_;
      }
      return {};
    }
    primed_ = true;
  }
  if (order_.empty()) {
    primed_ = false;
    follow_ = 0;
    count_lateness();
    pass_to(*next_seq_ + 1, Passed::Concealed);
    ++lost_;
    return {PopResult::Missing, {}};
  }

  if (++good_streak_ >= kShrinkAfterQuietPops) {
    good_streak_ = 0;
    miss_count_ = 0;
    if (target_ > min_target_) {
      --target_;
      follow_ = std::min(follow_, 0) - 1;
      if (order_.size() > size_t{target_} + kHeadroom) {
        trim(); // the step forward, at once
        ++follow_;
      }
    }
  }
  if (follow_ > 0) {
    if (order_.size() < target_) {
      // Conceal without consuming: the frame wanted now plays a period later.
      --follow_;
      ++lost_;
      return {PopResult::Missing, {}};
    }
    follow_ = 0;
  } else if (follow_ < 0) {
    if (order_.size() > target_) {
      ++follow_;
      const bool held = order_.front().key == *next_seq_;
      if (held) {
        drop_front();
      }
      pass_to(*next_seq_ + 1, held ? Passed::WithFrame : Passed::Skipped);
    } else {
      follow_ = 0;
    }
  }

  const uint64_t k = *next_seq_;
  // While playing no key lies below next_seq, so the wanted frame can only be the oldest.
  if (order_.front().key == k) {
    PopResult result{PopResult::Frame, std::move(slots_[order_.front().slot])};
    drop_front();
    pass_to(k + 1, Passed::WithFrame);
    ++played_;
    return result;
  }
  pass_to(k + 1, Passed::Concealed);
  ++lost_;
  return {PopResult::Missing, {}};
}

void JitterBuffer::count_lateness() {
  good_streak_ = 0;
  if (++miss_count_ >= kGrowAfterLateness) {
    miss_count_ = 0;
    if (target_ < max_target_) {
      ++target_;
      if (primed_) {
        follow_ = std::max(follow_, 0) + 1;
      }
    }
  }
}

void JitterBuffer::pass_to(uint64_t to, Passed last) {
  const uint64_t step = to - *next_seq_;
  passed_with_frame_ = step >= kPassedKept ? 0 : passed_with_frame_ << step;
  passed_concealed_ = step >= kPassedKept ? 0 : passed_concealed_ << step;
  passed_with_frame_ |= last == Passed::WithFrame ? 1 : 0;
  passed_concealed_ |= last == Passed::Concealed ? 1 : 0;
  next_seq_ = to;
}

std::vector<uint64_t> JitterBuffer::keys() const {
  std::vector<uint64_t> keys;
  keys.reserve(order_.size());
  for (const Entry& entry : order_) {
    keys.push_back(entry.key);
  }
  return keys;
}

} // namespace quorvel::proto
