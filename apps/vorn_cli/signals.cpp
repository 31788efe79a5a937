#include <csignal>

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "console.hpp"
#include "runtime/runtime.hpp"

namespace vorn::cli {

asio::awaitable<void> wait_for_interrupt() {
  asio::signal_set signals(runtime::Handle::current().executor(), SIGINT, SIGTERM);
  (void)co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace vorn::cli
