#pragma once

// Blocking file work of the live stream (manifest-lock waits, fsyncs, trash moves) runs on the
// blocking pool and is awaited before the handler goes on, so a message's effects keep their order.

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace vorn::sync {

// The job's result; `fallback` when the job could not run to its end (it threw or was dropped).
template <typename F, typename R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) asio::awaitable<R> on_blocking_pool(F job, R fallback) {
  auto handle = runtime::spawn_blocking(std::move(job));
  auto result = co_await handle.join();
  if (!result) co_return fallback;
  co_return std::move(*result);
}

template <typename F>
requires std::is_void_v<std::invoke_result_t<F&>> asio::awaitable<void> on_blocking_pool(F job) {
  auto handle = runtime::spawn_blocking(std::move(job));
  (void)co_await handle.join();
}

}  // namespace vorn::sync
