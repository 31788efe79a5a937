// The asynchronous mutex, the fair read-write lock and the cancellation token.
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace vorn::runtime::testing {
namespace {

using SyncTest = ManualRuntime;

// These are plain integers on purpose: the mutex under test is their only protection.
// `most_inside` keeps the highest number of simultaneous holders, so any overlap leaves a value
// above 1.
struct Counter {
  int value = 0;
  int inside = 0;
  int most_inside = 0;
};

asio::awaitable<void> bump(Mutex<Counter>* m, int times) {
  for (int i = 0; i < times; ++i) {
    auto c = co_await m->lock();
    c->most_inside = std::max(c->most_inside, ++c->inside);
    // The value is read before the suspension and written back after it. If another holder got in
    // between, its increment would be overwritten and the final total would fall short.
    const int v = c->value;
    co_await yield_now();  // held across a suspension
    c->value = v + 1;
    --c->inside;
  }
}

TEST_F(SyncTest, MutexExcludesAcrossSuspensionsAndThreads) {
  Mutex<Counter> m;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(handle().spawn(bump(&m, 50)));
  // An OS thread competes with the tasks for the same lock, so blocking and awaiting callers have
  // to exclude each other too.
  std::thread plain([&] {
    for (int i = 0; i < 50; ++i) {
      auto c = m.lock_blocking();
      c->most_inside = std::max(c->most_inside, ++c->inside);
      c->value += 1;
      --c->inside;
    }
  });
  plain.join();
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking());
  auto c = m.try_lock();
  ASSERT_TRUE(c);
  // Eight tasks with 50 rounds each give 400, and the plain thread adds 50.
  EXPECT_EQ((*c)->value, 450);
  EXPECT_EQ((*c)->most_inside, 1);
  EXPECT_FALSE(m.try_lock());  // held by c
}

TEST_F(SyncTest, CancelledLockWaitLeavesTheLockAsItWas) {
  Mutex<int> m(0);
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto impatient = handle().spawn([](Mutex<int>* m) -> asio::awaitable<bool> {
    auto g = co_await timeout(5s, m->lock());
    co_return g.has_value();
  }(&m));
  auto patient = handle().spawn([](Mutex<int>* m) -> asio::awaitable<int> {
    auto g = co_await m->lock();
    co_return ++*g;
  }(&m));
  // Both tasks must be queued before time moves. The timer check that follows covers the impatient
  // one's limit, since the patient task sets none.
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 2; }));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(5s);
  EXPECT_FALSE(impatient.join_blocking().value());
  // Only the patient task is still queued; the timed-out wait must have removed its own entry, or
  // the unlock below could hand the lock to nobody.
  EXPECT_EQ(m.waiter_count(), 1u);
  held->unlock();
  EXPECT_EQ(patient.join_blocking().value(), 1);
  EXPECT_TRUE(m.try_lock());  // released by the patient task
}

TEST_F(SyncTest, WaitingWriterHoldsBackLaterReaders) {
  RwLock<std::vector<std::string>> lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();  // readers share
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());

  auto writer = handle().spawn([](RwLock<std::vector<std::string>>* l) -> asio::awaitable<void> {
    auto w = co_await l->write();
    w->push_back("writer");
  }(&lock));
  // The writer starts on a worker thread, so its place in the queue has to be confirmed first; a
  // try_read made too early would simply succeed.
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  EXPECT_FALSE(lock.try_read());  // a reader that comes after the waiting writer must wait

  auto reader = handle().spawn([](RwLock<std::vector<std::string>>* l) -> asio::awaitable<std::size_t> {
    auto r = co_await l->read();
    co_return r->size();
  }(&lock));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 2; }));
  r1.reset();
  EXPECT_EQ(lock.waiter_count(), 2u);  // one reader still holds it
  r2.reset();
  ASSERT_TRUE(writer.join_blocking());
  // Size 1 shows that the writer's push came first; a reader let in ahead of it would have seen an
  // empty vector and returned 0.
  EXPECT_EQ(reader.join_blocking().value(), 1u);  // it ran after the writer
}

// The reader is blocked only by the queued writer, not by r1, which shares. When the writer's wait
// times out, its withdrawal must itself admit the reader, as no lock is released at that moment.
TEST_F(SyncTest, AWriterThatGivesUpLetsTheReadersBehindItIn) {
  RwLock<int> lock(0);
  auto r1 = lock.try_read();
  ASSERT_TRUE(r1);
  auto writer = handle().spawn([](RwLock<int>* l) -> asio::awaitable<bool> {
    auto w = co_await timeout(1s, l->write());
    co_return w.has_value();
  }(&lock));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  auto reader = handle().spawn([](RwLock<int>* l) -> asio::awaitable<int> {
    auto r = co_await l->read();
    co_return *r + 10;
  }(&lock));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 2; }));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(1s);
  EXPECT_FALSE(writer.join_blocking().value());
  // The stored 0 plus 10 gives 10, so the value also shows that the writer changed nothing.
  EXPECT_EQ(reader.join_blocking().value(), 10);  // admitted while r1 still reads
  r1.reset();
  auto w = lock.write_blocking();  // free again once the readers are gone
  *w = 1;
}

