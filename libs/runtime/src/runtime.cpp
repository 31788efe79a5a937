/*
 * Runs tasks on worker threads that share one asio io_context, beside a pool for blocking jobs. A
 * thread-local pointer ties a thread to its core, which is how the current handle and clock are
 * found without being passed along. Live tasks are registered, and shutdown aborts those on the
 * list, gives the async ones time to unwind, then joins the pool and last the workers.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vorn::runtime {

namespace {

thread_local detail::RuntimeCore* tls_core = nullptr;
thread_local bool tls_worker = false;

// How long shutdown waits for aborted tasks to unwind before it stops the workers regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// A nonzero request wins, then the environment, then the hardware count, which may be 0 and is
// clamped to at least 1. "12" builds up as 1, then 1 * 10 + 2 = 12; "0", "4x", an empty text or
// one over six characters is an error, not a fallback.
std::expected<std::size_t, std::string> worker_count(std::size_t asked) {
  if (asked != 0) return asked;
  if (const char* env = std::getenv(kWorkerThreadsEnv); env != nullptr) {
    const std::string text(env);
    std::size_t value = 0;
    bool ok = !text.empty() && text.size() <= 6;
    for (char c : text) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!ok || value == 0) {
      return std::unexpected(std::string(kWorkerThreadsEnv) + " must be a positive whole number, not \"" + text + "\"");
    }
    return value;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 1, kMaxDefaultWorkers);
}

}  // namespace

JoinError JoinError::cancelled() { return JoinError{Kind::Cancelled, "task was cancelled"}; }

JoinError JoinError::crashed(std::string_view what) {
  return JoinError{Kind::Crashed, "task crashed: " + std::string(what)};
}

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

RuntimeCore* current_core() { return tls_core; }

// Restoring the previous pointer lets scopes nest. tls_worker is left alone, so a scope by itself
// does not make on_worker_thread true.
BlockingScope::BlockingScope(RuntimeCore* core) : previous_(tls_core) { tls_core = core; }
BlockingScope::~BlockingScope() { tls_core = previous_; }

RuntimeCore::RuntimeCore(std::size_t workers, std::size_t blocking, std::shared_ptr<Clock> c)
    : clock(std::move(c)), io(static_cast<int>(workers)), pool(blocking), workers_(workers) {}

RuntimeCore::~RuntimeCore() { shutdown(); }

void RuntimeCore::start_workers() {
  // Without this guard run() would return as soon as io had no work, and the workers would end.
  work_.emplace(io.get_executor());
  threads_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) {
    threads_.emplace_back([this] {
      tls_core = this;
      tls_worker = true;
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          // Only a handler outside any task can get here; the task wrappers catch everything.
          std::fprintf(stderr, "runtime worker: unhandled exception: %s\n", e.what());
        }
      }
    });
  }
}

bool RuntimeCore::on_worker_thread() const { return tls_worker && tls_core == this; }

// The flag and the list share mu_, so a task is either on the list shutdown reads or refused here
// with false.
bool RuntimeCore::register_task(const std::shared_ptr<TaskBase>& task, bool async) {
  std::lock_guard lk(mu_);
  if (shutting_down_) return false;
  live_.emplace(task.get(), task);
  if (async) ++async_live_;
  return true;
}

void RuntimeCore::unregister_task(TaskBase* task, bool async) {
  std::lock_guard lk(mu_);
  // A repeated call finds no entry and returns before the count could drop twice.
  if (live_.erase(task) == 0) return;
  if (async && --async_live_ == 0) async_idle_.notify_all();
}

void RuntimeCore::shutdown() {
  std::vector<std::shared_ptr<TaskBase>> tasks;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return;
    shutting_down_ = true;
    for (auto& [ptr, weak] : live_) {
      if (auto t = weak.lock()) tasks.push_back(std::move(t));
    }
  }
  // Aborts are sent without mu_ held, because a task that ends in response needs it in
  // unregister_task.
  for (auto& t : tasks) t->abort();
  tasks.clear();
  {
    std::unique_lock lk(mu_);
    // With no workers started, nothing would run the tasks to their end, so there is no wait.
    if (!threads_.empty()) async_idle_.wait_for(lk, kShutdownGrace, [&] { return async_live_ == 0; });
  }
  // Joined while the workers still run, so handlers that finishing jobs post to io can still
  // execute.
  pool.join();  // running jobs finish; queued ones see their abort and return at once
  work_.reset();
  // Makes run() return even with handlers queued, so tasks that outlast the grace do not keep the
  // workers looping.
  io.stop();
  for (auto& th : threads_) {
    if (th.joinable()) th.join();
  }
  threads_.clear();
  std::lock_guard lk(mu_);
  shut_down_ = true;
}

}  // namespace detail

Handle Handle::current() {
  detail::RuntimeCore* core = detail::current_core();
  if (core == nullptr) {
    std::fprintf(stderr, "runtime::Handle::current() called outside a runtime thread\n");
    std::abort();
  }
  return Handle(core->shared_from_this());
}

std::optional<Handle> Handle::try_current() {
  detail::RuntimeCore* core = detail::current_core();
  if (core == nullptr) return std::nullopt;
  return Handle(core->shared_from_this());
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  auto workers = worker_count(options.worker_threads);
  if (!workers) return std::unexpected(workers.error());
  const std::size_t blocking = options.blocking_threads != 0 ? options.blocking_threads : kDefaultBlockingThreads;
  std::shared_ptr<Clock> clock = options.clock ? std::move(options.clock) : system_clock();
  // If a thread fails to start, unwinding releases `core`, and its destructor stops and joins the
  // workers already running.
  try {
    auto core = std::make_shared<detail::RuntimeCore>(*workers, blocking, std::move(clock));
    core->start_workers();
    return std::unique_ptr<Runtime>(new Runtime(std::move(core)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("could not start the runtime's threads: ") + e.what());
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Shutdown joins the workers and the pool, so a thread of this runtime would end up waiting for
  // itself.
  assert(detail::current_core() != core_.get() && "Runtime shut down from one of its own threads");
  core_->shutdown();
}

// Code running under a manual clock's runtime gets that clock; a thread tied to no runtime gets
// the system clock, which is static, so the reference stays valid.
Clock& current_clock() {
  if (detail::RuntimeCore* core = detail::current_core()) return *core->clock;
  return *system_clock();
}

}  // namespace vorn::runtime
