// Broadcast channel of fixed capacity: every receiver gets every item sent after it subscribed, unless it
// falls more than the capacity behind.
//
//     auto [delta_tx, first_rx] = runtime::broadcast::channel<SyncDelta>(256);
//     auto rx = delta_tx.subscribe();                          // sees items sent from now on
//     auto sent = delta_tx.send(delta);                        // never waits; from any thread
//     if (!sent) { /* no receiver: sent.error().value is the item, handed back */ }
//     for (;;) {
//       auto item = co_await rx.recv();
//       if (item) { write(*item); continue; }
//       if (item.error().is_lagged()) { repair(item.error().skipped); continue; }  // then goes on
//       break;                                                  // closed: every sender is gone
//     }
//
// Sending never blocks: when the channel holds `capacity` items that some receiver has not read yet, the
// oldest is overwritten. A receiver that fell behind that way gets Lagged(n) once, n being how many items it
// lost, and then continues from the oldest item still kept. A receiver only sees items sent while it
// exists; a send with no receiver stores nothing and hands the item back.
//
// Items are copied to each receiver (the last reader takes the stored item itself): keep T cheap to copy,
// e.g. hold large byte buffers behind a std::shared_ptr<const ...>. Both ends are thread-safe.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.hpp"

namespace vorn::runtime::broadcast {

/// A send with no receiver; the item comes back.
template <typename T>
struct SendError {
  T value;
  std::string message() const { return "no broadcast receiver left"; }
};

/// Why `recv` gave no item.
struct RecvError {
  enum class Kind {
    Closed,  // every sender is gone and every kept item was read
    Lagged,  // `skipped` items were overwritten before this receiver read them
  };
  Kind kind;
  std::uint64_t skipped = 0;

  bool is_closed() const { return kind == Kind::Closed; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  std::string message() const {
    return kind == Kind::Closed ? std::string("broadcast channel closed")
                                : "receiver lagged by " + std::to_string(skipped) + " item(s)";
  }
  static RecvError closed() { return RecvError{Kind::Closed, 0}; }
  static RecvError lagged(std::uint64_t n) { return RecvError{Kind::Lagged, n}; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

/// Why `try_recv` gave no item.
struct TryRecvError {
  enum class Kind { Empty, Closed, Lagged };
  Kind kind;
  std::uint64_t skipped = 0;
  bool is_empty() const { return kind == Kind::Empty; }
  bool is_closed() const { return kind == Kind::Closed; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {
template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap), slots(cap) {}

  struct Slot {
    std::uint64_t pos = UINT64_MAX;  // sequence number of the item held
    std::size_t unread = 0;          // receivers that have still to read it
    std::optional<T> value;
  };

  std::mutex mu;
  const std::size_t capacity;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  vorn::runtime::detail::WaitList waiters;

  std::uint64_t oldest_locked() const { return tail > capacity ? tail - capacity : 0; }

  /// One receive step for a receiver positioned at `next`. Empty never comes with a value.
  std::expected<T, TryRecvError> try_recv_locked(std::uint64_t& next) {
    if (next < tail) {
      const std::uint64_t oldest = oldest_locked();
      if (next < oldest) {
        const std::uint64_t skipped = oldest - next;
        next = oldest;
        return std::unexpected(TryRecvError{TryRecvError::Kind::Lagged, skipped});
      }
      Slot& s = slots[next % capacity];
      assert(s.pos == next && s.value.has_value());
      ++next;
      if (--s.unread == 0) {
        T v = std::move(*s.value);
        s.value.reset();
        return v;
      }
      return *s.value;
    }
    if (senders == 0) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed, 0});
    return std::unexpected(TryRecvError{TryRecvError::Kind::Empty, 0});
  }

  /// Forgets a leaving receiver's claim on the items it has not read.
  void release_unread_locked(std::uint64_t next) {
    for (std::uint64_t p = next > oldest_locked() ? next : oldest_locked(); p < tail; ++p) {
      Slot& s = slots[p % capacity];
      if (s.pos == p && s.unread > 0 && --s.unread == 0) s.value.reset();
    }
  }
};
}  // namespace detail

template <typename T>
class Receiver;

/// Sending end. Copyable (each copy counts as a sender) and thread-safe.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  /// Sends to every current receiver without waiting, overwriting the oldest item when the channel is full.
  /// Gives the number of receivers, or SendError with the item when there is none.
  std::expected<std::size_t, SendError<T>> send(T value) const {
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::lock_guard lk(st_->mu);
    if (st_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    auto& slot = st_->slots[st_->tail % st_->capacity];
    overwritten.swap(slot.value);
    slot.value.emplace(std::move(value));
    slot.pos = st_->tail;
    slot.unread = st_->receivers;
    ++st_->tail;
    st_->waiters.wake_all(vorn::runtime::detail::kWokenReady);
    return st_->receivers;
  }

  /// A new receiver that gets the items sent from now on.
  Receiver<T> subscribe() const;

  /// Number of receivers that currently exist.
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

  /// Items kept that some receiver has still to read: how far the slowest receiver is behind, up
  /// to the capacity (beyond it, sending overwrites what it has not read).
  std::size_t unread() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mu);
    std::size_t n = 0;
    for (std::uint64_t p = st_->oldest_locked(); p < st_->tail; ++p) {
      const auto& slot = st_->slots[p % st_->capacity];
      if (slot.pos == p && slot.unread > 0) ++n;
    }
    return n;
  }

 private:
  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lk(st->mu);
    if (--st->senders == 0) st->waiters.wake_all(vorn::runtime::detail::kWokenReady);
  }
  std::shared_ptr<detail::State<T>> st_;
};

/// Receiving end. Move-only; used by one consumer at a time.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  /// Use Sender::subscribe or channel().
  Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t next) : st_(std::move(st)), next_(next) {}
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  /// The next item; Lagged(n) when n items were overwritten before this receiver read them (the next call
  /// continues from the oldest item kept); Closed once every sender is gone and everything kept was read.
  /// Cancellable: a cancelled receive takes nothing.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto st = st_;
    assert(st && "broadcast receiver used after move");
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        auto r = st->try_recv_locked(next_);
        if (r) co_return std::expected<T, RecvError>(std::move(*r));
        if (r.error().is_lagged()) co_return std::unexpected(RecvError::lagged(r.error().skipped));
        if (r.error().is_closed()) co_return std::unexpected(RecvError::closed());
      }
      co_await vorn::runtime::detail::park(st->mu, st->waiters,
                                           [s = st.get(), next = next_] { return next < s->tail || s->senders == 0; });
      co_await vorn::runtime::detail::throw_if_cancelled();
    }
  }

  /// The next item if one is there (same rules as `recv`, plus Empty).
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(st_->mu);
    return st_->try_recv_locked(next_);
  }

  /// A new receiver on the same channel that gets the items sent from now on.
  Receiver resubscribe() const {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
    return Receiver(st_, st_->tail);
  }

 private:
  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lk(st->mu);
    st->release_unread_locked(next_);
    --st->receivers;
  }
  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t next_ = 0;
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(st_->mu);
  ++st_->receivers;
  return Receiver<T>(st_, st_->tail);
}

/// A new broadcast channel keeping at most `capacity` items (at least 1), with one receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0 && "a broadcast channel needs a capacity of at least 1");
  auto st = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  st->receivers = 1;
  Receiver<T> rx(st, 0);
  return {Sender<T>(std::move(st)), std::move(rx)};
}

}  // namespace vorn::runtime::broadcast
