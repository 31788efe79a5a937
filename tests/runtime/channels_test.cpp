// One-shot, mpsc and watch channels, between coroutines and plain OS threads.
#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace vorn::runtime::testing {
namespace {

using ChannelTest = ManualRuntime;

asio::awaitable<std::expected<std::string, oneshot::RecvError>> await_reply(oneshot::Receiver<std::string> rx) {
  co_return co_await rx.recv();
}

TEST_F(ChannelTest, OneshotAnswersOrReportsClosedWithoutAnswer) {
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    auto waiting = handle().spawn(await_reply(std::move(rx)));
    std::thread answerer([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("pong")); });
    answerer.join();
    EXPECT_EQ(waiting.join_blocking().value(), "pong");
  }
  {
    // The sender is dropped without an answer: its own outcome, not a value.
    auto [tx, rx] = oneshot::channel<std::string>();
    auto waiting = handle().spawn(await_reply(std::move(rx)));
    { auto gone = std::move(tx); }
    auto r = waiting.join_blocking().value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "channel closed without an answer");
  }
  {
    // From an OS thread, and with the receiver gone the value comes back.
    auto [tx, rx] = oneshot::channel<std::string>();
    EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Empty);
    handle().spawn([](oneshot::Sender<std::string> tx) -> asio::awaitable<void> {
      tx.send("from a task");
      co_return;
    }(std::move(tx)));
    EXPECT_EQ(rx.recv_blocking().value(), "from a task");

    auto [tx2, rx2] = oneshot::channel<std::string>();
    EXPECT_FALSE(tx2.is_closed());
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_EQ(tx2.send("unheard").error(), "unheard");

    auto [tx3, rx3] = oneshot::channel<int>();
    { auto gone = std::move(tx3); }
    EXPECT_EQ(rx3.try_recv().error(), oneshot::TryRecvError::Closed);
    EXPECT_FALSE(rx3.recv_blocking());
  }
}

TEST_F(ChannelTest, BoundedSendWaitsWhileFull) {
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.send_blocking(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, 3);

  // A send that waits longer than its limit gives up and queues nothing.
  auto gave_up = handle().spawn([](mpsc::Sender<int> tx) -> asio::awaitable<bool> {
    auto r = co_await timeout(1s, tx.send(3));
    co_return !r.has_value();
  }(tx));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(1s);
  EXPECT_TRUE(gave_up.join_blocking().value());
  EXPECT_EQ(rx.size(), 2u);

  // A waiting send goes through once the receiver takes an item; order is kept.
  auto waits = handle().spawn([](mpsc::Sender<int> tx) -> asio::awaitable<bool> {
    auto r = co_await tx.send(3);
    co_return r.has_value();
  }(tx));
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_TRUE(waits.join_blocking().value());
  EXPECT_EQ(rx.recv_blocking(), 2);
  EXPECT_EQ(rx.recv_blocking(), 3);

  // When the receiver goes, a waiting sender gets its item back.
  ASSERT_TRUE(tx.try_send(4));
  ASSERT_TRUE(tx.try_send(5));
  auto refused = handle().spawn([](mpsc::Sender<int> tx) -> asio::awaitable<int> {
    auto r = co_await tx.send(6);
    co_return r ? -1 : r.error().value;
  }(tx));
  { auto gone = std::move(rx); }
  EXPECT_EQ(refused.join_blocking().value(), 6);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(tx.try_send(7).error().is_closed());
}

asio::awaitable<std::pair<long, int>> sum_until_closed(mpsc::Receiver<int> rx) {
  long sum = 0;
  int count = 0;
  while (auto v = co_await rx.recv()) {
    sum += *v;
    ++count;
  }
  co_return std::make_pair(sum, count);
}

