/*
 * Supplies real time from the standard clocks, and a manual clock whose time stands still until a
 * caller moves it. On the manual clock a sleeper stores its waker in a map ordered by deadline,
 * then id. Advancing or cancelling takes the waker out under one mutex before calling it, so
 * whichever comes first wins and the other finds nothing. Monotonic time is a start plus an
 * offset; wall time adds a separate shift to that offset.
 */
#include "runtime/clock.hpp"

#include <asio/steady_timer.hpp>

namespace vorn::runtime {

namespace {

// The cast truncates toward zero and times before 1970 become 0: -1500 ms read in seconds is -1,
// returned as 0.
template <typename Unit>
std::uint64_t since_1970(WallTime t) {
  const auto d = std::chrono::duration_cast<Unit>(t.time_since_epoch()).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  asio::awaitable<void> sleep_until(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

/// Cancellation-slot handler of a sleeper on a manual clock.
struct CancelTimer {
  std::shared_ptr<ManualClock> clock;
  std::uint64_t id;
  Instant deadline;

  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) clock->cancel_timer_(id, deadline);
  }
};

}  // namespace

std::uint64_t Clock::unix_secs() const { return since_1970<std::chrono::seconds>(wall_now()); }
std::uint64_t Clock::unix_millis() const { return since_1970<std::chrono::milliseconds>(wall_now()); }

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(WallTime wall_start)
    // A fixed start far from steady_clock's epoch, so that Instants before "now" are representable.
    : mono_start_(Instant(std::chrono::hours(24 * 365))), wall_start_(wall_start) {}

// The clock must be owned by a shared_ptr, since sleep_until calls shared_from_this, which throws
// otherwise.
std::shared_ptr<ManualClock> ManualClock::create(WallTime wall_start) {
  return std::shared_ptr<ManualClock>(new ManualClock(wall_start));
}

Instant ManualClock::now() const {
  std::lock_guard lk(mu_);
  return mono_start_ + offset_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(offset_ + wall_shift_);
}

// Picks the shift that makes start + offset + shift equal `t`. With a start of 100 s and an offset
// of 10 s, setting 200 s gives a shift of 90 s; advancing 5 s then reads 205 s. Deadlines are
// monotonic, so no sleeper wakes here.
void ManualClock::set_wall_now(WallTime t) {
  std::lock_guard lk(mu_);
  wall_shift_ = std::chrono::duration_cast<Duration>(t - wall_start_) - offset_;
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  const auto self = shared_from_this();  // the clock outlives the wait
  // Named, with plain captures only: g++ 12 destroys the captures of an inline lambda argument of a
  // co_await expression twice.
  auto initiation = [clock = self.get(), deadline](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = detail::next_wait_id();
    // Must come before add_timer_: once the timer is stored, another thread may wake the sleeper.
    if (slot.is_connected()) slot.template emplace<CancelTimer>(clock->shared_from_this(), id, deadline);
    auto wake = detail::make_waker(std::move(handler));
    // A deadline already passed completes at once; `wake` is still owned here in that case.
    if (!clock->add_timer_(id, deadline, wake)) wake(std::error_code{}, detail::kWokenReady);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, int)>(std::move(initiation),
                                                                                            asio::use_awaitable);
}

// Check and insert share one lock, so time cannot pass the deadline between them. On false, `wake`
// has not been moved from and the caller must complete it.
bool ManualClock::add_timer_(std::uint64_t id, Instant deadline, detail::Wake& wake) {
  std::lock_guard lk(mu_);
  if (deadline <= mono_start_ + offset_) return false;
  timers_.emplace(std::make_pair(deadline, id), std::move(wake));
  timers_changed_.notify_all();
  return true;
}

void ManualClock::cancel_timer_(std::uint64_t id, Instant deadline) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(std::make_pair(deadline, id));
  if (it == timers_.end()) return;
  detail::Wake wake = std::move(it->second);
  timers_.erase(it);
  timers_changed_.notify_all();
  wake(asio::error::operation_aborted, 0);
}

// The caller holds mu_. At time 10 s with timers at 5, 10 and 12 s, the first two wake in that
// order and the result is 2.
std::size_t ManualClock::fire_due_locked() {
  std::size_t fired = 0;
  const Instant t = mono_start_ + offset_;
  while (!timers_.empty() && timers_.begin()->first.first <= t) {
    detail::Wake wake = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    wake(std::error_code{}, detail::kWokenReady);  // posts the sleeper's continuation
    ++fired;
  }
  if (fired != 0) timers_changed_.notify_all();
  return fired;
}

// A zero or negative `d` leaves the time as it is, so monotonic time does not run backwards.
std::size_t ManualClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  if (d > Duration::zero()) offset_ += d;
  return fire_due_locked();
}

bool ManualClock::advance_to_next_timer() {
  std::lock_guard lk(mu_);
  if (timers_.empty()) return false;
  const Instant next = timers_.begin()->first.first;
  // Jumps exactly to the earliest deadline; sleepers sharing it all wake in this one call.
  if (next > mono_start_ + offset_) offset_ = next - mono_start_;
  fire_due_locked();
  return true;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

std::optional<Instant> ManualClock::next_timer() const {
  std::lock_guard lk(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

// The limit runs in real time, not on this clock. Lets a test thread see that sleepers are stored
// before it advances; false means fewer than `n` were there when the limit ran out.
bool ManualClock::wait_for_timers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lk(mu_);
  return timers_changed_.wait_for(lk, real_limit, [&] { return timers_.size() >= n; });
}

}  // namespace vorn::runtime
