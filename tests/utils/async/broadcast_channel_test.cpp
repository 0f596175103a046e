/*
 * Checks the broadcast channel from publishing to closing. Each receiver has its own reading
 * position and sees what was published after it subscribed; one that falls behind the capacity
 * first gets a Lagged count and then the oldest message still kept. Messages kept before a close
 * are read first, and only then does Closed appear. Most tests poll with try_recv on one thread,
 * and the last two cover awaiting and blocking receivers.
 */
#include "utils/async/broadcast_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "utils/async/runtime.hpp"

namespace morvane::async {
namespace {

using namespace std::chrono_literals;

template <class T>
std::vector<TryRecvResult<T>> drain(BroadcastReceiver<T>& receiver) {
  std::vector<TryRecvResult<T>> out;
  // Only Empty stops the loop, while Closed is stored like a message and would repeat, so the
  // bound ends it. It must stay above the longest expected result, 513 entries: one lag report and
  // 512 messages.
  for (int i = 0; i < 1000; ++i) {
    auto next = receiver.try_recv();
    if (std::holds_alternative<Empty>(next)) break;
    out.push_back(std::move(next));
  }
  return out;
}

TEST(BroadcastChannel, MessagesWithoutReceiversAreDropped) {
  BroadcastSender<int> sender(4);
  EXPECT_EQ(sender.publish(1), 0u);
  auto receiver = sender.subscribe();
  EXPECT_TRUE(std::holds_alternative<Empty>(receiver.try_recv()));
  EXPECT_EQ(sender.publish(2), 1u);
  auto late = sender.subscribe();
  // publish returns how many receivers the message reaches. late subscribed after 2 was sent, so
  // it gets 3 alone.
  EXPECT_EQ(sender.publish(3), 2u);

  EXPECT_EQ(drain(receiver), (std::vector<TryRecvResult<int>>{2, 3}));
  EXPECT_EQ(drain(late), (std::vector<TryRecvResult<int>>{3}));
}

TEST(BroadcastChannel, ASlowReceiverIsToldHowManyItLostThenReadsTheOldestKept) {
  struct Case {
    std::size_t capacity;
    int published;
    std::uint64_t missed;  // 0: no lag report
  };
  // missed is published minus capacity, as in 2000 - 512 = 1488. A capacity of 0 behaves as 1: of
  // three messages the last is kept and two are missed.
  const std::vector<Case> cases = {
      {4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {0, 3, 2}, {128, 128, 0}, {128, 129, 1}, {512, 2000, 1488},
  };
  for (const auto& c : cases) {
    BroadcastSender<int> sender(c.capacity);
    auto receiver = sender.subscribe();
    for (int i = 0; i < c.published; ++i) EXPECT_EQ(sender.publish(i), 1u);

    std::vector<TryRecvResult<int>> expected;
    if (c.missed > 0) expected.push_back(Lagged{c.missed});
    // The messages equal their index, so the first one kept has the value of missed. With capacity
    // 4 and 10 published, the result is Lagged{6}, 6, 7, 8, 9.
    for (int i = static_cast<int>(c.missed); i < c.published; ++i) expected.push_back(i);
    EXPECT_EQ(drain(receiver), expected) << "capacity " << c.capacity << " published " << c.published;
  }
}

TEST(BroadcastChannel, LaggingDoesNotDisturbAReceiverThatKeepsUp) {
  BroadcastSender<int> sender(2);
  auto fast = sender.subscribe();
  auto slow = sender.subscribe();
  std::vector<TryRecvResult<int>> fast_got;
  for (int i = 0; i < 5; ++i) {
    sender.publish(i);
    fast_got.push_back(fast.try_recv());
  }
  EXPECT_EQ(fast_got, (std::vector<TryRecvResult<int>>{0, 1, 2, 3, 4}));
  // Two of the five messages fit, so slow has lost 0, 1 and 2, while fast read each one before the
  // next was published.
  EXPECT_EQ(drain(slow), (std::vector<TryRecvResult<int>>{Lagged{3}, 3, 4}));
}

TEST(BroadcastChannel, ClosesWhenTheLastSenderGoesAfterTheRestIsRead) {
  // The optional lets the test destroy this sender at a chosen point while its copy lives on.
  std::optional<BroadcastSender<std::string>> sender(std::in_place, 8);
  auto receiver = sender->subscribe();
  auto copy = *sender;
  sender->publish("a");
  sender.reset();
  EXPECT_TRUE(std::holds_alternative<std::string>(receiver.try_recv())) << "a copy keeps it open";
  EXPECT_TRUE(std::holds_alternative<Empty>(receiver.try_recv()));
  copy.publish("b");
  { auto gone = std::move(copy); }
  // The variable copy is still in scope but was moved from, so it no longer counts as a sender.
  // "b" is still delivered, and Closed then comes on each further read.
  EXPECT_EQ(receiver.try_recv(), (TryRecvResult<std::string>{std::string("b")}));
  EXPECT_TRUE(std::holds_alternative<Closed>(receiver.try_recv()));
  EXPECT_TRUE(std::holds_alternative<Closed>(receiver.try_recv()));

  BroadcastSender<int> closed(2);
  auto r = closed.subscribe();
  // close() ends the channel although its sender still exists, and a later publish reaches nobody.
  closed.close();
  EXPECT_EQ(closed.publish(1), 0u);
  EXPECT_TRUE(std::holds_alternative<Closed>(r.try_recv()));
}

TEST(BroadcastChannel, ReceiverCountFollowsReceiverLifetimes) {
  BroadcastSender<int> sender(2);
  EXPECT_EQ(sender.receiver_count(), 0u);
  {
    auto a = sender.subscribe();
    auto b = a.resubscribe();
    // Three receiver objects exist here but the count is two, because a move passes the
    // subscription on instead of adding one.
    auto moved = std::move(b);
    EXPECT_EQ(sender.receiver_count(), 2u);
  }
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_EQ(sender.publish(1), 0u);
}

// Takes the receiver by reference, so it must outlive the coroutine. The Closed that ends the loop
// is part of the result.
boost::asio::awaitable<std::vector<BroadcastResult<int>>> receive_until_closed(BroadcastReceiver<int>& receiver) {
  std::vector<BroadcastResult<int>> got;
  for (;;) {
    auto next = co_await receiver.recv();
    // Read before next is moved into the vector, since its content must not be relied on
    // afterwards.
    const bool closed = std::holds_alternative<Closed>(next);
    got.push_back(std::move(next));
    if (closed) co_return got;
  }
}

TEST(BroadcastChannel, AwaitingReceiversWakeOnPublishAndOnClose) {
  Runtime runtime({.io_threads = 2, .blocking_threads = 2});
  BroadcastSender<int> sender(16);
  auto receiver = sender.subscribe();
  // block_on holds its thread until the coroutine ends, so it runs on a blocking thread and leaves
  // this one free to publish.
  auto job = runtime.submit_blocking([&]() { return runtime.block_on(receive_until_closed(receiver)); });
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 3; ++i) {
    sender.publish(i);
    // The pauses let the receiver go back to waiting, so that each publish has to wake it. If it
    // is slow, the capacity of 16 still keeps the messages.
    std::this_thread::sleep_for(2ms);
  }
  sender.close();
  ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
  auto result = job.get();
  ASSERT_TRUE(result.has_value());
  // There are two layers to open: the outcome of the blocking job, and inside it that of block_on.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, (std::vector<BroadcastResult<int>>{0, 1, 2, Closed{}}));
}

TEST(BroadcastChannel, BlockingReceiveWaitsUntilItsDeadline) {
  BroadcastSender<int> sender(4);
  auto receiver = sender.subscribe();
  EXPECT_FALSE(receiver.recv_until(std::chrono::steady_clock::now() + 20ms).has_value());
  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    sender.publish(7);
  });
  // The deadline is far beyond the 20 ms delay, so the value must come from the publish. Should
  // the publish come first, the message is kept and read at once.
  auto got = receiver.recv_until(std::chrono::steady_clock::now() + 10s);
  publisher.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (BroadcastResult<int>{7}));
}

}  // namespace
}  // namespace morvane::async
