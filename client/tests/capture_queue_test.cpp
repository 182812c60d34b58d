/*
 * Tests CaptureQueue, which holds at most eight capture frames and is created as a sender and
 * receiver pair. Senders are copyable, movable handles. try_send fails without waiting when the
 * queue is full, when the receiver is gone, or when the sender is empty. receive() waits for a
 * frame and returns frames in order. After the last sender is gone, it returns what is left and
 * then nullopt.
 */
#include "quorvel/client/capture_queue.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace quorvel::client {
namespace {

using namespace std::chrono_literals;

// All four samples equal value, so equality identifies which frame arrived.
CaptureFrame frame_of(float value) {
  return CaptureFrame(4, value);
}

TEST(CaptureQueue, HoldsEightFramesInOrderAndDropsTheNinth) {
  auto [sender, receiver] = CaptureQueue::create();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(sender.try_send(frame_of(static_cast<float>(i)))) << "frame " << i;
  }
  EXPECT_FALSE(sender.try_send(frame_of(99.0f))) << "a full queue drops the frame";
  for (int i = 0; i < 8; ++i) {
    auto got = receiver.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame_of(static_cast<float>(i)));
  }
  // Room again after taking; the ring wraps around.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(sender.try_send(frame_of(static_cast<float>(100 * round + i))));
    }
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(receiver.receive(), frame_of(static_cast<float>(100 * round + i)));
    }
  }
}

// Copy construction, copy assignment and move all create senders that count toward keeping the
// queue open. It closes only after every one is reset or overwritten.
TEST(CaptureQueue, ClosesWhenTheLastSenderIsGoneAfterDeliveringWhatIsLeft) {
  auto [sender, receiver] = CaptureQueue::create();
  CaptureSender copy = sender;
  CaptureSender assigned;
  assigned = copy;
  ASSERT_TRUE(sender.try_send(frame_of(1.0f)));
  ASSERT_TRUE(assigned.try_send(frame_of(2.0f)));
  sender.reset();
  // Assigning an empty sender drops the share that copy held.
  copy = CaptureSender();
  CaptureSender moved = std::move(assigned);
  // A moved-from sender tests false; its share passed to moved.
  EXPECT_FALSE(assigned);
  EXPECT_TRUE(moved);
  ASSERT_TRUE(moved.try_send(frame_of(3.0f)));
  moved.reset();

  EXPECT_EQ(receiver.receive(), frame_of(1.0f));
  EXPECT_EQ(receiver.receive(), frame_of(2.0f));
  EXPECT_EQ(receiver.receive(), frame_of(3.0f));
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(receiver.receive(), std::nullopt) << "stays closed";
}

TEST(CaptureQueue, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = CaptureQueue::create();
  { CaptureReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.try_send(frame_of(1.0f)));
  EXPECT_FALSE(CaptureSender().try_send(frame_of(1.0f))) << "an empty sender sends nothing";
}

TEST(CaptureQueue, ReceiverWaitsForAFrameAndForTheClose) {
  auto queue = CaptureQueue::create();
  CaptureSender& sender = queue.first;
  CaptureReceiver& receiver = queue.second;
  auto first = std::async(std::launch::async, [&] { return receiver.receive(); });
  // The 50 ms timeout only shows that receive is still blocked; it does not bound how long it
  // waits.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "an empty queue makes it wait";
  ASSERT_TRUE(sender.try_send(frame_of(5.0f)));
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get(), frame_of(5.0f));

  auto second = std::async(std::launch::async, [&] { return receiver.receive(); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  // Dropping the only sender is what ends the second blocked receive.
  sender.reset();
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready) << "the close wakes it";
  EXPECT_EQ(second.get(), std::nullopt);
}

// Two producers that never wait and one receiver: every accepted frame arrives
// exactly once and in each producer's order.
TEST(CaptureQueue, ConcurrentSendersLoseNothingTheyWereToldWasSent) {
  constexpr int kAccepted = 5000;
  auto queue = CaptureQueue::create();
  CaptureSender& sender = queue.first;
  CaptureReceiver& receiver = queue.second;
  std::atomic<int> accepted[2] = {0, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    // Each producer owns its own copy of the sender, so the queue stays open until both threads
    // have finished.
    producers.emplace_back([&, p, mine = CaptureSender(sender)]() mutable {
      // Keeps offering until enough frames were taken, however the threads are
      // scheduled; refused frames are simply dropped, as capture does.
      for (int i = 0; accepted[p].load() < kAccepted && std::chrono::steady_clock::now() < deadline;
           ++i) {
        // The second sample is the attempt counter, which rises even when a frame is refused, so
        // accepted frames arrive in strictly increasing order.
        if (mine.try_send(CaptureFrame{static_cast<float>(p), static_cast<float>(i)})) {
          accepted[p].fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // The main handle is dropped so that the receive loop ends exactly when both producers exit.
  sender.reset();

  int received[2] = {0, 0};
  float last[2] = {-1.0f, -1.0f};
  while (auto frame = receiver.receive()) {
    ASSERT_EQ(frame->size(), 2u);
    const int p = static_cast<int>((*frame)[0]);
    ASSERT_TRUE(p == 0 || p == 1);
    EXPECT_GT((*frame)[1], last[p]) << "producer " << p << " out of order";
    last[p] = (*frame)[1];
    ++received[p];
  }
  for (auto& t : producers) {
    t.join();
  }
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(accepted[p].load(), kAccepted) << "producer " << p;
    EXPECT_EQ(received[p], accepted[p].load()) << "producer " << p;
  }
}

} // namespace
} // namespace quorvel::client
