// The multi-threaded task runtime: worker threads running C++20 coroutines (asio::awaitable), a blocking
// pool for disk work and other blocking calls, spawn with join and abort handles, and block-on.
//
//     auto rt = vorn::runtime::Runtime::create().value();      // workers: VORN_WORKER_THREADS or #cpus (at most 4)
//     auto result = rt->block_on(async_main());                // std::expected<T, JoinError>
//
// Inside a coroutine that runs on the runtime:
//
//     auto job = runtime::spawn(serve_peer(conn));             // JoinHandle<void>; dropping it detaches
//     auto walk = runtime::spawn_blocking([root] { return build_manifest(root); });
//     auto entries = co_await walk.join();                     // expected<Manifest, JoinError>
//     job.abort();                                             // safe at any time, also after the end
//
// Tasks. Each spawned task runs on its own strand of the worker pool: its steps never run at the same time,
// but different tasks run in parallel. A task ends with its value, with JoinError "task was cancelled" when
// it was aborted (or the runtime shut down) before it ended, or with JoinError "task crashed: <what>" when
// it let an exception escape.
//
// Abort and cancellation. `abort()` cancels the operation the task is suspended in (every wait of this
// library and every asio operation honours cancellation) and every later co_await of the task fails at
// once. The cancellation surfaces as asio::system_error(asio::error::operation_aborted) thrown at the
// co_await, so the code after that point never runs; destructors of the task's locals run as the exception
// unwinds it. Do not catch that exception (a `catch (...)` that carries on defeats the abort); catch
// specific exception types only, and let cancellation pass. An abort that comes before the task's first
// step means the task never starts.
//
// Blocking calls (disk, OS locks, blocking channel operations) do not belong on worker threads: run them
// with spawn_blocking. The `*_blocking` operations of this library are for plain OS threads and the
// blocking pool.
//
// Lifetimes. An awaitable returned by a member function may refer to its object until it completes
// (receivers, locks, Interval); keep the object alive while you await it. Sender::send, JoinHandle::join,
// oneshot::Receiver::recv and CancellationToken::cancelled hold their own reference and may outlive the
// object they came from.
//
// g++ 12 pitfalls seen while building this library (both miscompile silently):
//  - `if (co_await f())` — put the result in a named variable first;
//  - a lambda with non-trivially-destructible captures written inline as an argument inside a co_await
//    expression has those captures destroyed twice — name the lambda first.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/detail/wait_list.hpp"

namespace vorn::runtime {

/// Why a task gave no value.
struct JoinError {
  enum class Kind {
    Cancelled,  // aborted, or dropped by the runtime's shutdown, before it ended
    Crashed,    // an exception escaped from the task or the blocking job
  };
  Kind kind;
  /// "task was cancelled", or "task crashed: " followed by the exception's what().
  std::string message;

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_crashed() const { return kind == Kind::Crashed; }

  static JoinError cancelled();
  static JoinError crashed(std::string_view what);
};

/// Environment variable that sets the number of worker threads (a positive whole number).
inline constexpr const char* kWorkerThreadsEnv = "VORN_WORKER_THREADS";
/// Most workers taken by default. The workers run tasks, which wait rather than compute (blocking
/// work has a pool of its own); beyond a few, every wake-up of an idle worker costs more than the
/// parallelism brings: a 1 GiB chunk pull between two processes ran about 30 % faster with 2-4
/// workers than with 8 on an 8-core machine, and a 10,000-file initial sync took 10-20 % less CPU.
inline constexpr std::size_t kMaxDefaultWorkers = 4;
/// Threads of the blocking pool unless RuntimeOptions says otherwise.
inline constexpr std::size_t kDefaultBlockingThreads = 16;

struct RuntimeOptions {
  /// Worker threads; 0 takes VORN_WORKER_THREADS when set, else the number of logical processors,
  /// at most kMaxDefaultWorkers.
  std::size_t worker_threads = 0;
  /// Threads of the blocking pool; 0 takes kDefaultBlockingThreads. Jobs beyond this many wait their turn.
  std::size_t blocking_threads = 0;
  /// The clock of sleeps, time-outs and `current_clock()`; null takes system_clock().
  std::shared_ptr<Clock> clock{};
};

class Handle;
template <typename T>
class JoinHandle;

namespace detail {

class TaskBase;

/// The shared state of one runtime: the worker pool, the blocking pool, the clock and the live tasks.
class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(std::size_t workers, std::size_t blocking, std::shared_ptr<Clock> clock);
  ~RuntimeCore();

