// Sleeps, time-outs, intervals and races of two operations, on the clock of the runtime (clock.hpp).
//
//     co_await runtime::sleep(std::chrono::seconds(2));
//     auto msg = co_await runtime::timeout(std::chrono::seconds(10), rx.recv());   // expected<T, Elapsed>
//     if (!msg) { /* "deadline has elapsed" */ }
//     auto first = co_await runtime::race(server.run(), token.cancelled());       // std::variant<A, B>
//
// Every function here must be called from a coroutine running on a runtime (see runtime.hpp).
// `timeout` and `race` start both operations and, when one ends, cancel the other and wait for it to
// unwind; they rely on the operations honouring cancellation, which every wait of this library and every
// asio operation does. The receives of this library consume nothing when they lose such a race.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace vorn::runtime {

/// The outcome of a time-out that fired first.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

/// Monotonic time of the current runtime's clock.
inline Instant now() { return current_clock().now(); }

/// Suspends until `deadline` on the current runtime's clock.
inline asio::awaitable<void> sleep_until(Instant deadline) { return Handle::current().clock()->sleep_until(deadline); }

/// Suspends for `d` on the current runtime's clock (a manual clock only moves when the test advances it).
inline asio::awaitable<void> sleep(Duration d) {
  Clock& clock = *Handle::current().clock();
  return clock.sleep_until(clock.now() + d);
}

/// Runs `op` with a time limit of `d`: its value, or Elapsed when `d` passed first (`op` is then cancelled).
template <typename T>
asio::awaitable<std::expected<T, Elapsed>> timeout(Duration d, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || sleep(d));
  if (result.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::expected<T, Elapsed>(std::move(std::get<0>(result)));
  }
}

/// Runs `a` and `b` at once and gives the outcome of the first to end; the other is cancelled and awaited.
/// A side that returns void gives std::monostate. When a side fails with an exception the other is awaited;
/// when both fail, the first exception is rethrown.
template <typename A, typename B>
auto race(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

/// Ticks at a fixed period: the first tick is at once, then every `period` after it. When the task falls
/// behind, the missed ticks come at once, one per call, until it has caught up (the schedule never drifts).
class Interval {
 public:
  explicit Interval(Duration period) : period_(period) {}

  /// Waits for the next tick and gives its scheduled time.
  asio::awaitable<Instant> tick() {
    Clock& clock = *Handle::current().clock();
    if (!next_) next_ = clock.now();
    const Instant at = *next_;
    co_await clock.sleep_until(at);
    next_ = at + period_;
    co_return at;
  }

  /// Starts the schedule again: the next tick comes one period from now.
  void reset() { next_ = current_clock().now() + period_; }

  Duration period() const { return period_; }

 private:
  Duration period_;
  std::optional<Instant> next_;
};

}  // namespace vorn::runtime
