#pragma once

// A session clock for tests whose time moves only when the test moves it.

#include "quorvel/client/session_clock.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvel::client::test_support {

// The clock keeps track of the threads that wait in it, so that a test can let
// them run until each of them waits again (settle) before it looks at what they
// did: results are exact whatever the machine's load. A thread waiting in
// receive looks at its socket every millisecond of real time, so that a
// datagram sent to it is taken in without the test moving the time.
//
// The threads given the clock must have ended before it is destroyed: a test
// clears running, calls release() and waits for them.
class VirtualClock final : public SessionClock {
 public:
  static constexpr uint64_t kStart = 1'000'000'000;

  // `threads`: how many threads wait in the clock; settle waits for them all.
  explicit VirtualClock(size_t threads = 1, uint64_t start_us = kStart)
      : now_(start_us)
      , threads_(threads) {}

  uint64_t now_us() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_until_us(uint64_t t_us) override {
    std::unique_lock lock(mutex_);
    Waiter& me = waiters_[std::this_thread::get_id()];
    if (t_us <= now_ || released_) {
      me.state = Waiter::Busy;
      return;
    }
    me.state = Waiter::Sleeping;
    me.until = t_us;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= t_us || released_; });
    me.state = Waiter::Busy;
  }

  tl::expected<size_t, SocketError>
  receive(UdpSocket& socket, std::span<uint8_t> buffer, uint64_t until_us) override {
    (void)socket.set_read_timeout(std::chrono::milliseconds(1));
    for (;;) {
      uint64_t epoch = 0;
      {
        std::lock_guard lock(mutex_);
        Waiter& me = waiters_[std::this_thread::get_id()];
        if (now_ >= until_us && !released_) {
          me.state = Waiter::Busy;
          return tl::unexpected(SocketError{ETIMEDOUT});
        }
        me.state = Waiter::Receiving;
        me.until = until_us;
        epoch = epoch_;
      }
      auto got = socket.receive(buffer);
      std::lock_guard lock(mutex_);
      Waiter& me = waiters_[std::this_thread::get_id()];
      if (got || !got.error().is_timeout() || released_) {
        me.state = Waiter::Busy;
        return got;
      }
      me.looked = std::max(me.looked, epoch);
      changed_.notify_all();
    }
  }

  // Waits (at most 5 s of real time) until every thread waits for a time
  // later than now and each receiving thread has looked at its socket since
  // this call, so has taken in what was sent to it before.
  bool settle() {
    std::unique_lock lock(mutex_);
    const uint64_t target = ++epoch_;
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return quiet(target); });
  }

  // As settle, without a fresh look at the sockets: enough after moving the
  // time when nothing was sent to the threads since they last settled.
  bool settle_time() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return quiet(0); });
  }

  // Moves the time to t_us (never back) and wakes the threads waiting for it,
  // without waiting for them.
  void set_time(uint64_t t_us) {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, t_us);
    for (auto& [id, waiter] : waiters_) {
      if (waiter.state != Waiter::Busy && waiter.until <= now_) {
        waiter.state = Waiter::Busy;
      }
    }
    changed_.notify_all();
  }

  // set_time, then settle_time.
  bool advance_to(uint64_t t_us) {
    set_time(t_us);
    return settle_time();
  }

  // The earliest time a thread waits for.
  std::optional<uint64_t> next_wake() {
    std::lock_guard lock(mutex_);
    std::optional<uint64_t> next;
    for (const auto& [id, waiter] : waiters_) {
      if (waiter.state != Waiter::Busy && (!next || waiter.until < *next)) {
        next = waiter.until;
      }
    }
    return next;
  }

  // Moves from one wake to the next up to t_us, settling after each, and ends
  // at t_us.
  bool run_until(uint64_t t_us) {
    if (!settle()) {
      return false;
    }
    for (auto next = next_wake(); next && *next <= t_us; next = next_wake()) {
      if (!advance_to(*next)) {
        return false;
      }
    }
    return advance_to(t_us);
  }

  // The calling thread waits in the clock no more (it kept time by it for one
  // step, as a join does, and goes on with other work): settle stops waiting
  // for it.
  void forget_this_thread() {
    std::lock_guard lock(mutex_);
    waiters_.erase(std::this_thread::get_id());
    changed_.notify_all();
  }

  // From now on no wait waits: the threads run freely until they see running
  // cleared.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  struct Waiter {
    enum State { Busy, Sleeping, Receiving };
    State state = Busy;
    uint64_t until = 0;
    // The settle round in which the thread last found its socket empty.
    uint64_t looked = 0;
  };

  bool quiet(uint64_t target) const {
    if (waiters_.size() < threads_) {
      return false;
    }
    return std::all_of(waiters_.begin(), waiters_.end(), [&](const auto& entry) {
      const Waiter& w = entry.second;
      return w.state == Waiter::Sleeping || (w.state == Waiter::Receiving && w.looked >= target);
    });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t now_;
  uint64_t epoch_ = 0;
  const size_t threads_;
  bool released_ = false;
  std::map<std::thread::id, Waiter> waiters_;
};

} // namespace quorvel::client::test_support
