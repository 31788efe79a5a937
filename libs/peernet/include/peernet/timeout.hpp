#pragma once

// Time limits belong to the callers: wrap any peernet operation with the limit it needs.

#include <chrono>
#include <string>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "peernet/peernet.hpp"

namespace vorn::peernet {

// Runs op; when it has not finished after `limit`, cancels it and fails with TimedOut and
// the given sentence.
template <class T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit,
                                        std::string timeout_message) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = [&timer]() -> asio::awaitable<void> {
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto outcome = co_await (std::move(op) || wait());
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return fail(ErrorKind::TimedOut, std::move(timeout_message));
}

}  // namespace vorn::peernet
