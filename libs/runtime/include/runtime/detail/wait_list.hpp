// Parking of asynchronous operations and of plain threads on the runtime's primitives.
//
// Every primitive of this library keeps its state behind one std::mutex and keeps the operations that wait
// on it in WaitLists. A waiter is either a coroutine (parked with `park`, resumed through its executor) or a
// plain OS thread (parked with `park_blocking`, woken through a condition variable). Wakers run with the
// primitive's mutex held; waking a coroutine only posts its continuation, so no user code ever runs under
// a primitive's lock.
//
// A parked coroutine honours per-operation cancellation (task abort, the losing side of `race`/`timeout`):
// the cancellation removes it from the list and it resumes with asio::error::operation_aborted, which
// `use_awaitable` throws at the co_await.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace vorn::runtime::detail {

/// Completion of one parked waiter: an error (only operation_aborted) and a code chosen by the waker.
using Wake = std::move_only_function<void(std::error_code, int)>;

/// Code a waiter gets when its condition already held when it tried to park.
inline constexpr int kWokenReady = 0;

inline std::uint64_t next_wait_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

/// FIFO list of parked waiters. Not thread-safe by itself: every call is made with the owner's mutex held.
class WaitList {
 public:
  struct Entry {
    std::uint64_t id;
    int kind;  // free for the owner (the read-write lock tells readers from writers)
    Wake wake;
  };

  void add(std::uint64_t id, int kind, Wake wake) { entries_.push_back(Entry{id, kind, std::move(wake)}); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  int front_kind() const { return entries_.front().kind; }

  /// Wakes the oldest waiter with `code`.
  void wake_front(int code) {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    e.wake(std::error_code{}, code);
  }

  /// Wakes every waiter with `code`.
  void wake_all(int code) {
    std::deque<Entry> all;
    all.swap(entries_);
    for (auto& e : all) e.wake(std::error_code{}, code);
  }

  /// Completes waiter `id` as cancelled; false when it already left the list (woken or cancelled).
  bool cancel(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      Entry e = std::move(*it);
      entries_.erase(it);
      e.wake(asio::error::operation_aborted, 0);
      if (on_cancelled) on_cancelled();
      return true;
    }
    return false;
  }

  /// Run (with the owner's mutex held) after a waiter left by cancellation; lets a lock hand itself on.
  std::function<void()> on_cancelled;

 private:
  std::deque<Entry> entries_;
};

/// Type-erases an asio completion handler into a Wake that posts the handler to its own executor.
template <typename Handler>
Wake make_waker(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [h = std::move(handler), work = std::move(work)](std::error_code ec, int code) mutable {
    asio::post(work, [h = std::move(h), ec, code]() mutable { std::move(h)(ec, code); });
  };
}

/// Cancellation-slot handler of a parked coroutine. It is only ever invoked while that coroutine is
/// suspended in `park` (a resumed coroutine clears its slot), so the owner is alive whenever it runs.
struct CancelParked {
  std::mutex* mu;
  WaitList* list;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lk(*mu);
    list->cancel(id);
  }
};

/// Parks the calling coroutine on `list` unless `ready()` (checked under `mu`) already holds.
/// Returns the waker's code (kWokenReady when it did not park); throws asio::system_error with
/// operation_aborted when the operation is cancelled while parked. The caller keeps the owner of `mu`
/// and `list` alive until the co_await returns; `ready` must capture plain pointers and values only.
///
/// Note for code in this library: g++ 12 destroys the captures of a lambda written inline as an argument
/// inside a co_await expression twice. `park` is an ordinary function, so its lambda is safe; coroutines
/// that call asio::async_initiate themselves name their initiation lambda first.
template <typename Ready>
asio::awaitable<int> park(std::mutex& mu, WaitList& list, Ready ready, int kind = 0) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, int)>(
      [&mu, &list, ready, kind](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = next_wait_id();
        if (slot.is_connected()) slot.template emplace<CancelParked>(&mu, &list, id);
        std::unique_lock lk(mu);
        if (ready()) {
          lk.unlock();
          make_waker(std::move(handler))(std::error_code{}, kWokenReady);
          return;
        }
        list.add(id, kind, make_waker(std::move(handler)));
      },
      asio::use_awaitable);
}

/// Parks the calling OS thread on `list` until a waker wakes it, unless `ready()` holds. `lk` holds the
/// owner's mutex on entry and on return. Returns the waker's code (kWokenReady when it did not park).
template <typename Ready>
int park_blocking(std::unique_lock<std::mutex>& lk, WaitList& list, Ready ready, int kind = 0) {
  if (ready()) return kWokenReady;
  struct Node {
    bool done = false;
    int code = 0;
    std::condition_variable cv;
  } node;
  list.add(next_wait_id(), kind, [&node](std::error_code, int code) {
    node.code = code;
    node.done = true;
    node.cv.notify_one();
  });
  node.cv.wait(lk, [&] { return node.done; });
  return node.code;
}

/// True when the calling coroutine's operation has been cancelled (by an abort or a lost race). Operations
/// that would consume something after being woken check it first, so that a lost race consumes nothing.
inline asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

/// Throws operation_aborted when the calling coroutine's operation has been cancelled.
inline asio::awaitable<void> throw_if_cancelled() {
  const bool cancelled = co_await is_cancelled();
  if (cancelled) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace vorn::runtime::detail