TEST_F(SyncTest, CancellationTokenWakesEveryWaiter) {
  CancellationToken token;
  std::vector<JoinHandle<void>> waiters;
  // Some of these tasks may not be waiting yet when the cancel comes; they must complete either
  // way.
  for (int i = 0; i < 3; ++i) waiters.push_back(handle().spawn(token.cancelled()));
  EXPECT_FALSE(token.is_cancelled());
  // Copies share one state, so cancelling the copy from another thread must show through `token`.
  // The join makes sure that the cancel has happened before the check.
  auto copy = token;
  std::thread([copy] { copy.cancel(); }).join();
  EXPECT_TRUE(token.is_cancelled());
  for (auto& w : waiters) EXPECT_TRUE(w.join_blocking());
  run(token.cancelled());  // already cancelled: completes at once
}

// Up to three permit holders run at the same time on different workers, so the semaphore doesn't
// protect these fields and they need a mutex of their own.
struct Gauge {
  std::mutex mu;
  int inside = 0;
  int most = 0;
  std::vector<int> order;
};

// The permit is passed by value, so the task owns it until the release at the end. Each lock_guard
// sits in its own block because a std::mutex must not stay locked across a suspension: the
// coroutine may resume on another thread.
asio::awaitable<void> hold_permit(SemaphorePermit permit, Gauge* g, int n) {
  {
    std::lock_guard lk(g->mu);
    g->most = std::max(g->most, ++g->inside);
    g->order.push_back(n);
  }
  co_await yield_now();
  co_await yield_now();
  {
    std::lock_guard lk(g->mu);
    --g->inside;
  }
  permit.release();
}

TEST_F(SyncTest, SemaphoreBoundsHoldersServesInOrderAndSurvivesCancelledWaits) {
  Semaphore slots(3);
  Gauge g;
  auto body = [](Semaphore* slots, Gauge* g) -> asio::awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int n = 0; n < 20; ++n) {
      // The permit is acquired before the task is spawned, so the loop itself waits once three are
      // out: the round with n = 3 can't go on until an earlier holder releases.
      auto permit = co_await slots->acquire();
      tasks.push_back(spawn(hold_permit(std::move(permit), g, n)));
    }
    // Joining every task ensures that all permits are back before the count is checked, and that
    // no task still uses the gauge.
    for (auto& t : tasks) (void)co_await t.join();
  };
  run(body(&slots, &g));
  EXPECT_LE(g.most, 3);
  EXPECT_EQ(g.order.size(), 20u);
  EXPECT_EQ(slots.available_permits(), 3u);

  // Released permits pass to the waiters in the order they came.
  {
    auto x = slots.try_acquire(), y = slots.try_acquire(), z = slots.try_acquire();
    ASSERT_TRUE(x && y && z);
    std::vector<JoinHandle<void>> waiting;
    for (int n = 0; n < 3; ++n) {
      waiting.push_back(handle().spawn([](Semaphore* s, Gauge* g, int n) -> asio::awaitable<void> {
        auto p = co_await s->acquire();
        std::lock_guard lk(g->mu);
        g->order.push_back(100 + n);
      }(&slots, &g, n)));
      // Each waiter must be queued before the next is spawned; otherwise worker scheduling, not
      // the loop, would decide the order of arrival.
      ASSERT_TRUE(eventually([&] { return slots.waiter_count() == static_cast<std::size_t>(n + 1); }));
    }
    // One release serves all three: y and z stay held, so the single permit passes from waiter to
    // waiter. In each task the lock_guard is destroyed before the permit, so the entry is recorded
    // before the next one can run.
    x->release();
    for (auto& t : waiting) ASSERT_TRUE(t.join_blocking());
    // The first 20 entries come from the earlier tasks, so only the last three are compared.
    EXPECT_EQ(std::vector<int>(g.order.end() - 3, g.order.end()), (std::vector<int>{100, 101, 102}));
  }
  // x was released by hand and then destroyed, yet its permit counts once: the total is 3, not 4.
  EXPECT_EQ(slots.available_permits(), 3u);

  // A wait that times out takes nothing; the permit it never got still reaches the next waiter.
  auto a = slots.try_acquire(), b = slots.try_acquire(), c = slots.try_acquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(slots.try_acquire());
  auto impatient = handle().spawn([](Semaphore* s) -> asio::awaitable<bool> {
    auto p = co_await timeout(5s, s->acquire());
    co_return p.has_value();
  }(&slots));
  auto patient = handle().spawn([](Semaphore* s) -> asio::awaitable<bool> {
    auto p = co_await s->acquire();
    co_return p.held();
  }(&slots));
  // The timer belongs to the impatient wait alone. The patient task may queue before or after the
  // timeout, and the result must be the same.
  ASSERT_TRUE(eventually([&] { return clock->wait_for_timers(1); }));
  clock->advance(5s);
  auto timed_out = impatient.join_blocking();
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);
  // b and c are still held, so this is the one permit that the patient task can get.
  a->release();
  auto got = patient.join_blocking();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  b.reset();
  c.reset();
  EXPECT_EQ(slots.available_permits(), 3u);
}

}  // namespace
}  // namespace vorn::runtime::testing