TEST_F(ChannelTest, OsThreadsAndCoroutinesShareBoundedQueues) {
  constexpr int kPerThread = 2000;
  {
    // OS threads produce (blocking on a full queue), a coroutine consumes until every sender is gone.
    auto [tx, rx] = mpsc::channel<int>(4);
    auto consumer = handle().spawn(sum_until_closed(std::move(rx)));
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
      producers.emplace_back([tx = tx] {
        for (int i = 1; i <= kPerThread; ++i) ASSERT_TRUE(tx.send_blocking(i));
      });
    }
    { auto last = std::move(tx); }
    for (auto& p : producers) p.join();
    auto [sum, count] = consumer.join_blocking().value();
    EXPECT_EQ(count, 3 * kPerThread);
    EXPECT_EQ(sum, 3L * kPerThread * (kPerThread + 1) / 2);
  }
  {
    // Coroutines produce, an OS thread consumes with blocking receives.
    auto [tx, rx] = mpsc::channel<int>(3);
    for (int t = 0; t < 3; ++t) {
      handle().spawn([](mpsc::Sender<int> tx, int n) -> asio::awaitable<void> {
        for (int i = 1; i <= n; ++i) co_await tx.send(i);
      }(tx, kPerThread));
    }
    { auto last = std::move(tx); }
    long sum = 0;
    int count = 0;
    std::thread consumer([&, rx = std::move(rx)]() mutable {
      while (auto v = rx.recv_blocking()) {
        sum += *v;
        ++count;
      }
    });
    consumer.join();
    EXPECT_EQ(count, 3 * kPerThread);
    EXPECT_EQ(sum, 3L * kPerThread * (kPerThread + 1) / 2);
  }
}

struct Request {
  int x;
  oneshot::Sender<int> reply;
};

TEST_F(ChannelTest, ActorThreadServesRequestsFromAnUnboundedQueue) {
  auto [tx, rx] = mpsc::unbounded_channel<Request>();
  std::thread actor([rx = std::move(rx)]() mutable {
    while (auto req = rx.recv_blocking()) req->reply.send(req->x * 2);
  });
  int total = run([](mpsc::UnboundedSender<Request> tx) -> asio::awaitable<int> {
    int total = 0;
    for (int i = 1; i <= 100; ++i) {
      auto [reply_tx, reply_rx] = oneshot::channel<int>();
      if (!tx.send(Request{i, std::move(reply_tx)})) co_return -1;
      auto answer = co_await reply_rx.recv();
      total += answer.value_or(-1000);
    }
    co_return total;
  }(tx));
  EXPECT_EQ(total, 2 * 5050);
  { auto last = std::move(tx); }
  actor.join();  // its receive ended once the last sender was gone
}

TEST_F(ChannelTest, ReceiveEndsWhenEverySenderIsGoneAndTheQueueIsDrained) {
  auto [tx, rx] = mpsc::channel<std::string>(8);
  auto copy = tx;
  ASSERT_TRUE(tx.try_send("a"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);  // one sender is left
  ASSERT_TRUE(copy.try_send("b"));
  { auto gone = std::move(copy); }
  auto rest = run([](mpsc::Receiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }(std::move(rx)));
  EXPECT_EQ(rest, std::vector<std::string>{"b"});

  // close(): no new items, the queued ones still come out.
  auto [utx, urx] = mpsc::unbounded_channel<int>();
  ASSERT_TRUE(utx.send(1));
  urx.close();
  EXPECT_EQ(utx.send(2).error().value, 2);
  EXPECT_EQ(urx.recv_blocking(), 1);
  EXPECT_EQ(urx.recv_blocking(), std::nullopt);
  EXPECT_EQ(urx.try_recv().error(), mpsc::TryRecvError::Disconnected);
}

TEST_F(ChannelTest, WatchGivesTheLatestValueAndTellsWhenTheSenderIsGone) {
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_EQ(rx.value(), 0);
  EXPECT_FALSE(rx.has_changed().value());  // the initial value counts as seen

  auto observer = handle().spawn([](watch::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      auto changed = co_await rx.changed();
      if (!changed) break;
      seen.push_back(rx.value());
    }
    co_return seen;
  }(rx));

  // Sent from an OS thread; several sends before the next wait count as one change.
  tx.send_replace(1);
  auto late = rx;  // a copy has seen what rx has seen
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(late.value_and_update(), 3);
  EXPECT_FALSE(late.has_changed().value());
  EXPECT_EQ(tx.receiver_count(), 3u);
  { auto gone = std::move(tx); }
  auto seen = observer.join_blocking().value();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 3);  // the last value is always seen before the end
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(late.has_changed().error().message(), "watch sender dropped");

  // With no receiver, send hands the value back and keeps the old one; send_replace stores anyway.
  auto [tx2, rx2] = watch::channel<std::string>("old");
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.send("new").error().value, "new");
  EXPECT_EQ(tx2.value(), "old");
  EXPECT_EQ(tx2.send_replace("newer"), "old");
  auto rx3 = tx2.subscribe();
  EXPECT_EQ(rx3.value(), "newer");
  EXPECT_FALSE(rx3.has_changed().value());
}

}  // namespace
}  // namespace vorn::runtime::testing
