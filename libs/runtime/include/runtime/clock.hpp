// The runtime's clock: monotonic time, wall time, and the timers behind sleeps and time-outs.
//
// Production code uses `system_clock()`. Tests give the runtime a `ManualClock` and move time forward by
// hand, so that a 60 s timer, a back-off series or a seven-day retention runs in milliseconds:
//
//     auto clock = runtime::ManualClock::create();
//     auto rt = runtime::Runtime::create({.clock = clock}).value();
//     auto job = rt->handle().spawn(task_that_sleeps_60s());
//     clock->wait_for_timers(1);          // the task is now asleep
//     clock->advance(std::chrono::seconds(60));
//
// Everything that waits on time in this library (sleep, sleep_until, timeout, Interval) reads the clock of
// the runtime it runs on, and so does `current_clock()`.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_list.hpp"

namespace vorn::runtime {

/// Length of time; steady-clock resolution (nanoseconds).
using Duration = std::chrono::steady_clock::duration;
/// A point of monotonic time. Only differences between Instants of one clock mean anything.
using Instant = std::chrono::steady_clock::time_point;
/// A point of wall time (calendar time, UTC).
using WallTime = std::chrono::system_clock::time_point;

/// A source of monotonic time, wall time and timers. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  /// Monotonic time: never goes back, unaffected by changes of the wall clock.
  virtual Instant now() const = 0;
  /// Wall time.
  virtual WallTime wall_now() const = 0;

  /// Whole seconds since 1970-01-01T00:00:00Z; 0 when the wall clock reads earlier.
  std::uint64_t unix_secs() const;
  /// Milliseconds since 1970-01-01T00:00:00Z; 0 when the wall clock reads earlier.
  std::uint64_t unix_millis() const;

  /// Suspends the calling coroutine until `deadline` on this clock (at once when it has passed).
  /// Cancellable: an abort or a lost race ends the wait with asio::error::operation_aborted.
  /// Prefer the runtime's `sleep`/`sleep_until` (time.hpp), which pick the runtime's clock.
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
};

/// The process's real clock (std::chrono::steady_clock and system_clock; timers are asio steady timers).
std::shared_ptr<Clock> system_clock();

/// A clock that moves only when told to. Monotonic and wall time start at fixed values and advance together.
/// Must be held by std::shared_ptr (use `create`).
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  /// Wall time of a new clock unless one is given: 2023-11-14T22:13:20Z (1 700 000 000 s since 1970).
  static constexpr std::int64_t kDefaultWallStartSecs = 1'700'000'000;

  static std::shared_ptr<ManualClock> create(
      WallTime wall_start = WallTime(std::chrono::seconds(kDefaultWallStartSecs)));

  Instant now() const override;
  WallTime wall_now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;

  /// Moves monotonic and wall time forward by `d` and wakes every timer that is now due, earliest first.
  /// Returns the number of timers woken. Timers that their tasks set again after waking count from the new
  /// time, so a loop that sleeps 60 s wakes once per call: step the clock to see several rounds.
  std::size_t advance(Duration d);
  /// Moves time forward to the earliest pending timer and wakes it (and any due with it). Returns false,
  /// moving nothing, when no timer is pending.
  bool advance_to_next_timer();
  /// Sets the wall time alone (for example to before 1970); monotonic time and timers are unaffected.
  void set_wall_now(WallTime t);

  /// Number of timers waiting on this clock.
  std::size_t pending_timers() const;
  /// Deadline of the earliest pending timer.
  std::optional<Instant> next_timer() const;
  /// Blocks the calling thread until at least `n` timers wait on this clock, so that a test knows its tasks
  /// are asleep before it advances the clock. `real_limit` only guards against a hung test: returns false
  /// when it passes first.
  bool wait_for_timers(std::size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

  /// Internal: registers a parked sleeper, taking `wake`; false (leaving `wake` alone) when the deadline has
  /// passed.
  bool add_timer_(std::uint64_t id, Instant deadline, detail::Wake& wake);
  /// Internal: cancels a parked sleeper.
  void cancel_timer_(std::uint64_t id, Instant deadline);

 private:
  explicit ManualClock(WallTime wall_start);
  std::size_t fire_due_locked();

  mutable std::mutex mu_;
  mutable std::condition_variable timers_changed_;
  Instant mono_start_;
  WallTime wall_start_;
  Duration offset_{0};
  Duration wall_shift_{0};
  std::map<std::pair<Instant, std::uint64_t>, detail::Wake> timers_;
};

}  // namespace vorn::runtime
