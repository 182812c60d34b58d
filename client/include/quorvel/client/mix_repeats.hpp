#pragma once

#include "quorvel/proto/packet.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::client {

// The mix changes still to be sent again. A SetMix is one datagram, and the
// server keeps whatever it received last, so a lost one would leave the old
// level in place for the rest of the session: after sending a change, a client
// sends the latest setting for that peer twice more, kGap apart. A newer change
// for the same peer replaces the older one and starts its repeats afresh, so a
// slider drag is repeated only with its final value; the server takes a
// repeated SetMix as the same setting.
//
// A change is noted without a time (the terminal's command thread has no
// clock of the session): its repeats are counted from the first take_due that
// sees it, which the engine thread calls every 10 ms.
// Thread-safe: no (SessionShared::mix_repeats holds it under its lock).
// Realtime-safe: no (allocates).
class MixRepeats {
 public:
  static constexpr int kRepeats = 2;
  static constexpr uint64_t kGapUs = 100'000;

  // A SetMix that has just been sent.
  void note(const proto::SetMix& mix);

  // The repeats due at now_us, in the order the changes were made; the
  // changes noted since the last call are scheduled from now_us.
  std::vector<proto::SetMix> take_due(uint64_t now_us);

  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    proto::SetMix mix;
    int left = kRepeats;
    std::optional<uint64_t> due;
  };
  std::vector<Pending> pending_;
};

} // namespace quorvel::client
