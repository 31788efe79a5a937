/*
 * Lets a coroutine suspend until the process gets SIGINT or SIGTERM; the set registers both when
 * InterruptSignals is constructed, so a signal that comes before wait() is queued and completes
 * it.
 */
#include <csignal>

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "console.hpp"
#include "runtime/runtime.hpp"

namespace vorn::cli {

struct InterruptSignals::Impl {
  asio::signal_set signals{runtime::Handle::current().executor(), SIGINT, SIGTERM};
};

InterruptSignals::InterruptSignals() : impl_(std::make_unique<Impl>()) {}
InterruptSignals::~InterruptSignals() = default;

asio::awaitable<void> InterruptSignals::wait() { (void)co_await impl_->signals.async_wait(asio::use_awaitable); }

asio::awaitable<void> wait_for_interrupt() {
  InterruptSignals signals;
  co_await signals.wait();
}

}  // namespace vorn::cli
