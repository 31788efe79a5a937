#pragma once

// What of a peer's awareness update (who is looking where in a document) reaches the front-end.
// Free of <expected>, so that the fuzz build can hold the rule too.

#include <cstddef>

#include "sync/wire/protocol_core.hpp"
#include "util/utf8.hpp"

namespace vorn::sync {

// An update holds one client's presence: its id, clock and a small JSON state (name, colour,
// cursor). A few hundred bytes is usual; a larger frame is dropped with a warning, so a peer
// cannot make the front-end's event large.
inline constexpr std::size_t kMaxAwarenessUpdate = 4096;

enum class AwarenessCheck { Pass, Empty, TooLarge, BadPath };

inline AwarenessCheck check_awareness(const SyncMessage::Awareness& m) {
  if (m.update.empty()) return AwarenessCheck::Empty;
  if (m.update.size() > kMaxAwarenessUpdate) return AwarenessCheck::TooLarge;
  if (!util::is_valid_utf8(m.relative_path)) return AwarenessCheck::BadPath;
  return AwarenessCheck::Pass;
}

}  // namespace vorn::sync
