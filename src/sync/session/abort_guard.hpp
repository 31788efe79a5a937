#pragma once

// Aborts the tasks of a run still going when the run itself is cancelled (a stopping manager), so
// none of them goes on after the manager's tables were emptied.

#include <optional>

namespace vorn::sync {

template <class Handles>
struct AbortOnExit {
  Handles& handles;
  ~AbortOnExit() {
    for (auto& h : handles) abort_one(h);
  }
  template <class H>
  static void abort_one(H& h) {
    h.abort();
  }
  template <class H>
  static void abort_one(std::optional<H>& h) {
    if (h) h->abort();
  }
};

}  // namespace vorn::sync
