// Shared set-up of the runtime tests: a runtime on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace vorn::runtime::testing {

using namespace std::chrono_literals;

class ManualRuntime : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::unique_ptr<Runtime> rt =
      Runtime::create(RuntimeOptions{.worker_threads = 4, .blocking_threads = 4, .clock = clock}).value();

  Handle handle() const { return rt->handle(); }

  /// Runs a coroutine to its end on the runtime and gives its value (failing the test on a JoinError).
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto r = rt->block_on(std::move(task));
    if (!r) {
      ADD_FAILURE() << r.error().message;
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  /// Waits (without a time assumption) until `cond` holds; gives up after a generous real limit.
  template <typename Cond>
  static bool eventually(Cond cond) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

/// Lets other work of the runtime run before the calling coroutine goes on.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace vorn::runtime::testing