  /// Adds a task to the live set; false once the runtime is shutting down (the task must not start).
  bool register_task(const std::shared_ptr<TaskBase>& task, bool async);
  void unregister_task(TaskBase* task, bool async);
  void start_workers();  // throws std::system_error when a thread cannot start
  void shutdown();
  bool on_worker_thread() const;

  std::shared_ptr<Clock> clock;
  asio::io_context io;
  asio::thread_pool pool;

 private:
  std::size_t workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable async_idle_;
  bool shutting_down_ = false;
  bool shut_down_ = false;
  std::size_t async_live_ = 0;
  std::unordered_map<TaskBase*, std::weak_ptr<TaskBase>> live_;
};

/// The runtime the calling thread belongs to (worker or blocking-pool thread), else null.
RuntimeCore* current_core();

/// Marks the calling thread as running a job of `core`'s blocking pool for its lifetime.
class BlockingScope {
 public:
  explicit BlockingScope(RuntimeCore* core);
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  RuntimeCore* previous_;
};

std::string describe_exception(std::exception_ptr e);

/// What every task has: abort, the finished flag and the joiner.
class TaskBase : public std::enable_shared_from_this<TaskBase> {
 public:
  TaskBase(std::weak_ptr<RuntimeCore> core, bool async) : core_(std::move(core)), async_(async) {}
  virtual ~TaskBase() = default;

  /// Requests the task's end; safe on a task that has ended or not started, from any thread, repeatedly.
  void abort() {
    std::lock_guard lk(mu_);
    if (done_ || abort_requested_) return;
    abort_requested_ = true;
    on_abort_locked();
  }

  bool is_finished() const {
    std::lock_guard lk(mu_);
    return done_;
  }

  bool abort_requested() const {
    std::lock_guard lk(mu_);
    return abort_requested_;
  }

 protected:
  virtual void on_abort_locked() {}
  virtual void on_finish_locked() {}

  std::weak_ptr<RuntimeCore> core_;
  bool async_;
  mutable std::mutex mu_;
  bool done_ = false;
  bool abort_requested_ = false;
  WaitList joiners_;

  template <typename T>
  friend class vorn::runtime::JoinHandle;
};

template <typename T>
class TaskState : public TaskBase {
 public:
  using TaskBase::TaskBase;

  /// Records the outcome; later calls do nothing.
  void finish(std::expected<T, JoinError> r) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      result_.emplace(std::move(r));
      done_ = true;
      on_finish_locked();
      joiners_.wake_all(1);
    }
    if (auto core = core_.lock()) core->unregister_task(this, async_);
  }

  std::optional<std::expected<T, JoinError>> result_;
};

