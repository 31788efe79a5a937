// A counting semaphore for tasks.
//
//     runtime::Semaphore slots(8);
//     auto permit = co_await slots.acquire();     // waits while all 8 permits are out
//     runtime::spawn(work(std::move(permit)));     // the permit goes back when it is destroyed
//
// Waiters are served first come, first served: a released permit passes straight to the oldest
// waiter. A wait is cancellable (abort, `race`, `timeout`) and a cancelled wait takes no permit.
// Permits keep the semaphore's state alive, so they may outlive the Semaphore object.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_list.hpp"

namespace vorn::runtime {

namespace detail {
struct SemaphoreState {
  std::mutex mu;
  WaitList waiters;
  std::size_t available = 0;

  // Invariant: while a permit is free, nobody waits.
  bool try_take_locked() {
    if (available == 0 || !waiters.empty()) return false;
    --available;
    return true;
  }
  void release() {
    std::lock_guard lk(mu);
    if (waiters.empty()) {
      ++available;
    } else {
      waiters.wake_front(1);  // the permit passes to the oldest waiter
    }
  }
};
}  // namespace detail

/// One permit of a Semaphore; move-only, given back when destroyed (or `release`d).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  bool held() const { return st_ != nullptr; }
  void release() {
    if (auto st = std::exchange(st_, nullptr)) st->release();
  }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::SemaphoreState> st_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>()) {
    st_->available = permits;
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits for a permit.
  asio::awaitable<SemaphorePermit> acquire() { return acquire_impl(st_); }

  /// A permit when one is free and nobody waits.
  std::optional<SemaphorePermit> try_acquire() {
    std::lock_guard lk(st_->mu);
    if (!st_->try_take_locked()) return std::nullopt;
    return SemaphorePermit(st_);
  }

  /// Number of waiters (for diagnostics and tests).
  std::size_t waiter_count() const {
    std::lock_guard lk(st_->mu);
    return st_->waiters.size();
  }

  /// Permits free right now.
  std::size_t available_permits() const {
    std::lock_guard lk(st_->mu);
    return st_->available;
  }

 private:
  static asio::awaitable<SemaphorePermit> acquire_impl(std::shared_ptr<detail::SemaphoreState> st) {
    auto* s = st.get();
    co_await detail::park(s->mu, s->waiters, [s] { return s->try_take_locked(); });
    co_return SemaphorePermit(std::move(st));
  }

  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace vorn::runtime
