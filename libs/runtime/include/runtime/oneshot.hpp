// One-shot channel: one value from one sender to one receiver, e.g. the reply to a request.
//
//     auto [reply_tx, reply_rx] = runtime::oneshot::channel<Answer>();
//     actor_tx.send(Request{..., std::move(reply_tx)});
//     auto answer = co_await reply_rx.recv();              // expected<Answer, oneshot::RecvError>
//     if (!answer) { /* the sender was dropped without answering */ }
//
// Both ends are thread-safe and work from coroutines and from plain OS threads (`recv_blocking`).
#pragma once

#include <cassert>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/detail/wait_list.hpp"

namespace vorn::runtime::oneshot {

/// The sender was dropped without sending: "closed without answer".
struct RecvError {
  std::string message() const { return "channel closed without an answer"; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

/// Outcome of `try_recv`.
enum class TryRecvError {
  Empty,   // nothing sent yet, the sender is still there
  Closed,  // the sender was dropped without sending (or the value was already taken)
};

namespace detail {
template <typename T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  vorn::runtime::detail::WaitList waiters;

  bool ready_locked() const { return value.has_value() || !sender_alive; }
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  /// Sends the value, using up the sender. Hands the value back when the receiver is gone (or when this
  /// sender was already used).
  std::expected<void, T> send(T value) {
    if (!st_) return std::unexpected(std::move(value));
    auto st = std::move(st_);
    std::lock_guard lk(st->mu);
    st->sender_alive = false;
    if (!st->receiver_alive) return std::unexpected(std::move(value));
    st->value.emplace(std::move(value));
    st->waiters.wake_all(1);
    return {};
  }

  /// True when the receiver is gone (a send would hand the value back).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  void drop() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lk(st->mu);
    st->sender_alive = false;
    st->waiters.wake_all(1);
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  /// Waits for the value; RecvError when the sender was dropped without sending. Cancellable; a cancelled
  /// wait takes nothing, so a later recv still gets the value.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    assert(st_ && "oneshot receiver used after move");
    return recv_impl(st_);  // the awaitable does not refer to this receiver
  }

  /// Blocks the calling OS thread until the value or the sender's end (not on a worker thread).
  std::expected<T, RecvError> recv_blocking() {
    {
      std::unique_lock lk(st_->mu);
      vorn::runtime::detail::park_blocking(lk, st_->waiters, [s = st_.get()] { return s->ready_locked(); });
    }
    return take();
  }

  /// Takes the value if it is there.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(st_->mu);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
  }

 private:
  std::expected<T, RecvError> take() { return take_from(*st_); }

  static std::expected<T, RecvError> take_from(detail::State<T>& st) {
    std::lock_guard lk(st.mu);
    if (!st.value) return std::unexpected(RecvError{});
    T v = std::move(*st.value);
    st.value.reset();
    return v;
  }

  static asio::awaitable<std::expected<T, RecvError>> recv_impl(std::shared_ptr<detail::State<T>> st) {
    co_await vorn::runtime::detail::park(st->mu, st->waiters, [s = st.get()] { return s->ready_locked(); });
    co_await vorn::runtime::detail::throw_if_cancelled();
    co_return take_from(*st);
  }
  void drop() {
    if (!st_) return;
    auto st = std::move(st_);
    std::optional<T> unread;  // destroyed after the lock is released
    std::lock_guard lk(st->mu);
    st->receiver_alive = false;
    unread.swap(st->value);
  }
  std::shared_ptr<detail::State<T>> st_;
};

/// A new one-shot channel.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace vorn::runtime::oneshot
