// Spawn, join, abort, the blocking pool and shutdown.
#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>

#include "helpers.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

namespace vorn::runtime::testing {
namespace {

using RuntimeTest = ManualRuntime;

// The suspension before the return makes the result come from a resumed continuation rather than
// from the first step, so joining has to carry it across: answer(41) gives 42.
asio::awaitable<int> answer(int base) {
  co_await yield_now();
  co_return base + 1;
}

// `what` is taken by value so that the coroutine frame owns the text; a reference could dangle
// after the suspension. The throw happens in the resumed body, so the exception has to reach the
// caller through the join result.
asio::awaitable<int> fail_with(std::string what) {
  co_await yield_now();
  throw std::runtime_error(what);
}

TEST_F(RuntimeTest, JoinGivesTheTaskValueOrWhyThereIsNone) {
  EXPECT_EQ(run(answer(41)), 42);

  auto crashed = handle().spawn(fail_with("boom")).join_blocking();
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().is_crashed());
  EXPECT_EQ(crashed.error().message, "task crashed: boom");

  auto blocking = handle().spawn_blocking([] { return std::string("walked"); }).join_blocking();
  EXPECT_EQ(blocking.value(), "walked");

  // A blocking job's crash is its own outcome, not a cancellation and not a value.
  auto blocking_crash = handle().spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); }).join_blocking();
  ASSERT_FALSE(blocking_crash);
  EXPECT_TRUE(blocking_crash.error().is_crashed());
  EXPECT_FALSE(blocking_crash.error().is_cancelled());
  EXPECT_EQ(blocking_crash.error().message, "task crashed: disk gone");

  // Joined from inside a coroutine, void tasks included.
  int seen = run([](Handle h) -> asio::awaitable<int> {
    // `ran` lives in this coroutine's frame and the spawned task gets its address, so the join
    // below must finish before the frame ends.
    std::atomic<int> ran{0};
    auto j = h.spawn([](std::atomic<int>* r) -> asio::awaitable<void> {
      r->store(7);
      co_return;
    }(&ran));
    auto done = co_await j.join();
    // -1 stands for a failed join, so it can't be mistaken for 0, which would mean the task ended
    // without storing.
    co_return done ? ran.load() : -1;
  }(handle()));
  EXPECT_EQ(seen, 7);
}

// The flags are atomic because a task sets them on a worker thread while the test thread reads
// them. They tell apart a body that began, one that resumed after its sleep, and one whose locals
// were destroyed.
struct Progress {
  std::atomic<bool> started{false};
  std::atomic<bool> continued{false};
  std::atomic<bool> unwound{false};
};

// The destructor runs both on a normal return and when a suspended frame is destroyed. The flag
// must outlive the coroutine that holds the guard.
struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { flag->store(true); }
};

// The guard is built before the first suspension, so cancelling during the sleep still sets
// `unwound`, while `continued` needs the sleep to complete.
asio::awaitable<void> sleep_then_mark(Progress* p) {
  SetOnDestroy guard{&p->unwound};
  p->started = true;
  co_await sleep(60s);
  p->continued = true;
}

TEST_F(RuntimeTest, AbortedTaskNeverRunsItsContinuation) {
  Progress p;
  auto job = handle().spawn(sleep_then_mark(&p));
  // Waiting for the timer proves that the task is inside its sleep. An abort sent earlier could
  // catch it before the body began, and `started` and `unwound` would stay false.
  ASSERT_TRUE(clock->wait_for_timers(1));
  job.abort();
  auto r = job.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message, "task was cancelled");
  EXPECT_TRUE(p.started);
  EXPECT_TRUE(p.unwound);                  // its locals were destroyed
  EXPECT_EQ(clock->pending_timers(), 0u);  // its sleep was withdrawn
  // 120s is well past the 60s deadline, so a timer that had survived the abort would resume the
  // task here.
  clock->advance(120s);
  EXPECT_FALSE(p.continued);

  // The same for a task parked on a queue: it unwinds and drops its receiver.
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto reader = handle().spawn([](mpsc::Receiver<int> rx) -> asio::awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  }(std::move(rx)));
  // Nothing waits for the reader to park, so the abort may arrive before or during its receive.
  // Either way the receiver, a coroutine parameter, must be destroyed with the task.
  reader.abort();
  EXPECT_TRUE(reader.join_blocking().error().is_cancelled());
  EXPECT_FALSE(tx.send(5));  // the receiver went with the task
}

TEST_F(RuntimeTest, AbortIsSafeOnAnEndedTask) {
  auto job = handle().spawn(answer(1));
  AbortHandle early = job.abort_handle();
  EXPECT_EQ(job.join_blocking().value(), 2);
  EXPECT_TRUE(job.is_finished());
  job.abort();
  job.abort();
  early.abort();
  AbortHandle{}.abort();  // an empty handle too
  {
    // The temporary JoinHandle dies at the end of this statement, leaving only the abort handle.
    // With nothing to join, the end of the task has to be polled.
    auto detached = handle().spawn(answer(2)).abort_handle();
    ASSERT_TRUE(eventually([&] { return detached.is_finished(); }));
    detached.abort();
  }
  EXPECT_EQ(run(answer(5)), 6);  // the runtime is unharmed
}

