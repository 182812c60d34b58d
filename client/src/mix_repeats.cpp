/*
 * Repeats each noted SetMix several times, kGapUs apart. A newer mix for the same peer replaces
 * the pending one.
 */
#include "quorvel/client/mix_repeats.hpp"

#include <algorithm>

namespace quorvel::client {

void MixRepeats::note(const proto::SetMix& mix) {
  std::erase_if(pending_, [&](const Pending& p) { return p.mix.peer == mix.peer; });
  pending_.push_back(Pending{mix, kRepeats, std::nullopt});
}

std::vector<proto::SetMix> MixRepeats::take_due(uint64_t now_us) {
  std::vector<proto::SetMix> due;
  for (Pending& p : pending_) {
    // A fresh entry is only scheduled here, so its first copy goes out one gap later.
    if (!p.due) {
      p.due = now_us + kGapUs;
    } else if (*p.due <= now_us) {
      due.push_back(p.mix);
      --p.left;
      p.due = now_us + kGapUs;
    }
  }
  std::erase_if(pending_, [](const Pending& p) { return p.left == 0; });
  return due;
}

} // namespace quorvel::client
