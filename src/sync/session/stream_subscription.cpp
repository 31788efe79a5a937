/*
 * Gives one session its view of the change broadcast as a stream of events. subscribe_deltas fixes
 * the starting counters, next_delta_event moves them on with each received delta, and after a lag
 * classify_after_lag compares the old counters with the new delta to decide what was lost. Lost
 * content is looked up in the shared log and turned into files to send again, while the delta that
 * revealed the lag waits in pending for the next call.
 */
#include "sync/session/stream_subscription.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace vorn::sync {

namespace {

constexpr std::string_view kRelayPrefix = "__relay__";

constexpr std::array<std::string_view, 6> kStructural = {
    "__file_created__",   "__file_deleted__",   "__file_renamed__",
    "__folder_created__", "__folder_deleted__", "__folder_renamed__",
};

// True for a key such as __relay____file_deleted__a.md; the same key without the relay prefix
// gives false.
bool is_relayed_structural(std::string_view key) {
  if (!key.starts_with(kRelayPrefix)) return false;
  key.remove_prefix(kRelayPrefix.size());
  return std::any_of(kStructural.begin(), kStructural.end(), [&](std::string_view m) { return key.starts_with(m); });
}

}  // namespace

DeltaSubscription subscribe_deltas(const DeltaSender& delta_tx, const std::shared_ptr<SharedDeltaLog>& log,
                                   std::optional<std::string> peer_id) {
  std::lock_guard lock(log->mutex);
  DeltaSubscription s{
      std::nullopt, std::move(peer_id), delta_tx.subscribe(), log, log->log.structural, log->log.total, 0};
  return s;
}

std::vector<ResendItem> build_resend_list(const std::vector<std::string>& lost_keys) {
  std::vector<ResendItem> out;
  auto add = [&](ResendItem item) {
    if (item.relative_path.empty()) return;
    if (std::find(out.begin(), out.end(), item) != out.end()) return;
    out.push_back(std::move(item));
  };
  for (std::string_view key : lost_keys) {
    if (key.starts_with(kRelayPrefix)) key.remove_prefix(kRelayPrefix.size());
    if (key.starts_with("__file_update__")) {
      // 15 is the length of the marker, so __file_update__a.md yields a.md.
      add({ResendItem::Kind::CrdtFile, std::string(key.substr(15))});
    } else if (key.starts_with("__opaque_update__")) {
      add({ResendItem::Kind::OpaqueFile, std::string(key.substr(17))});
    } else if (key.starts_with("__")) {
      continue;
    } else {
      add({ResendItem::Kind::CrdtFile, std::string(key)});
    }
  }
  return out;
}

DeltaEvent classify_after_lag(DeltaSubscription& s, SyncDelta delta, std::uint64_t structural_before,
                              std::uint64_t next_before, std::uint64_t skipped) {
  const std::uint64_t structural_seq = delta.structural_seq;
  const std::uint64_t seq = delta.seq;
  s.pending = std::move(delta);
  // structural_seq counts the structural changes before this delta, so 6 against 4 already seen
  // means that 2 were lost.
  if (structural_seq > structural_before) {
    return DeltaEvent{DeltaEvent::StructuralLost{skipped, structural_seq - structural_before}};
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> lost;
  {
    std::lock_guard lock(s.log->mutex);
    const RecentDeltaLog& log = s.log->log;
    // entries[0] has sequence number dropped, so a smaller next_before means that part of the gap
    // has left the log.
    if (next_before < log.dropped) return DeltaEvent{DeltaEvent::Unnameable{skipped}};
    const std::uint64_t from = next_before - log.dropped;
    // With dropped 100, next_before 120 and seq 125, entries 20 to 24 are the lost ones. The
    // comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t to = std::min<std::uint64_t>(log.entries.size(), seq > log.dropped ? seq - log.dropped : 0);
    for (std::uint64_t i = from; i < to; ++i) lost.push_back(log.entries[static_cast<std::size_t>(i)]);
  }
  std::vector<std::string> keys;
  std::uint64_t structural = 0;
  for (auto& [key, origin] : lost) {
    if (origin && s.peer_id && *origin == *s.peer_id) continue;  // the peer sent those itself
    // Relayed structural changes are found by key, since the counter check above did not catch
    // them.
    if (is_relayed_structural(key)) ++structural;
    keys.push_back(std::move(key));
  }
  if (structural > 0) return DeltaEvent{DeltaEvent::StructuralLost{skipped, structural}};
  return DeltaEvent{DeltaEvent::Repair{skipped, build_resend_list(keys)}};
}

asio::awaitable<DeltaEvent> next_delta_event(DeltaSubscription& s) {
  if (s.pending) {
    SyncDelta d = std::move(*s.pending);
    // A moved-from optional still holds a value, so without the reset the next call would deliver
    // again.
    s.pending.reset();
    co_return DeltaEvent{DeltaEvent::Deliver{std::move(d)}};
  }
  for (;;) {
    auto received = co_await s.receiver.recv();
    if (!received) {
      if (received.error().is_lagged()) {
        // Several lags in a row add up until a delta arrives.
        s.skipped += received.error().skipped;
        continue;
      }
      co_return DeltaEvent{DeltaEvent::Closed{}};
    }
    SyncDelta d = std::move(*received);
    // The old counters are kept for the classification before this delta overwrites them.
    const std::uint64_t structural_before = s.structural_seen;
    const std::uint64_t next_before = s.next_seq;
    s.structural_seen = d.structural_seq + (is_structural_marker(d.key) ? 1 : 0);
    s.next_seq = d.seq + 1;
    const std::uint64_t k = s.skipped;
    s.skipped = 0;
    if (k == 0) co_return DeltaEvent{DeltaEvent::Deliver{std::move(d)}};
    co_return classify_after_lag(s, std::move(d), structural_before, next_before, k);
  }
}

}  // namespace vorn::sync
