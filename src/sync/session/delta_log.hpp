#pragma once

// The space's change broadcast: every change that must reach the attached peer sessions is
// numbered, remembered by key in `RecentDeltaLog` and sent once on a broadcast channel of 256
// items. A session's writer subscribes under the log's lock, so the counters it reads tell it
// exactly which numbered changes it has to expect and, after a lag, which it missed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/broadcast.hpp"

namespace vorn::sync {

// One item of the change broadcast. `message` is shared so that each receiver's copy is cheap.
struct SyncDelta {
  std::string key;
  std::shared_ptr<const std::vector<std::uint8_t>> message;
  std::optional<std::string> trace_id;
  std::optional<std::string> origin;  // the peer the change came from; none for a local change
  std::uint64_t structural_seq = 0;
  std::uint64_t seq = 0;
};

inline constexpr std::size_t kDeltaChannelCapacity = 256;
inline constexpr std::uint64_t kRecentDeltaLogLimit = 4096;

using DeltaSender = runtime::broadcast::Sender<SyncDelta>;
using DeltaReceiver = runtime::broadcast::Receiver<SyncDelta>;

// Keys and origins of the most recent changes, with the counters of everything recorded.
// Invariant: total == dropped + entries.size(); entry i belongs to seq dropped + i.
struct RecentDeltaLog {
  std::deque<std::pair<std::string, std::optional<std::string>>> entries;
  std::uint64_t structural = 0;
  std::uint64_t total = 0;
  std::uint64_t dropped = 0;
  std::uint64_t limit = kRecentDeltaLogLimit;
};

// The log behind its plain mutex, shared by the manager, the senders and every subscription.
struct SharedDeltaLog {
  std::mutex mutex;
  RecentDeltaLog log;
};

// The broadcast sender and its log, made together when the manager starts.
struct ChangeBroadcast {
  DeltaSender tx;
  std::shared_ptr<SharedDeltaLog> log;
};
// A new channel of kDeltaChannelCapacity (its first receiver dropped) and an empty log.
ChangeBroadcast make_change_broadcast();

// True when the key begins with one of the six structural markers.
bool is_structural_marker(std::string_view key);

// The marker that fits an encoded message's kind ("__unknown__" when none does); a trace
// envelope is looked through to its inner message.
std::string message_marker(std::span<const std::uint8_t> message);

// Numbers the delta, records its key and sends it, all under the log's lock. The number of
// receivers, or the delta handed back when nobody is subscribed (it is recorded all the same).
std::expected<std::size_t, SyncDelta> record_and_send_delta(const DeltaSender& delta_tx, SharedDeltaLog& delta_log,
                                                            SyncDelta delta);

// A change made on this device (no origin); a failed send is logged, never reported.
void broadcast_local_delta(const DeltaSender& delta_tx, SharedDeltaLog& delta_log, std::string key,
                           std::vector<std::uint8_t> message, std::optional<std::string> trace_id);

}  // namespace vorn::sync
