// Multi-producer, single-consumer queues, bounded and unbounded, for coroutines and plain OS threads alike.
//
//     auto [tx, rx] = runtime::mpsc::channel<Event>(64);         // bounded: send waits while 64 are queued
//     co_await tx.send(ev);                                      // from a coroutine
//     tx.send_blocking(ev);                                      // from an OS thread (a watcher, a chunker)
//     while (auto ev = co_await rx.recv()) handle(*ev);          // ends when every sender is gone and the
//                                                                // queue is drained
//     auto [req_tx, req_rx] = runtime::mpsc::unbounded_channel<Request>();
//     req_tx.send(r);                                            // never waits
//     while (auto r = req_rx.recv_blocking()) serve(*r);         // an actor thread
//
// Senders are copyable (each copy counts as a sender) and thread-safe. The receiver is move-only and is used
// by one consumer at a time. Items leave in the order they were sent. Waiting senders of a bounded channel
// are served first come, first served.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/detail/wait_list.hpp"

namespace vorn::runtime::mpsc {

/// The receiver is gone or closed; the item comes back.
template <typename T>
struct SendError {
  T value;
  std::string message() const { return "channel closed"; }
};

/// A `try_send` that did not send; the item comes back.
template <typename T>
struct TrySendError {
  enum class Kind {
    Full,    // a bounded channel holds its capacity of items
    Closed,  // the receiver is gone or closed
  };
  Kind kind;
  T value;
  bool is_full() const { return kind == Kind::Full; }
  bool is_closed() const { return kind == Kind::Closed; }
  std::string message() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
};

enum class TryRecvError {
  Empty,         // nothing queued, senders remain
  Disconnected,  // nothing queued and every sender is gone (or the receiver closed)
};

namespace detail {

namespace rd = vorn::runtime::detail;

inline constexpr int kPermit = 2;  // a sender woke holding one reserved place in the queue
inline constexpr int kClosed = 3;  // the channel closed while waiting

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t reserved = 0;    // places promised to woken senders
  std::size_t senders = 1;
  bool receiver_open = true;
  rd::WaitList recv_waiters;
  rd::WaitList send_waiters;

  bool has_room_locked() const { return capacity == 0 || queue.size() + reserved < capacity; }
  bool may_send_now_locked() const { return send_waiters.empty() && has_room_locked(); }
  bool recv_ready_locked() const { return !queue.empty() || senders == 0 || !receiver_open; }

  void push_locked(T&& v) {
    queue.push_back(std::move(v));
    if (!recv_waiters.empty()) recv_waiters.wake_front(rd::kWokenReady);
  }

  /// Promises free places to waiting senders, oldest first.
  void grant_locked() {
    while (!send_waiters.empty() && receiver_open && capacity != 0 && queue.size() + reserved < capacity) {
      ++reserved;
      send_waiters.wake_front(kPermit);
    }
  }

  std::optional<T> pop_locked() {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    grant_locked();
    return v;
  }

  void add_sender() {
    std::lock_guard lk(mu);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lk(mu);
    if (--senders == 0) recv_waiters.wake_all(kClosed);
  }
};

/// Sender side shared by both channel kinds: counts itself as a sender.
template <typename T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) *this = SenderBase(o);
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~SenderBase() { drop(); }

  /// True when the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return !st_->receiver_open;
  }

 protected:
  void drop() {
    if (auto st = std::move(st_)) st->drop_sender();
  }
  std::shared_ptr<State<T>> st_;
};

}  // namespace detail