TEST_F(RuntimeTest, DroppedJoinHandleDetachesTheTask) {
  auto [tx, rx] = oneshot::channel<int>();
  // The returned JoinHandle is discarded at once, so the 9 arriving through the one-shot channel
  // is the proof that the task lived on.
  handle().spawn([](oneshot::Sender<int> tx) -> asio::awaitable<void> {
    co_await sleep(5s);
    tx.send(9);
  }(std::move(tx)));
  // The sleep must be registered before the clock moves; otherwise its 5s would count from the
  // advanced time and the blocking receive below would hang.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(5s);
  EXPECT_EQ(rx.recv_blocking().value(), 9);
}

TEST_F(RuntimeTest, BlockingJobAbortedBeforeItStartsNeverRuns) {
  // Occupy all four threads of the blocking pool.
  std::promise<void> release;
  // Each of the four jobs copies the gate, which a plain std::future would not allow.
  std::shared_future<void> gate = release.get_future().share();
  std::vector<JoinHandle<void>> busy;
  // The count must match `blocking_threads = 4` in the fixture; with a spare thread, the queued
  // job could start before its abort.
  for (int i = 0; i < 4; ++i) busy.push_back(handle().spawn_blocking([gate] { gate.wait(); }));
  std::atomic<bool> ran{false};
  auto queued = handle().spawn_blocking([&ran] { ran = true; });
  queued.abort();
  // The gate opens only after the abort. Opening it first would free a thread and let the queued
  // job race with its cancellation.
  release.set_value();
  for (auto& b : busy) EXPECT_TRUE(b.join_blocking());
  auto r = queued.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(ran);
}

TEST_F(RuntimeTest, BlockingJobsSeeTheRuntimeAndItsClock) {
  const auto start = clock->unix_secs();
  clock->advance(std::chrono::hours(24 * 7));
  auto seen =
      handle()
          .spawn_blocking([] { return std::make_pair(current_clock().unix_secs(), Handle::try_current().has_value()); })
          .join_blocking()
          .value();
  // Comparing against a starting reading avoids assuming where the manual clock begins: seven days
  // are 604800 seconds.
  EXPECT_EQ(seen.first - start, 7u * 24 * 3600);
  EXPECT_TRUE(seen.second);
  EXPECT_FALSE(Handle::try_current().has_value());  // the test's own thread is not a runtime thread
}

// This test creates its own runtime instead of using the fixture because it destroys it midway.
// `progress` is declared first so that it outlives the tasks pointing to it.
TEST(RuntimeShutdown, CancelsLiveTasksAndRefusesNewOnes) {
  Progress progress;
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = nullptr}).value();
  Handle h = rt->handle();
  // `tx` stays alive throughout, so the parked receive can't end because its channel closed; only
  // the shutdown can end it.
  auto [tx, rx] = mpsc::channel<int>(1);
  auto parked = h.spawn([](mpsc::Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)));
  auto sleeper = h.spawn(sleep_then_mark(&progress));
  // The handle and both join handles outlive the runtime, and joining through them must still
  // return an outcome instead of blocking. The sleeper may be cancelled before its first step, so
  // `started` is not checked.
  rt.reset();
  EXPECT_TRUE(parked.join_blocking().error().is_cancelled());
  EXPECT_TRUE(sleeper.join_blocking().error().is_cancelled());
  EXPECT_FALSE(progress.continued);
  // Spawning after shutdown still yields a joinable handle, whose result is a cancellation.
  auto late = h.spawn(answer(1)).join_blocking();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_cancelled());
  EXPECT_TRUE(h.spawn_blocking([] { return 1; }).join_blocking().error().is_cancelled());
}

TEST(RuntimeCreate, WorkerCountComesFromTheEnvironment) {
  ::setenv(kWorkerThreadsEnv, "zero", 1);
  auto bad = Runtime::create();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "VORN_WORKER_THREADS must be a positive whole number, not \"zero\"");
  ::setenv(kWorkerThreadsEnv, "0", 1);
  // "0" is a whole number but not a positive one, so it is refused just like text that is no
  // number.
  EXPECT_FALSE(Runtime::create());
  ::setenv(kWorkerThreadsEnv, "3", 1);
  auto good = Runtime::create();
  ::unsetenv(kWorkerThreadsEnv);
  // The variable is already unset here, so a failing assertion can't leave "3" behind for later
  // tests in the same process.
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->block_on(answer(0)).value(), 1);
}

}  // namespace
}  // namespace vorn::runtime::testing
