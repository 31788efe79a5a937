#pragma once

// The small actor runtime of LAN discovery, on the task runtime: named actors with one bounded
// mailbox each that drops on full, references that can be copied, are ordered by actor id and
// can be adapted to another message type, supervision notices for a child's end, one notice when
// no references remain, and the abort of every supervised child when the supervisor's cell is
// released (in the order they were started).

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "util/log.hpp"

namespace vorn::lanbeacon::actor {

using ActorId = std::uint64_t;

inline constexpr std::size_t kMailboxCapacity = 128;
inline constexpr std::string_view kRuntimeName = "lanbeacon";

// The next actor number of the process (1, 2, ...).
ActorId next_actor_number();
// given + "(lanbeacon/" + number + ")"
std::string full_name(std::string_view given, ActorId number);

enum class SendResult { Sent, Full, Closed };

// A reference to an actor's mailbox.
template <typename M>
class Ref {
 public:
  Ref() = default;
  Ref(ActorId id, std::shared_ptr<const std::string> name, std::shared_ptr<const std::function<SendResult(M&&)>> send)
      : id_(id), name_(std::move(name)), send_(std::move(send)) {}

  bool valid() const { return send_ != nullptr; }
  ActorId id() const { return id_; }
  const std::string& name() const { return *name_; }

  // Queues the message unless the mailbox is full or closed; a dropped message is logged at DEBUG.
  SendResult try_send(M message) const {
    const SendResult r = (*send_)(std::move(message));
    if (r != SendResult::Sent) {
      log::debug(kRuntimeName, "",
                 "dropped a message for " + *name_ + (r == SendResult::Full ? ": mailbox full" : ": mailbox closed"));
    }
    return r;
  }

  // A reference to the same actor that accepts N and turns it into M.
  template <typename N, typename F>
  Ref<N> adapt(F convert) const {
    auto send = std::make_shared<const std::function<SendResult(N &&)>>(
        [inner = *this, convert = std::move(convert)](N&& n) { return (*inner.send_)(convert(std::move(n))); });
    return Ref<N>(id_, name_, std::move(send));
  }

  friend bool operator==(const Ref& a, const Ref& b) { return a.id_ == b.id_; }
  friend auto operator<=>(const Ref& a, const Ref& b) { return a.id_ <=> b.id_; }

 private:
  template <typename>
  friend class Ref;
  ActorId id_ = 0;
  std::shared_ptr<const std::string> name_;
  std::shared_ptr<const std::function<SendResult(M&&)>> send_;
};

// How a supervised child ended.
struct Notice {
  enum class Kind { Returned, Failed, Aborted };
  ActorId id = 0;
  std::string name;  // full name
  Kind kind = Kind::Returned;
  std::string text;  // the error text, or the JoinError text of an abort
};

// Every reference to the actor is gone.
struct NoReferences {};

template <typename M>
using Input = std::variant<M, NoReferences, Notice>;

// What an actor body returns: nothing for a normal end, or an error text.
using Outcome = std::optional<std::string>;

namespace detail {

struct NoRefsMark {};
template <typename M>
using Envelope = std::variant<M, NoRefsMark>;

struct Shared {
  std::atomic<bool> refs_gone{false};
};

// Held by every reference; the last one to go marks the mailbox.
template <typename M>
struct Token {
  Token(runtime::mpsc::Sender<Envelope<M>> t, std::shared_ptr<Shared> s) : tx(std::move(t)), shared(std::move(s)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  runtime::mpsc::Sender<Envelope<M>> tx;
  std::shared_ptr<Shared> shared;
  ~Token() {
    shared->refs_gone.store(true);
    (void)tx.try_send(Envelope<M>(NoRefsMark{}));
  }
};

using NoticeSender = runtime::mpsc::UnboundedSender<Notice>;

// Sends the child's notice when its task ends, however it ends.
struct NoticeGuard {
  NoticeGuard(std::optional<NoticeSender> p, Notice n) : parent(std::move(p)), notice(std::move(n)) {}
  NoticeGuard(NoticeGuard&& o) noexcept
      : parent(std::exchange(o.parent, std::nullopt)), notice(std::move(o.notice)), set(o.set) {}
  NoticeGuard& operator=(NoticeGuard&&) = delete;
  std::optional<NoticeSender> parent;
  Notice notice;
  bool set = false;
  ~NoticeGuard() {
    if (!parent) return;
    if (!set) {
      notice.kind = Notice::Kind::Aborted;
      notice.text = runtime::JoinError::cancelled().message;
    }
    (void)parent->send(std::move(notice));
  }
};

}  // namespace detail

template <typename M>
class Cell;

template <typename M>
using Body = std::function<asio::awaitable<Outcome>(Cell<M>)>;

template <typename M>
std::pair<Ref<M>, runtime::JoinHandle<void>> start(runtime::Handle handle, std::string_view given, std::size_t capacity,
                                                   Body<M> body, std::optional<detail::NoticeSender> parent);

// An actor's own side: its mailbox, its references to itself and its supervised children.
template <typename M>
class Cell {
 public:
  Cell(Cell&&) noexcept = default;
  Cell& operator=(Cell&&) = delete;
  ~Cell() {
    // Releasing the cell ends the children that are still running, oldest first.
    for (auto& child : children_) child.abort();
  }

  ActorId id() const { return id_; }
  const std::string& name() const { return *name_; }
  std::size_t capacity() const { return capacity_; }
  const runtime::Handle& handle() const { return handle_; }

