// The broadcast channel: fixed capacity, overwrite, Lagged(n), hand-back without receivers.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "runtime/broadcast.hpp"

namespace vorn::runtime::testing {
namespace {

using BroadcastTest = ManualRuntime;

asio::awaitable<std::vector<std::expected<int, broadcast::RecvError>>> recv_n(broadcast::Receiver<int>* rx, int n) {
  std::vector<std::expected<int, broadcast::RecvError>> out;
  for (int i = 0; i < n; ++i) out.push_back(co_await rx->recv());
  co_return out;
}

TEST_F(BroadcastTest, ReceiverThreeHundredBehindGetsLagged44ThenTheOldestKeptItem) {
  auto [tx, rx] = broadcast::channel<int>(256);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(tx.send(i).value(), 1u);  // never blocks

  auto got = run(recv_n(&rx, 3));
  ASSERT_FALSE(got[0]);
  EXPECT_TRUE(got[0].error().is_lagged());
  EXPECT_EQ(got[0].error().skipped, 44u);
  EXPECT_EQ(got[0].error().message(), "receiver lagged by 44 item(s)");
  EXPECT_EQ(got[1], 44);  // the oldest item kept
  EXPECT_EQ(got[2], 45);
  for (int i = 46; i < 300; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_TRUE(rx.try_recv().error().is_empty());

  // Falling behind again is reported again, with the new count.
  for (int i = 0; i < 260; ++i) tx.send(i);
  EXPECT_EQ(rx.try_recv().error(), (broadcast::TryRecvError{broadcast::TryRecvError::Kind::Lagged, 4}));
  EXPECT_EQ(rx.try_recv().value(), 4);
}

// How far the slowest receiver is behind, up to the capacity; a receiver that left counts no more.
TEST_F(BroadcastTest, UnreadFollowsTheSlowestReceiver) {
  auto [tx, fast] = broadcast::channel<int>(8);
  auto slow = fast.resubscribe();
  EXPECT_EQ(tx.unread(), 0u);
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_EQ(tx.unread(), 5u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fast.try_recv().value(), i);
  EXPECT_EQ(tx.unread(), 5u);  // the slow one has read nothing
  ASSERT_EQ(slow.try_recv().value(), 0);
  ASSERT_EQ(slow.try_recv().value(), 1);
  EXPECT_EQ(tx.unread(), 3u);
  for (int i = 5; i < 20; ++i) tx.send(i);
  EXPECT_EQ(tx.unread(), 8u);  // never more than the channel keeps
  { auto gone = std::move(slow); }
  EXPECT_EQ(tx.unread(), 8u);  // fast has not read 12..19 either
  for (auto r = fast.try_recv(); r || !r.error().is_empty(); r = fast.try_recv()) {
  }
  EXPECT_EQ(tx.unread(), 0u);
  EXPECT_EQ(broadcast::Sender<int>().unread(), 0u);
}

TEST_F(BroadcastTest, SendWithoutReceiverHandsTheItemBack) {
  auto [tx, rx] = broadcast::channel<std::string>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto refused = tx.send("lonely");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value, "lonely");

  // A receiver only sees what is sent while it exists.
  auto late = tx.subscribe();
  auto other = late.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send("hello").value(), 2u);
  EXPECT_EQ(late.try_recv().value(), "hello");
  EXPECT_EQ(other.try_recv().value(), "hello");
  EXPECT_TRUE(late.try_recv().error().is_empty());
}

TEST_F(BroadcastTest, EveryReceiverGetsEveryItemThenClosed) {
  auto [tx, first] = broadcast::channel<int>(16);
  std::vector<JoinHandle<std::vector<int>>> readers;
  auto collect = [](broadcast::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) {
        if (item.error().is_closed()) break;
        got.push_back(-1);  // a lag would show here
        continue;
      }
      got.push_back(*item);
    }
    co_return got;
  };
  readers.push_back(handle().spawn(collect(tx.subscribe())));
  readers.push_back(handle().spawn(collect(tx.subscribe())));
  readers.push_back(handle().spawn(collect(std::move(first))));
  // Sent from plain threads, as the document actors do.
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([tx = tx, t] {
      for (int i = 0; i < 5; ++i) tx.send(t * 100 + i);
    });
  }
  for (auto& s : senders) s.join();
  { auto last = std::move(tx); }
  for (auto& r : readers) {
    auto got = r.join_blocking().value();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 100, 101, 102, 103, 104}));
  }
}

TEST_F(BroadcastTest, ItemsAreReleasedOnceEveryReceiverHasThemOrLeft) {
  auto [tx, a] = broadcast::channel<std::shared_ptr<int>>(8);
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  tx.send(std::move(item));
  auto from_a = a.try_recv().value();
  from_a.reset();
  EXPECT_FALSE(watch.expired());  // b has not read it yet
  { auto gone = std::move(b); }
  EXPECT_TRUE(watch.expired());  // nothing keeps a copy once nobody is left to read it
}

}  // namespace
}  // namespace vorn::runtime::testing
