#pragma once

// A session's subscription to the space's change broadcast and the rule that turns a lag into
// either a repair (the lost changes can be named and are all content) or the end of the session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "sync/session/delta_log.hpp"

namespace vorn::sync {

struct DeltaSubscription {
  std::optional<SyncDelta> pending;  // revealed a lag; delivered once the repair is done
  std::optional<std::string> peer_id;
  DeltaReceiver receiver;
  std::shared_ptr<SharedDeltaLog> log;
  std::uint64_t structural_seen = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t skipped = 0;
};

// Subscribes and reads the log's counters in one locked moment, so the first delta received
// carries `seq` == `next_seq`.
DeltaSubscription subscribe_deltas(const DeltaSender& delta_tx, const std::shared_ptr<SharedDeltaLog>& log,
                                   std::optional<std::string> peer_id);

struct ResendItem {
  enum class Kind { CrdtFile, OpaqueFile };
  Kind kind = Kind::CrdtFile;
  std::string relative_path;
  bool operator==(const ResendItem&) const = default;
};

// The files to send again for the lost keys, in first-seen order, without repeats. Creations,
// deletions, renames, folders and awareness are never sent again.
std::vector<ResendItem> build_resend_list(const std::vector<std::string>& lost_keys);

struct DeltaEvent {
  struct Deliver {
    SyncDelta delta;
  };
  struct Repair {
    std::uint64_t skipped = 0;
    std::vector<ResendItem> items;
  };
  struct Unnameable {
    std::uint64_t skipped = 0;
  };
  struct StructuralLost {
    std::uint64_t skipped = 0;
    std::uint64_t missed = 0;
  };
  struct Closed {};
  std::variant<Deliver, Repair, Unnameable, StructuralLost, Closed> value;
};

// Waits for the next delta and classifies it.
asio::awaitable<DeltaEvent> next_delta_event(DeltaSubscription& subscription);

// The classification of a delta received after `skipped` lost ones, given the counters seen
// before it (exposed for tests; `next_delta_event` applies it).
DeltaEvent classify_after_lag(DeltaSubscription& subscription, SyncDelta delta, std::uint64_t structural_before,
                              std::uint64_t next_before, std::uint64_t skipped);

}  // namespace vorn::sync
