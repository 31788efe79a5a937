/*
 * Puts changes into one numbered order and hands them to a broadcast channel. A local change is
 * wrapped as a delta without origin, then recorded and sent under one mutex, so channel order
 * matches numbering order for what is sent here. The key's prefix decides whether the structural
 * counter moves and how severely a failed local send is logged. Independently of that path, the
 * marker lookup maps an encoded message's tag byte to a key prefix.
 */
#include "sync/session/delta_log.hpp"

#include <array>

#include "util/log.hpp"

namespace vorn::sync {

namespace {

constexpr std::array<std::string_view, 6> kStructuralMarkers = {
    "__file_created__",   "__file_deleted__",   "__file_renamed__",
    "__folder_created__", "__folder_deleted__", "__folder_renamed__",
};

constexpr std::uint8_t kEnvelopeTag = 0xFF;

// Does no bounds check: the caller must have made sure that at + 4 bytes exist.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

std::string marker_of_tag(std::uint8_t tag) {
  switch (tag) {
    case 13: return "__file_update__";
    case 14: return "__file_created__";
    case 15: return "__file_deleted__";
    case 16: return "";
    case 18: return "__awareness__";
    case 19: return "__file_renamed__";
    case 20: return "__folder_renamed__";
    case 21: return "__folder_deleted__";
    case 22: return "__folder_created__";
    case 25: return "__opaque_update__";
    default: return "__unknown__";
  }
}

}  // namespace

ChangeBroadcast make_change_broadcast() {
  auto [tx, first_rx] = runtime::broadcast::channel<SyncDelta>(kDeltaChannelCapacity);
  { auto drop = std::move(first_rx); }
  return ChangeBroadcast{std::move(tx), std::make_shared<SharedDeltaLog>()};
}

bool is_structural_marker(std::string_view key) {
  for (auto marker : kStructuralMarkers) {
    if (key.starts_with(marker)) return true;
  }
  return false;
}

std::string message_marker(std::span<const std::uint8_t> message) {
  if (message.empty()) return "__unknown__";
  if (message[0] != kEnvelopeTag) return marker_of_tag(message[0]);
  // Envelope: u8 255, u32 length, then the trace id (u32 length + bytes) and the inner message
  // (u32 length + bytes). Only the inner tag matters here.
  if (message.size() < 1 + 4 + 4) return "__unknown__";
  // The 64-bit type keeps 9 + id_len from wrapping for a huge claimed length. With id_len 16 the
  // inner length sits at offset 25 and the inner tag at 29, so at least 30 bytes are needed.
  const std::uint64_t id_len = read_u32(message, 5);
  const std::uint64_t inner_len_at = 9 + id_len;
  if (message.size() < inner_len_at + 4) return "__unknown__";
  const std::uint64_t inner_at = inner_len_at + 4;
  if (read_u32(message, inner_len_at) == 0 || message.size() <= inner_at) return "__unknown__";
  const std::uint8_t tag = message[inner_at];
  if (tag == kEnvelopeTag) return "__unknown__";
  return marker_of_tag(tag);
}

std::expected<std::size_t, SyncDelta> record_and_send_delta(const DeltaSender& delta_tx, SharedDeltaLog& delta_log,
                                                            SyncDelta delta) {
  // Held until after the send: a subscriber taking this lock sees a change both counted and sent,
  // or neither.
  std::lock_guard lock(delta_log.mutex);
  RecentDeltaLog& log = delta_log.log;
  // Read before the increment, so a structural change carries the number of structural changes
  // before it, not including itself.
  delta.structural_seq = log.structural;
  if (is_structural_marker(delta.key)) ++log.structural;
  log.entries.emplace_back(delta.key, delta.origin);
  delta.seq = log.total;
  ++log.total;
  // With the default limit, the delta with seq 4096 makes 4097 entries; one is popped and dropped
  // becomes 1, so total 4097 is still 1 + 4096.
  while (log.entries.size() > log.limit) {
    log.entries.pop_front();
    ++log.dropped;
  }
  auto sent = delta_tx.send(std::move(delta));
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return *sent;
}

void broadcast_local_delta(const DeltaSender& delta_tx, SharedDeltaLog& delta_log, std::string key,
                           std::vector<std::uint8_t> message, std::optional<std::string> trace_id) {
  const std::size_t receivers = delta_tx.receiver_count();
  const bool awareness = key.starts_with("__awareness__");
  SyncDelta delta{std::move(key),
                  std::make_shared<const std::vector<std::uint8_t>>(std::move(message)),
                  std::move(trace_id),
                  std::nullopt,
                  0,
                  0};
  auto sent = record_and_send_delta(delta_tx, delta_log, std::move(delta));
  if (sent) return;
  // The local delta was moved away, so the key is read from the one handed back in the error.
  const std::string& failed_key = sent.error().key;
  if (awareness || receivers == 0) {
    log::debug("SYNC", "delta_no_peers", "no peers attached, delta not broadcast", {{"key", failed_key}});
  } else {
    log::error("SYNC", "delta_broadcast_failed",
               "a local change did not reach " + std::to_string(receivers) +
                   " attached peer(s): " + runtime::broadcast::SendError<SyncDelta>{}.message(),
               {{"key", failed_key}, {"receivers", std::to_string(receivers)}});
  }
}

}  // namespace vorn::sync
