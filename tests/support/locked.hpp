#pragma once

// A runtime table locked from a test's own thread (never a worker thread). A task may hold the
// lock for a moment; `try_lock` would then find it taken and the test would read the table as
// empty, so a test waits for it instead.

#include <optional>

#include "runtime/sync.hpp"

namespace vorn::test {

template <typename T>
std::optional<runtime::MutexGuard<T>> locked(runtime::Mutex<T>& m) {
  return m.lock_blocking();
}

}  // namespace vorn::test
