// Sleeps, time-outs, intervals and races on the injected clock.
#include <array>
#include <vector>

#include "helpers.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace vorn::runtime::testing {
namespace {

using TimeTest = ManualRuntime;

using Outcome = std::expected<int, Elapsed>;

asio::awaitable<std::vector<Outcome>> two_timed_receives(mpsc::Receiver<int> rx) {
  std::vector<Outcome> out;
  out.push_back(co_await timeout(60s, [](mpsc::Receiver<int>* rx) -> asio::awaitable<int> {
    auto v = co_await rx->recv();
    co_return v.value_or(-1);
  }(&rx)));
  out.push_back(co_await timeout(60s, [](mpsc::Receiver<int>* rx) -> asio::awaitable<int> {
    auto v = co_await rx->recv();
    co_return v.value_or(-1);
  }(&rx)));
  co_return out;
}

TEST_F(TimeTest, TimeoutsFireOnTheInjectedClockWithoutRealWaiting) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto job = handle().spawn(two_timed_receives(std::move(rx)));

  // 59 s pass: the first limit has not fired, so the item sent then still arrives.
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(clock->advance(59s), 0u);
  ASSERT_TRUE(tx.send(7));

  // The second receive gets nothing: its 60 s limit fires when the clock is moved on by 60 s.
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() == 1 && *clock->next_timer() > clock->now() + 59s; }));
  EXPECT_EQ(clock->advance(60s), 1u);
  auto out = job.join_blocking().value();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Outcome(7));
  EXPECT_EQ(out[1], Outcome(std::unexpected(Elapsed{})));
  EXPECT_EQ(Elapsed{}.message(), "deadline has elapsed");
}

asio::awaitable<std::vector<Duration>> backoff_series() {
  const Instant start = now();
  std::vector<Duration> woke;
  const std::array<Duration, 5> steps{1s, 2s, 4s, 8s, 60s};
  for (Duration d : steps) {
    co_await sleep(d);
    woke.push_back(now() - start);
  }
  co_return woke;
}

TEST_F(TimeTest, SleepsAndBackOffsFollowTheManualClock) {
  auto job = handle().spawn(backoff_series());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock->wait_for_timers(1));
    ASSERT_TRUE(clock->advance_to_next_timer());
  }
  const std::vector<Duration> want{1s, 3s, 7s, 15s, 75s};
  EXPECT_EQ(job.join_blocking().value(), want);
  EXPECT_FALSE(clock->advance_to_next_timer());  // nothing left waiting
}

TEST(ManualClockTime, WallTimeInSecondsAndMillisecondsSince1970) {
  auto clock = ManualClock::create(WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_EQ(clock->unix_secs(), 1'700'000'000u);
  EXPECT_EQ(clock->unix_millis(), 1'700'000'000'123u);
  const Instant before = clock->now();
  clock->advance(std::chrono::hours(24 * 7));
  EXPECT_EQ(clock->unix_secs(), 1'700'000'000u + 604'800u);
  EXPECT_EQ(clock->now() - before, std::chrono::hours(24 * 7));
  // A wall clock set before 1970 reads as 0; monotonic time does not move with it.
  clock->set_wall_now(WallTime(-std::chrono::seconds(5)));
  EXPECT_EQ(clock->unix_secs(), 0u);
  EXPECT_EQ(clock->unix_millis(), 0u);
  EXPECT_EQ(clock->now() - before, std::chrono::hours(24 * 7));
  clock->advance(10s);
  EXPECT_EQ(clock->unix_secs(), 5u);

  // The real clock: plausible, and its two units agree.
  auto real = system_clock();
  EXPECT_GT(real->unix_secs(), 1'600'000'000u);
  EXPECT_LE(real->unix_millis() / 1000 - real->unix_secs(), 1u);
}

asio::awaitable<void> tick_forever(Interval iv, mpsc::UnboundedSender<Duration> out) {
  const Instant start = now();
  for (;;) {
    const Instant at = co_await iv.tick();
    out.send(at - start);
  }
}

TEST_F(TimeTest, IntervalTicksAtOnceThenEveryPeriodAndCatchesUp) {
  auto [tx, rx] = mpsc::unbounded_channel<Duration>();
  auto job = handle().spawn(tick_forever(Interval(10s), std::move(tx)));
  EXPECT_EQ(rx.recv_blocking(), Duration(0s));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(10s);
  EXPECT_EQ(rx.recv_blocking(), Duration(10s));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(25s);  // now at 35 s: the ticks of 20 s and 30 s come at once
  EXPECT_EQ(rx.recv_blocking(), Duration(20s));
  EXPECT_EQ(rx.recv_blocking(), Duration(30s));
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(*clock->next_timer() - clock->now(), Duration(5s));
  job.abort();
  EXPECT_TRUE(job.join_blocking().error().is_cancelled());
}

asio::awaitable<int> recv_value(mpsc::Receiver<int>* rx) {
  auto v = co_await rx->recv();
  co_return v.value_or(-1);
}

TEST_F(TimeTest, RaceGivesTheFirstToEndAndTheLoserTakesNothing) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  CancellationToken token;
  auto job = handle().spawn([](mpsc::Receiver<int> rx, CancellationToken token) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    auto first = co_await race(recv_value(&rx), token.cancelled());
    seen.push_back(static_cast<int>(first.index()));
    auto second = co_await race(recv_value(&rx), sleep(1h));
    seen.push_back(static_cast<int>(second.index()));
    seen.push_back(std::get<0>(second));
    co_return seen;
  }(std::move(rx), token));
  token.cancel();  // the first race ends by the token; its receive is withdrawn
  ASSERT_TRUE(clock->wait_for_timers(1));
  ASSERT_TRUE(tx.send(3));  // so the second race's receive gets this item
  EXPECT_EQ(job.join_blocking().value(), (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(clock->pending_timers(), 0u);  // the losing sleep was withdrawn
}

TEST(SystemClockTime, SleepAndTimeoutRunOnRealTimers) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .clock = nullptr}).value();
  auto r = rt->block_on([]() -> asio::awaitable<bool> {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    co_await sleep(1ms);
    auto t = co_await timeout(1ms, recv_value(&rx));
    co_return !t.has_value();
  }());
  EXPECT_TRUE(r.value());
}

}  // namespace
}  // namespace vorn::runtime::testing
