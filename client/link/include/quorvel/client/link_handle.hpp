#pragma once

#include "quorvel/client/link.hpp"

#include <cstdint>
#include <memory>

namespace quorvel::client {

// One Ableton Link instance and its session-state object, created at a tempo
// and enabled; destroying it disables and destroys the instance. Creating it
// starts Link's own threads.
// Thread-safe: no (only the engine thread calls it). Realtime-safe: no: create,
// the destructor, disable, tempo, beat_at and force lock inside Link or
// allocate; clock and peers alone are realtime-safe.
class LinkHandle final : public LinkApi {
 public:
  static std::unique_ptr<LinkHandle> create(double bpm);
  ~LinkHandle() override;

  int64_t clock() override;
  double tempo() override;
  // Not a number, without asking Link, for a quantum link_can_hold refuses.
  double beat_at(int64_t time_us, double quantum) override;
  // Does nothing for values link_can_hold refuses.
  void force(double bpm, double beat, int64_t time_us, double quantum) override;
  uint64_t peers() override;
  void disable();

  struct Impl;

 private:
  explicit LinkHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace quorvel::client