/// A coroutine task: runs on its own strand; abort emits terminal cancellation on that strand.
template <typename T>
class AsyncTask final : public TaskState<T> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  AsyncTask(std::weak_ptr<RuntimeCore> core, Strand strand)
      : TaskState<T>(std::move(core), true), strand_(std::move(strand)) {}

  asio::cancellation_signal signal_;
  std::optional<Strand> strand_;

 private:
  void on_abort_locked() override {
    if (!strand_) return;
    auto self = std::static_pointer_cast<AsyncTask>(this->shared_from_this());
    // Emitted on the task's strand, so it never races the task's own steps.
    asio::post(*strand_, [self] {
      if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }
  // Drops the strand so that a handle kept after the runtime is gone holds nothing of it.
  void on_finish_locked() override { strand_.reset(); }
};

/// Reports "cancelled" for a task whose body was destroyed without finishing (e.g. at shutdown).
template <typename T>
struct TaskGuard {
  std::shared_ptr<TaskState<T>> st;

  explicit TaskGuard(std::shared_ptr<TaskState<T>> s) : st(std::move(s)) {}
  TaskGuard(TaskGuard&&) noexcept = default;
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard() {
    if (st) st->finish(std::unexpected(JoinError::cancelled()));
  }
};

template <typename T>
JoinError error_of_escape(const TaskState<T>& st, std::exception_ptr e) {
  return st.abort_requested() ? JoinError::cancelled() : JoinError::crashed(describe_exception(e));
}

template <typename T>
asio::awaitable<void> run_task(TaskGuard<T> guard, asio::awaitable<T> body) {
  // The outcome is recorded only after the body's frame is gone, so that a joiner finds the task's
  // locals destroyed (receivers dropped, locks released).
  TaskState<T>& st = *guard.st;
  if (st.abort_requested()) {  // aborted before its first step: never starts
    { auto discard = std::move(body); }
    st.finish(std::unexpected(JoinError::cancelled()));
    co_return;
  }
  std::exception_ptr escaped;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      T value = co_await std::move(body);
      st.finish(std::expected<T, JoinError>(std::move(value)));
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    st.finish(std::unexpected(error_of_escape(st, escaped)));
  } else if constexpr (std::is_void_v<T>) {
    st.finish(std::expected<void, JoinError>{});
  }
}

}  // namespace detail

/// Aborts a task; copyable, thread-safe, and harmless on a task that has ended.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskBase> t) : task_(std::move(t)) {}
  void abort() const {
    if (task_) task_->abort();
  }
  bool is_finished() const { return !task_ || task_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskBase> task_;
};

