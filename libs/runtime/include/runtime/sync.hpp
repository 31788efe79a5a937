// Asynchronous locks and the cancellation token.
//
//     runtime::Mutex<PeerTable> peers;
//     {
//       auto table = co_await peers.lock();      // MutexGuard<PeerTable>
//       table->insert(...);
//     }                                          // released here
//
//     runtime::RwLock<std::optional<Manager>> slot;
//     auto reader = co_await slot.read();        // shared
//     auto writer = co_await slot.write();       // exclusive
//
// Both locks are fair: waiters are served first come, first served, and a waiting writer holds back the
// readers that come after it. A wait for a lock is cancellable (abort, `race`, `timeout`): a cancelled wait
// leaves the lock as it was. Holding a guard across a co_await is fine (that is what these locks are for);
// a guard may be released on another thread than the one that took it. The lock object must outlive its
// guards and waiters. The `*_blocking` forms are for plain OS threads and the blocking pool.
#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_list.hpp"

namespace vorn::runtime {

namespace detail {
inline constexpr int kGranted = 4;
}

template <typename T>
class Mutex;

/// Exclusive access to a Mutex's value until destroyed (or `unlock`ed). Move-only.
template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  T& operator*() const { return m_->value_; }
  T* operator->() const { return &m_->value_; }

  /// Releases the lock early.
  void unlock() {
    if (auto* m = std::exchange(m_, nullptr)) m->release();
  }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* m) : m_(m) {}
  Mutex<T>* m_;
};

/// An asynchronous mutual-exclusion lock owning a T.
template <typename T>
class Mutex {
 public:
  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  /// Waits for the lock.
  asio::awaitable<MutexGuard<T>> lock() {
    co_await detail::park(mu_, waiters_, [this] { return try_take_locked(); });
    co_return MutexGuard<T>(this);
  }

  /// The lock if it is free and nobody waits for it.
  std::optional<MutexGuard<T>> try_lock() {
    std::lock_guard lk(mu_);
    if (!try_take_locked()) return std::nullopt;
    return MutexGuard<T>(this);
  }

  /// Blocks the calling OS thread until it holds the lock (not on a worker thread).
  MutexGuard<T> lock_blocking() {
    std::unique_lock lk(mu_);
    detail::park_blocking(lk, waiters_, [this] { return try_take_locked(); });
    return MutexGuard<T>(this);
  }

  /// Number of waiters (for diagnostics and tests).
  std::size_t waiter_count() {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

 private:
  friend class MutexGuard<T>;

  bool try_take_locked() {
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
  }
  void release() {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
    } else {
      waiters_.wake_front(detail::kGranted);  // ownership passes straight to the oldest waiter
    }
  }

  std::mutex mu_;
  bool locked_ = false;
  detail::WaitList waiters_;
  T value_;
};

template <typename T>
class RwLock;

/// Shared access to an RwLock's value until destroyed. Move-only.
template <typename T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }
  const T& operator*() const { return l_->value_; }
  const T* operator->() const { return &l_->value_; }
  void unlock() {
    if (auto* l = std::exchange(l_, nullptr)) l->release_read();
  }

 private:
  friend class RwLock<T>;
  explicit ReadGuard(RwLock<T>* l) : l_(l) {}
  RwLock<T>* l_;
};

/// Exclusive access to an RwLock's value until destroyed. Move-only.
template <typename T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  ~WriteGuard() { unlock(); }
  T& operator*() const { return l_->value_; }
  T* operator->() const { return &l_->value_; }
  void unlock() {
    if (auto* l = std::exchange(l_, nullptr)) l->release_write();
  }

 private:
  friend class RwLock<T>;
  explicit WriteGuard(RwLock<T>* l) : l_(l) {}
  RwLock<T>* l_;
};

/// A fair asynchronous read-write lock owning a T.
template <typename T>
class RwLock {
 public:
  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {
    // A writer that gives up its place may let the readers behind it in.
    waiters_.on_cancelled = [this] { grant_locked(); };
  }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard<T>> read() {
    co_await detail::park(
        mu_, waiters_, [this] { return try_read_locked(); }, kRead);
    co_return ReadGuard<T>(this);
  }

  asio::awaitable<WriteGuard<T>> write() {
    co_await detail::park(
        mu_, waiters_, [this] { return try_write_locked(); }, kWrite);
    co_return WriteGuard<T>(this);
  }

  std::optional<ReadGuard<T>> try_read() {
    std::lock_guard lk(mu_);
    if (!try_read_locked()) return std::nullopt;
    return ReadGuard<T>(this);
  }

  std::optional<WriteGuard<T>> try_write() {
    std::lock_guard lk(mu_);
    if (!try_write_locked()) return std::nullopt;
    return WriteGuard<T>(this);
  }

  ReadGuard<T> read_blocking() {
    std::unique_lock lk(mu_);
    detail::park_blocking(
        lk, waiters_, [this] { return try_read_locked(); }, kRead);
    return ReadGuard<T>(this);
  }

  WriteGuard<T> write_blocking() {
    std::unique_lock lk(mu_);
    detail::park_blocking(
        lk, waiters_, [this] { return try_write_locked(); }, kWrite);
    return WriteGuard<T>(this);
  }

  /// Number of waiters (for diagnostics and tests).
  std::size_t waiter_count() {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  bool try_read_locked() {
    if (writer_ || !waiters_.empty()) return false;
    ++readers_;
    return true;
  }
  bool try_write_locked() {
    if (writer_ || readers_ != 0 || !waiters_.empty()) return false;
    writer_ = true;
    return true;
  }
  /// Hands the lock to the waiters at the front: one writer, or every reader up to the next writer.
  void grant_locked() {
    while (!waiters_.empty()) {
      if (waiters_.front_kind() == kWrite) {
        if (writer_ || readers_ != 0) return;
        writer_ = true;
        waiters_.wake_front(detail::kGranted);
        return;
      }
      if (writer_) return;
      ++readers_;
      waiters_.wake_front(detail::kGranted);
    }
  }
  void release_read() {
    std::lock_guard lk(mu_);
    --readers_;
    grant_locked();
  }
  void release_write() {
    std::lock_guard lk(mu_);
    writer_ = false;
    grant_locked();
  }

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;
  T value_;
};

/// A shared flag that tasks can wait on; copies share the flag. Once cancelled it stays cancelled.
class CancellationToken {
 public:
  CancellationToken() : st_(std::make_shared<State>()) {}

  /// Sets the flag and wakes every waiter. Idempotent; any thread.
  void cancel() const {
    std::lock_guard lk(st_->mu);
    st_->cancelled = true;
    st_->waiters.wake_all(detail::kWokenReady);
  }

  bool is_cancelled() const {
    std::lock_guard lk(st_->mu);
    return st_->cancelled;
  }

  /// Completes once the token is cancelled (at once if it is). Cancellable like every wait.
  asio::awaitable<void> cancelled() const { return cancelled_impl(st_); }  // does not refer to this token

 private:
  struct State {
    std::mutex mu;
    bool cancelled = false;
    detail::WaitList waiters;
  };
  static asio::awaitable<void> cancelled_impl(std::shared_ptr<State> st) {
    co_await detail::park(st->mu, st->waiters, [s = st.get()] { return s->cancelled; });
  }
  std::shared_ptr<State> st_;
};

}  // namespace vorn::runtime