/// Sender of a bounded channel.
template <typename T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  /// Queues the item, waiting while the channel is full. SendError (with the item) when the receiver is
  /// gone or closed. Cancellable: a cancelled send queues nothing.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return send_impl(this->st_, std::move(value));  // the awaitable does not refer to this sender
  }

  /// `send` for plain OS threads: blocks the thread while the channel is full (not on a worker thread).
  std::expected<void, SendError<T>> send_blocking(T value) const {
    auto& st = *this->st_;
    std::unique_lock lk(st.mu);
    for (;;) {
      if (!st.receiver_open) return std::unexpected(SendError<T>{std::move(value)});
      if (st.may_send_now_locked()) break;
      const int code = vorn::runtime::detail::park_blocking(
          lk, st.send_waiters, [&st] { return !st.receiver_open || st.may_send_now_locked(); });
      if (code == detail::kPermit) {
        --st.reserved;
        if (!st.receiver_open) return std::unexpected(SendError<T>{std::move(value)});
        break;
      }
    }
    st.push_locked(std::move(value));
    return {};
  }

  /// Queues the item only if that needs no wait.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    std::lock_guard lk(this->st_->mu);
    if (!this->st_->receiver_open) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    }
    if (!this->st_->may_send_now_locked()) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    }
    this->st_->push_locked(std::move(value));
    return {};
  }

 private:
  static asio::awaitable<std::expected<void, SendError<T>>> send_impl(std::shared_ptr<detail::State<T>> st, T value) {
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (!st->receiver_open) co_return std::unexpected(SendError<T>{std::move(value)});
        if (st->may_send_now_locked()) {
          st->push_locked(std::move(value));
          co_return std::expected<void, SendError<T>>{};
        }
      }
      const int code = co_await vorn::runtime::detail::park(
          st->mu, st->send_waiters, [s = st.get()] { return !s->receiver_open || s->may_send_now_locked(); });
      if (code != detail::kPermit) continue;
      const bool cancelled = co_await vorn::runtime::detail::is_cancelled();
      std::lock_guard lk(st->mu);
      --st->reserved;
      if (cancelled) {
        st->grant_locked();  // hand the place on
        throw asio::system_error(asio::error::operation_aborted);
      }
      if (!st->receiver_open) co_return std::unexpected(SendError<T>{std::move(value)});
      st->push_locked(std::move(value));
      co_return std::expected<void, SendError<T>>{};
    }
  }
};

/// Sender of an unbounded channel: sending never waits.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  /// Queues the item; SendError (with the item) when the receiver is gone or closed.
  std::expected<void, SendError<T>> send(T value) const {
    std::lock_guard lk(this->st_->mu);
    if (!this->st_->receiver_open) return std::unexpected(SendError<T>{std::move(value)});
    this->st_->push_locked(std::move(value));
    return {};
  }
};

/// The receiving end of either channel kind. Move-only.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  /// The next item; nullopt once every sender is gone (or the receiver closed) and the queue is drained.
  /// Cancellable: a cancelled receive takes nothing.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    assert(st && "mpsc receiver used after move");
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (auto v = st->pop_locked()) co_return v;
        if (st->senders == 0 || !st->receiver_open) co_return std::nullopt;
      }
      co_await vorn::runtime::detail::park(st->mu, st->recv_waiters, [s = st.get()] { return s->recv_ready_locked(); });
      co_await vorn::runtime::detail::throw_if_cancelled();
    }
  }

  /// `recv` for plain OS threads: blocks the thread until an item or the end (not on a worker thread).
  std::optional<T> recv_blocking() {
    auto& st = *st_;
    std::unique_lock lk(st.mu);
    for (;;) {
      if (auto v = st.pop_locked()) return v;
      if (st.senders == 0 || !st.receiver_open) return std::nullopt;
      vorn::runtime::detail::park_blocking(lk, st.recv_waiters, [&st] { return st.recv_ready_locked(); });
    }
  }

  /// The next item if one is queued.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(st_->mu);
    if (auto v = st_->pop_locked()) return std::move(*v);
    return std::unexpected(st_->senders == 0 || !st_->receiver_open ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  /// Refuses further sends (waiting senders get their items back); the queued items can still be received.
  void close() {
    std::lock_guard lk(st_->mu);
    close_locked(*st_);
  }

  /// Number of queued items.
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }

 private:
  static void close_locked(detail::State<T>& st) {
    st.receiver_open = false;
    st.send_waiters.wake_all(detail::kClosed);
  }
  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::deque<T> unread;  // destroyed after the lock is released
    std::lock_guard lk(st->mu);
    close_locked(*st);
    unread.swap(st->queue);
  }
  std::shared_ptr<detail::State<T>> st_;
};

/// A bounded channel holding at most `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0 && "a bounded channel needs a capacity of at least 1");
  auto st = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

/// An unbounded channel.
template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::State<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace vorn::runtime::mpsc
