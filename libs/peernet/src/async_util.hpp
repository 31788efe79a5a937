#pragma once

// Small pieces shared by the implementations: a wake-up signal and running a coroutine on
// the owner's strand.

#include <chrono>
#include <memory>
#include <system_error>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::peernet::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Wakes every coroutine waiting on it; used on one strand only. Waiters re-check their
// condition after waking (a wake-up carries no data). A notify with nobody waiting costs
// nothing: the connection notifies on every packet, and cancelling the timer each time took
// the reactor's lock and, with a waiter, woke a thread for every packet rather than for every
// batch of them.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() {
    if (waiting_ == 0) return;
    // Every waiter now is woken by this one cancel; later notifies wait for new waiters.
    waiting_ = 0;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    // Counted before the wait is registered; both happen in one step of the strand.
    ++waiting_;
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
  // Waits registered since the last cancel. One that ended by its own cancellation still counts
  // until the next notify, which then cancels once for nothing.
  std::size_t waiting_ = 0;
};

// True once the awaiting coroutine has been asked to stop.
inline asio::awaitable<bool> cancel_requested() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Makes the awaiting coroutine see cancellation as a value rather than an exception.
inline asio::awaitable<void> no_throw_on_cancel() { co_await asio::this_coro::throw_if_cancelled(false); }

// Runs f() (returning an awaitable<T>) on the strand and resumes the caller on its own
// executor; the caller's cancellation is forwarded.
//
// The forwarding goes through the strand: asio 1.22's co_spawn would chain the caller's
// cancellation slot straight into the spawned coroutine, so that a cancellation emitted on the
// caller's executor ran the handlers of a coroutine that another thread was running on the
// strand (a data race on its cancellation slot, found by ThreadSanitizer).
template <class F>
std::invoke_result_t<F&> on_strand(Strand strand, F f) {
  auto forwarded = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = caller.slot();
  if (slot.is_connected()) {
    slot.assign([strand, forwarded](asio::cancellation_type type) {
      asio::dispatch(strand, [forwarded, type] { forwarded->emit(type); });
    });
  }
  auto token = asio::bind_cancellation_slot(forwarded->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(strand, std::move(f), token);
}

}  // namespace vorn::peernet::detail
