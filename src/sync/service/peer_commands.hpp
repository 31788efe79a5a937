#pragma once

// Withdrawing trust from a peer and sending a peer away: the bodies the desktop's peer commands
// and the console's control channel share.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/session/space_sync_manager.hpp"

namespace vorn::sync {

// Removes the peer (exact id) from the trusted set and rewrites "trusted-peers.json" while the
// set stays locked, whether or not the peer was in it; then, for a session with a space of its
// own, removes it from the space's trusted and pending-consent lists and saves "workspace.json"
// (under its lock) when either list shrank. File failures are logged, never returned. Then the
// peer leaves the reconnect queue and its live session ends as `disconnect_peer` ends it: true
// when there was one. The peer is not marked as sent away: it may dial again, and pairs anew.
asio::awaitable<bool> revoke_trusted_peer(std::shared_ptr<SpaceSyncManager> manager, std::string peer_id);

// Marks the peer (exact id) as sent away, drops it from the reconnect queue and ends its live
// session: true when a connection entry was removed (its task aborted, "sync-peer-disconnected"
// emitted).
asio::awaitable<bool> disconnect_peer(std::shared_ptr<SpaceSyncManager> manager, std::string peer_id);

}  // namespace vorn::sync
