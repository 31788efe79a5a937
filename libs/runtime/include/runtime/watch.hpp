// Watch channel: one current value, many observers that can wait for it to change.
//
//     auto [status_tx, status_rx] = runtime::watch::channel<Status>(Status::Idle);
//     status_tx.send_replace(Status::Syncing);                  // from any thread
//     while (co_await rx.changed()) {                           // false-y once the sender is gone
//       show(rx.value());
//     }
//
// Receivers see the latest value, not every value: several sends between two waits count as one change.
// Both ends are thread-safe; values are copied out (T must be copyable).
#pragma once

#include <cassert>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/detail/wait_list.hpp"

namespace vorn::runtime::watch {

/// The sender is gone (and every change before that has been seen).
struct RecvError {
  std::string message() const { return "watch sender dropped"; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

/// A send with no receiver left; the value comes back and the channel keeps its old value.
template <typename T>
struct SendError {
  T value;
  std::string message() const { return "no watch receiver left"; }
};

namespace detail {
template <typename T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  vorn::runtime::detail::WaitList waiters;
};
}  // namespace detail

template <typename T>
class Receiver;

/// The one sender. Move-only; dropping it tells the receivers.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  /// Stores a new value and wakes the receivers; SendError (value handed back, nothing stored) when no
  /// receiver is left.
  std::expected<void, SendError<T>> send(T value) const {
    std::lock_guard lk(st_->mu);
    if (st_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    store_locked(std::move(value));
    return {};
  }

  /// Stores a new value whether or not a receiver exists, wakes the receivers, and gives the old value.
  T send_replace(T value) const {
    std::lock_guard lk(st_->mu);
    T old = std::move(st_->value);
    store_locked(std::move(value));
    return old;
  }

  /// A copy of the current value.
  T value() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  /// A new receiver; the current value counts as seen by it.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

 private:
  void store_locked(T&& value) const {
    st_->value = std::move(value);
    ++st_->version;
    st_->waiters.wake_all(vorn::runtime::detail::kWokenReady);
  }
  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lk(st->mu);
    st->sender_alive = false;
    st->waiters.wake_all(vorn::runtime::detail::kWokenReady);
  }
  std::shared_ptr<detail::State<T>> st_;
};

/// An observer. Copyable: a copy has seen what the original has seen.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }
  Receiver(const Receiver& o) : Receiver(o.st_, o.seen_) {}
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    drop();
    st_ = std::move(o.st_);
    seen_ = o.seen_;
    return *this;
  }
  ~Receiver() { drop(); }

  /// A copy of the current value (does not mark it seen).
  T value() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  /// A copy of the current value, marked seen.
  T value_and_update() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  /// Whether a value came that this receiver has not seen; RecvError once the sender is gone.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lk(st_->mu);
    if (st_->version != seen_) return true;
    if (!st_->sender_alive) return std::unexpected(RecvError{});
    return false;
  }

  /// Waits for a value this receiver has not seen and marks it seen (read it with `value()`). A change that
  /// came before the sender's end is still reported; after that, RecvError. Cancellable; a cancelled wait
  /// marks nothing seen.
  asio::awaitable<std::expected<void, RecvError>> changed() {
    auto st = st_;
    assert(st && "watch receiver used after move");
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return std::expected<void, RecvError>{};
        }
        if (!st->sender_alive) co_return std::unexpected(RecvError{});
      }
      co_await vorn::runtime::detail::park(
          st->mu, st->waiters, [s = st.get(), seen = seen_] { return s->version != seen || !s->sender_alive; });
      co_await vorn::runtime::detail::throw_if_cancelled();
    }
  }

 private:
  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lk(st->mu);
    --st->receivers;
  }
  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t seen_ = 0;
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
  std::uint64_t v;
  {
    std::lock_guard lk(st_->mu);
    v = st_->version;
  }
  return Receiver<T>(st_, v);
}

/// A new watch channel holding `initial`, which counts as seen by the first receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  Receiver<T> rx(st, 0);
  return {Sender<T>(std::move(st)), std::move(rx)};
}

}  // namespace vorn::runtime::watch
