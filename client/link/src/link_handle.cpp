#include <chrono>
#include <limits>
#include <optional>

// Asio's fences inside Link are out of ThreadSanitizer's reach; its warning
// about them is noise for this file.
#pragma GCC diagnostic push
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <ableton/Link.hpp>
#pragma GCC diagnostic pop

#include "quorvel/client/link_handle.hpp"

namespace quorvel::client {

struct LinkHandle::Impl {
  explicit Impl(double bpm)
      : link(bpm) {}

  void capture() { state = link.captureAppSessionState(); }

  // Declared before the instance so that the instance is destroyed first.
  std::optional<ableton::Link::SessionState> state;
  ableton::Link link;
};

std::unique_ptr<LinkHandle> LinkHandle::create(double bpm) {
  auto impl = std::make_unique<Impl>(bpm);
  impl->link.enable(true);
  impl->capture();
  return std::unique_ptr<LinkHandle>(new LinkHandle(std::move(impl)));
}

LinkHandle::LinkHandle(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

LinkHandle::~LinkHandle() {
  disable();
}

int64_t LinkHandle::clock() {
  return impl_->link.clock().micros().count();
}

double LinkHandle::tempo() {
  impl_->capture();
  return impl_->state->tempo();
}

double LinkHandle::beat_at(int64_t time_us, double quantum) {
  // As in force: a quantum beyond this range overflows Link's beat arithmetic.
  if (!link_can_hold_quantum(quantum)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  impl_->capture();
  return impl_->state->beatAtTime(std::chrono::microseconds(time_us), quantum);
}

void LinkHandle::force(double bpm, double beat, int64_t time_us, double quantum) {
  // Link's beat arithmetic overflows beyond this range; callers check first,
  // this keeps any value outside it from reaching Link at all.
  if (!link_can_hold(bpm, beat, quantum)) {
    return;
  }
  impl_->capture();
  const std::chrono::microseconds at(time_us);
  impl_->state->setTempo(bpm, at);
  impl_->state->forceBeatAtTime(beat, at, quantum);
  impl_->link.commitAppSessionState(*impl_->state);
}

uint64_t LinkHandle::peers() {
  return impl_->link.numPeers();
}

void LinkHandle::disable() {
  impl_->link.enable(false);
}

} // namespace quorvel::client
