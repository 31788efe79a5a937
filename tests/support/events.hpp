#pragma once

// The events a sink received, recorded from any thread, and a wait for a condition.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "events/sink.hpp"
#include "support/slowdown.hpp"
#include "util/json.hpp"

namespace vorn::test {

// Polls `cond` every 2 ms until it holds (true) or `limit` of real time passed (false); the limit
// is longer in the sanitizer builds (kSlowdown).
template <typename Cond>
bool eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit * kSlowdown;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Thread-safe record of the events handed to its sink.
class EventLog {
 public:
  events::EventSink sink() {
    return [this](const std::string& name, const util::Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(name, payload);
    };
  }
  // The payloads of the events of that name, in order.
  std::vector<util::Json> of(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<util::Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::size_t count(std::string_view name) const { return of(name).size(); }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits (real time, generous) until `n` events of that name were emitted.
  bool wait_for(std::string_view name, std::size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    return eventually([&] { return count(name) >= n; }, limit);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, util::Json>> events_;
};

}  // namespace vorn::test
