#include "quorvel/proto/jitter_buffer.hpp"

#include <algorithm>

namespace quorvel::proto {

namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;
constexpr uint32_t kGrowAfterMisses = 3;
constexpr uint32_t kShrinkAfterGoodPops = 1500;
// Enough for every entry a push can hold before the depth limit trims it; a
// larger maximum grows the storage once, in push.
constexpr size_t kMaxReserved = 64;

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
  frames_.reserve(std::min<size_t>(size_t{max_target_} + kHeadroom + 1, kMaxReserved));
}

void JitterBuffer::push(uint32_t seq, EncodedFrame frame) {
  const uint64_t e = highest_seq_ ? unwrap(*highest_seq_, seq) : kWrap + seq;
  if (!highest_seq_ || e > *highest_seq_) {
    highest_seq_ = e;
  }
  // Every period below next_seq has been played or concealed once a pop consumed
  // one, so its frame is late also while refilling after running empty; only
  // before the first pop does next_seq merely track the oldest frame.
  const bool consumed = primed_ || played_ + lost_ > 0;
  if (consumed && next_seq_ && e < *next_seq_) {
    ++late_;
    return;
  }

  auto slot =
      std::lower_bound(frames_.begin(), frames_.end(), e, [](const auto& entry, uint64_t key) {
        return entry.first < key;
      });
  if (slot != frames_.end() && slot->first == e) {
    slot->second = std::move(frame);
  } else {
    frames_.emplace(slot, e, std::move(frame));
  }

  if (!primed_) {
    next_seq_ = frames_.front().first;
  }
  // Widened so that a huge target cannot wrap the limit around.
  while (frames_.size() > size_t{target_} + kHeadroom) {
    const uint64_t oldest = frames_.front().first;
    frames_.erase(frames_.begin());
    if (next_seq_ && *next_seq_ <= oldest) {
      next_seq_ = oldest + 1;
    }
  }
}

PopResult JitterBuffer::pop() {
  if (!next_seq_) {
    return {};
  }
  if (!primed_) {
    if (frames_.size() < target_) {
      return {};
    }
    primed_ = true;
  }
  if (frames_.empty()) {
    primed_ = false;
    good_streak_ = 0;
    count_miss();
    ++*next_seq_;
    ++lost_;
    return {PopResult::Missing, {}};
  }

  const uint64_t k = *next_seq_;
  next_seq_ = k + 1;
  // While playing no key lies below next_seq, so the wanted frame can only be the oldest.
  if (frames_.front().first == k) {
    PopResult result{PopResult::Frame, std::move(frames_.front().second)};
    frames_.erase(frames_.begin());
    ++played_;
    if (++good_streak_ >= kShrinkAfterGoodPops) {
      good_streak_ = 0;
      miss_count_ = 0;
      if (target_ > min_target_) {
        --target_;
      }
    }
    return result;
  }
  ++lost_;
  good_streak_ = 0;
  count_miss();
  return {PopResult::Missing, {}};
}

void JitterBuffer::count_miss() {
  if (++miss_count_ >= kGrowAfterMisses) {
    miss_count_ = 0;
    if (target_ < max_target_) {
      ++target_;
    }
  }
}

std::vector<uint64_t> JitterBuffer::keys() const {
  std::vector<uint64_t> keys;
  keys.reserve(frames_.size());
  for (const auto& entry : frames_) {
    keys.push_back(entry.first);
  }
  return keys;
}

} // namespace quorvel::proto
