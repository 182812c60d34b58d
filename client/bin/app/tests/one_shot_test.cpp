/*
 * Tests the one-shot channel from one_shot<T>(): a sender that sends once and a receiver polled
 * with try_receive, whose error tells Waiting from Closed. The cases cover delivery across
 * threads, a sender dropped unsent, a send after the receiver is gone, and a sent message never
 * claimed. A counting type shows on which side, and when, an undelivered value is destroyed.
 */
#include "quorvel/app/one_shot.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace quorvel::app {
namespace {

// Stands in for an Engine: counts how many live instances were destroyed.
struct Tracked {
  explicit Tracked(std::atomic<int>& drops)
      : drops_(&drops) {}
  // The move nulls the source pointer so only the last owner counts a drop; temporaries moved from
  // inside send add nothing to the count.
  Tracked(Tracked&& other) noexcept
      : drops_(std::exchange(other.drops_, nullptr)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (drops_ != nullptr) {
      ++*drops_;
    }
  }
  std::atomic<int>* drops_;
};

TEST(OneShot, DeliversOneMessageAcrossThreads) {
  auto [tx, rx] = one_shot<int>();
  EXPECT_EQ(rx.try_receive().error(), ChannelEmpty::Waiting);
  std::thread worker([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send(42)); });
  worker.join();
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);
  // Once the single message is taken the channel reads Closed rather than Waiting, because the
  // sender was consumed by send.
  EXPECT_EQ(rx.try_receive().error(), ChannelEmpty::Closed);
}

TEST(OneShot, ASenderGoneWithoutSendingClosesTheChannel) {
  auto [tx, rx] = one_shot<int>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive().error(), ChannelEmpty::Closed);
}

TEST(OneShot, ASendAfterTheReceiverIsGoneDropsTheMessageOnTheSender) {
  std::atomic<int> drops{0};
  auto [tx, rx] = one_shot<Tracked>();
  { auto gone = std::move(rx); }
  std::thread worker([&drops, tx = std::move(tx)]() mutable {
    EXPECT_FALSE(std::move(tx).send(Tracked(drops)));
    EXPECT_EQ(drops.load(), 1); // dropped before send returned, on this thread
  });
  worker.join();
  EXPECT_EQ(drops.load(), 1);
}

TEST(OneShot, AnUnclaimedMessageIsDroppedWithTheReceiver) {
  std::atomic<int> drops{0};
  auto [tx, rx] = one_shot<Tracked>();
  EXPECT_TRUE(std::move(tx).send(Tracked(drops)));
  EXPECT_EQ(drops.load(), 0);
  { auto gone = std::move(rx); }
  EXPECT_EQ(drops.load(), 1);
}

} // namespace
} // namespace quorvel::app
