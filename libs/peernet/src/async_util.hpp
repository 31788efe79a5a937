#pragma once

// Small pieces shared by the implementations: a wake-up signal and running a coroutine on
// the owner's strand.

#include <chrono>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::peernet::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Wakes every coroutine waiting on it; used on one strand only. Waiters re-check their
// condition after waking (a wake-up carries no data).
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait() {
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
};

// True once the awaiting coroutine has been asked to stop.
inline asio::awaitable<bool> cancel_requested() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Makes the awaiting coroutine see cancellation as a value rather than an exception.
inline asio::awaitable<void> no_throw_on_cancel() {
  co_await asio::this_coro::throw_if_cancelled(false);
}

// Runs f() (returning an awaitable<T>) on the strand and resumes the caller on its own
// executor; the caller's cancellation is forwarded.
template <class F>
auto on_strand(const Strand& strand, F&& f) {
  return asio::co_spawn(strand, std::forward<F>(f), asio::use_awaitable);
}

}  // namespace vorn::peernet::detail