  // A new reference to this actor.
  Ref<M> myself() {
    auto token = token_.lock();
    if (!token) {
      token = std::make_shared<detail::Token<M>>(tx_, shared_);
      token_ = token;
    }
    auto send = std::make_shared<const std::function<SendResult(M &&)>>([token](M&& m) {
      auto r = token->tx.try_send(detail::Envelope<M>(std::move(m)));
      if (r) return SendResult::Sent;
      return r.error().is_full() ? SendResult::Full : SendResult::Closed;
    });
    return Ref<M>(id_, name_, std::move(send));
  }

  // Starts a child with this cell's mailbox size and supervises it.
  template <typename C>
  Ref<C> spawn_child(std::string_view given, Body<C> body) {
    if (!notices_tx_) {
      auto [tx, rx] = runtime::mpsc::unbounded_channel<Notice>();
      notices_tx_.emplace(std::move(tx));
      notices_rx_.emplace(std::move(rx));
    }
    auto [ref, task] = start<C>(handle_, given, capacity_, std::move(body), *notices_tx_);
    children_.push_back(std::move(task));
    return ref;
  }

  // The next input: a message, a supervision notice, or (once) the report that no references remain.
  asio::awaitable<Input<M>> recv() {
    for (;;) {
      if (notices_rx_) {
        if (auto n = notices_rx_->try_recv()) co_return Input<M>(std::move(*n));
      }
      if (auto e = rx_.try_recv()) {
        if (auto* m = std::get_if<M>(&*e)) co_return Input<M>(std::move(*m));
        continue;  // the mark is re-checked below
      }
      if (!no_refs_reported_ && shared_->refs_gone.load() && token_.expired()) {
        no_refs_reported_ = true;
        co_return Input<M>(NoReferences{});
      }
      if (notices_rx_) {
        auto first = co_await runtime::race(rx_.recv(), notices_rx_->recv());
        if (first.index() == 0) {
          auto& e = std::get<0>(first);
          if (e) {
            if (auto* m = std::get_if<M>(&*e)) co_return Input<M>(std::move(*m));
          }
        } else {
          auto& n = std::get<1>(first);
          if (n) co_return Input<M>(std::move(*n));
        }
      } else {
        auto e = co_await rx_.recv();
        if (e) {
          if (auto* m = std::get_if<M>(&*e)) co_return Input<M>(std::move(*m));
        }
      }
    }
  }

 private:
  template <typename X>
  friend std::pair<Ref<X>, runtime::JoinHandle<void>> start(runtime::Handle, std::string_view, std::size_t, Body<X>,
                                                            std::optional<detail::NoticeSender>);
  Cell(runtime::Handle handle, ActorId id, std::string name, std::size_t capacity,
       runtime::mpsc::Sender<detail::Envelope<M>> tx, runtime::mpsc::Receiver<detail::Envelope<M>> rx)
      : handle_(std::move(handle)), id_(id), name_(std::make_shared<const std::string>(std::move(name))),
        capacity_(capacity), tx_(std::move(tx)), rx_(std::move(rx)), shared_(std::make_shared<detail::Shared>()) {}

  runtime::Handle handle_;
  ActorId id_;
  std::shared_ptr<const std::string> name_;
  std::size_t capacity_;
  runtime::mpsc::Sender<detail::Envelope<M>> tx_;  // keeps the mailbox open while the actor lives
  runtime::mpsc::Receiver<detail::Envelope<M>> rx_;
  std::shared_ptr<detail::Shared> shared_;
  std::weak_ptr<detail::Token<M>> token_;
  bool no_refs_reported_ = false;
  std::optional<detail::NoticeSender> notices_tx_;
  std::optional<runtime::mpsc::Receiver<Notice>> notices_rx_;
  std::vector<runtime::JoinHandle<void>> children_;
};

namespace detail {

template <typename M>
asio::awaitable<void> run_actor(Cell<M> cell, Body<M> body, NoticeGuard guard) {
  try {
    Outcome out = co_await body(std::move(cell));
    guard.notice.kind = out ? Notice::Kind::Failed : Notice::Kind::Returned;
    if (out) guard.notice.text = std::move(*out);
    guard.set = true;
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // an abort: the guard reports it
    guard.notice.kind = Notice::Kind::Aborted;
    guard.notice.text = runtime::JoinError::crashed(e.what()).message;
    guard.set = true;
  } catch (const std::exception& e) {
    guard.notice.kind = Notice::Kind::Aborted;
    guard.notice.text = runtime::JoinError::crashed(e.what()).message;
    guard.set = true;
  }
}

}  // namespace detail

// Starts an actor named given + "(lanbeacon/<n>)" with a mailbox of `capacity` messages.
template <typename M>
std::pair<Ref<M>, runtime::JoinHandle<void>> start(runtime::Handle handle, std::string_view given, std::size_t capacity,
                                                   Body<M> body, std::optional<detail::NoticeSender> parent) {
  const ActorId id = next_actor_number();
  std::string name = full_name(given, id);
  auto [tx, rx] = runtime::mpsc::channel<detail::Envelope<M>>(capacity);
  Cell<M> cell(handle, id, name, capacity, tx, std::move(rx));
  Ref<M> ref = cell.myself();
  detail::NoticeGuard guard(std::move(parent), Notice{id, std::move(name), Notice::Kind::Returned, {}});
  auto task = handle.spawn(detail::run_actor<M>(std::move(cell), std::move(body), std::move(guard)));
  return {std::move(ref), std::move(task)};
}

}  // namespace vorn::lanbeacon::actor
