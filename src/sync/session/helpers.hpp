#pragma once

// Session support of the sync manager: the file-manifest walk and its counts, the session's
// subscription to the change broadcast, and the bookkeeping after a session ends. The trusted-peer
// store and a space's membership rules have headers of their own, included here for the sessions.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "events/sink.hpp"
#include "sync/session/membership.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "sync/session/stream_subscription.hpp"
#include "sync/session/trusted_peers.hpp"

namespace vorn::sync {

struct FileManifestEntry;

// ---- events ------------------------------------------------------------------------------

using events::emit_sync_event;

// ---- walk and subscription ---------------------------------------------------------------

// (file count, total size): entries ending with "/" are folders and count for nothing.
std::pair<std::uint32_t, std::uint64_t> count_manifest_files(const std::vector<FileManifestEntry>& entries);

// The session's subscription (made before the handshake, read by the live stream's writer).
using SessionSubscription = DeltaSubscription;
// Subscribes and reads the log's counters in one locked moment.
SessionSubscription subscribe_session_deltas(const DeltaSender& delta_tx, const std::shared_ptr<SharedDeltaLog>& log,
                                             const std::string& peer_id);

// ---- after a session ---------------------------------------------------------------------

// The session of `generation` ended: removes the peer's connection entry when it was the peer's
// last running session (true); when another session of the peer still runs, the entry stays (an
// earlier session takes the newest one's place) and the answer is false.
asio::awaitable<bool> release_connected_peer(PeerTables& peers, std::string peer_id, std::uint64_t generation);

// Queues a redial of a trusted peer (the given key, else the discovered one) one redial delay
// from now with no attempts counted; nothing for an untrusted peer or an unknown key.
asio::awaitable<void> mark_peer_disconnected(SpaceSyncManager& manager, std::string peer_id,
                                             std::optional<peernet::EndpointKey> key);

}  // namespace vorn::sync

namespace vorn::sync {

// The file manifest of a space folder, built on the blocking pool; the walk's own error text, or
// "the file-manifest walk could not be scheduled: {error}".
asio::awaitable<std::expected<std::vector<FileManifestEntry>, std::string>> schedule_file_manifest_walk(
    std::string space_path);

}  // namespace vorn::sync