/// Owner of a spawned task's outcome. Move-only; dropping it detaches the task (it keeps running).
template <typename T>
class JoinHandle {
 public:
  using Joined = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  /// False for a default-constructed or moved-from handle.
  bool valid() const { return st_ != nullptr; }
  bool is_finished() const { return st_->is_finished(); }
  /// See AbortHandle::abort. A blocking job that has started runs to its end; one not yet started never runs.
  void abort() const { st_->abort(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  /// Waits for the task's outcome and takes it (call once). Cancellable: cancelling the wait leaves the
  /// task running and its outcome in place.
  asio::awaitable<Joined> join() { return join_impl(st_); }  // the awaitable does not refer to this handle

  /// Blocks the calling OS thread until the task's outcome is there and takes it (call once). Not on a
  /// worker thread.
  Joined join_blocking() {
    std::unique_lock lk(st_->mu_);
    detail::park_blocking(lk, st_->joiners_, [s = st_.get()] { return s->done_; });
    lk.unlock();
    return take();
  }

 private:
  Joined take() { return take_from(*st_); }

  static Joined take_from(detail::TaskState<T>& st) {
    std::lock_guard lk(st.mu_);
    assert(st.result_.has_value() && "JoinHandle outcome taken twice");
    Joined r = std::move(*st.result_);
    st.result_.reset();
    return r;
  }

  static asio::awaitable<Joined> join_impl(std::shared_ptr<detail::TaskState<T>> st) {
    co_await detail::park(st->mu_, st->joiners_, [s = st.get()] { return s->done_; });
    co_await detail::throw_if_cancelled();
    co_return take_from(*st);
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

/// A cheap, copyable reference to a runtime. Keeps the runtime's memory alive, not its threads.
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  /// The runtime of the calling worker or blocking-pool thread. Calling it elsewhere is a programming error.
  static Handle current();
  /// The runtime of the calling thread, if any.
  static std::optional<Handle> try_current();

  /// The worker pool's executor (not a task's strand).
  asio::any_io_executor executor() const { return core_->io.get_executor(); }
  const std::shared_ptr<Clock>& clock() const { return core_->clock; }

  /// Starts `task` on the worker pool. After shutdown the task never starts and joins as cancelled.
  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> task) const {
    auto st = std::make_shared<detail::AsyncTask<T>>(core_, asio::make_strand(core_->io));
    if (!core_->register_task(st, true)) {
      st->finish(std::unexpected(JoinError::cancelled()));
      return JoinHandle<T>(st);
    }
    auto strand = *st->strand_;
    // The completion keeps the task state (and with it the cancellation signal that asio's coroutine
    // machinery refers to) until one more step of the strand has passed.
    auto done = [keep = st, strand](std::exception_ptr) mutable { asio::post(strand, [k = std::move(keep)] {}); };
    // The spawn itself runs on the task's strand: asio reads the task's cancellation state while it
    // starts the coroutine, and an abort emits on that strand, so the two never overlap. Dispatched,
    // so that from a worker thread the task still starts at once and runs to its first wait before
    // `spawn` returns. Dropped unrun at shutdown, the body's guard reports the task as cancelled.
    asio::dispatch(strand, [st, strand, done = std::move(done),
                            body = detail::run_task<T>(detail::TaskGuard<T>(st), std::move(task))]() mutable {
      asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(st->signal_.slot(), std::move(done)));
    });
    return JoinHandle<T>(st);
  }

  /// Runs `job` on the blocking pool. An exception thrown by the job gives JoinError::Kind::Crashed.
  template <typename F>
  auto spawn_blocking(F job) const -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto st = std::make_shared<detail::TaskState<R>>(core_, false);
    if (!core_->register_task(st, false)) {
      st->finish(std::unexpected(JoinError::cancelled()));
      return JoinHandle<R>(st);
    }
    asio::post(core_->pool, [guard = detail::TaskGuard<R>(st), job = std::move(job), core = core_.get()]() mutable {
      detail::BlockingScope scope(core);
      detail::TaskState<R>& s = *guard.st;
      if (s.abort_requested()) return;  // aborted (or shut down) before it started: the guard reports it
      std::exception_ptr escaped;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
      try {
        F f = std::move(job);  // what the job captured is released before a joiner wakes
        if constexpr (std::is_void_v<R>) {
          f();
          value.emplace(true);
        } else {
          value.emplace(f());
        }
      } catch (...) {
        escaped = std::current_exception();
      }
      if (escaped) {
        s.finish(std::unexpected(JoinError::crashed(detail::describe_exception(escaped))));
      } else if constexpr (std::is_void_v<R>) {
        s.finish(std::expected<void, JoinError>{});
      } else {
        s.finish(std::expected<R, JoinError>(std::move(*value)));
      }
    });
    return JoinHandle<R>(st);
  }

  /// Runs `task` on the runtime and blocks the calling thread until it ends. Not on a worker thread.
  template <typename T>
  std::expected<T, JoinError> block_on(asio::awaitable<T> task) const {
    assert(!core_->on_worker_thread() && "block_on called on a worker thread");
    return spawn(std::move(task)).join_blocking();
  }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

/// Owns a runtime's threads. Destroying it shuts the runtime down (see `shutdown`).
class Runtime {
 public:
  /// Builds and starts a runtime. Fails with the reason when VORN_WORKER_THREADS is not a positive whole
  /// number or a thread cannot be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return Handle(core_); }
  const std::shared_ptr<Clock>& clock() const { return core_->clock; }

  template <typename T>
  std::expected<T, JoinError> block_on(asio::awaitable<T> task) const {
    return handle().block_on(std::move(task));
  }

  /// Aborts every task, waits (a few seconds at most) for them to end, lets running blocking jobs finish
  /// (jobs not yet started never run), then stops the worker threads. Spawning afterwards gives tasks that
  /// join as cancelled. Idempotent. Must not be called from one of the runtime's own threads.
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::RuntimeCore> core_;
};

/// Handle::current().spawn(task).
template <typename T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  return Handle::current().spawn(std::move(task));
}

/// Handle::current().spawn_blocking(job).
template <typename F>
auto spawn_blocking(F job) -> JoinHandle<std::invoke_result_t<F&>> {
  return Handle::current().spawn_blocking(std::move(job));
}

/// The clock of the runtime the calling thread belongs to; the system clock on any other thread.
Clock& current_clock();

}  // namespace vorn::runtime
