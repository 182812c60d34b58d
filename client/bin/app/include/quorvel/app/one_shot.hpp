#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

namespace quorvel::app {

// Why try_receive returned no message.
enum class ChannelEmpty {
  Waiting, // the sender may still send
  Closed,  // the sender is gone without sending
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
} // namespace detail

// The sending end of a channel for exactly one message.
// Thread-safe: each end may live on its own thread.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  ~OneShotSender() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
  }

  // Hands the message over, or returns false when the receiving end is gone; the
  // message is then destroyed before send returns, on the sender's thread.
  bool send(T value) && {
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      if (state->receiver_alive) {
        state->value.emplace(std::move(value));
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving end. Dropping it makes a later send fail.
template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // Takes the message without waiting.
  tl::expected<T, ChannelEmpty> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return tl::unexpected(state_->sender_alive ? ChannelEmpty::Waiting : ChannelEmpty::Closed);
  }

 private:
  void release() {
    if (!state_) {
      return;
    }
    std::optional<T> unclaimed;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      if (state_->value) {
        unclaimed.emplace(std::move(*state_->value));
        state_->value.reset();
      }
    }
    state_.reset();
    // unclaimed (a message that arrived but was never taken) is destroyed here.
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace quorvel::app
