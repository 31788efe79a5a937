#pragma once

// What the running sync says about itself: that it runs, for which space, under which endpoint
// id and with how many entries in the connection map. It never claims that devices agree: a
// session in the map may still be in its handshake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "events/sink.hpp"
#include "runtime/sync.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "util/json.hpp"

namespace vorn::sync {

struct SyncStatus {
  bool active = false;
  std::uint64_t peer_count = 0;
  std::optional<std::string> space_id;
  std::optional<std::string> space_name;
  std::optional<std::string> endpoint_id;
  bool operator==(const SyncStatus&) const = default;

  // The record with no sync running.
  static SyncStatus inactive() { return {}; }
  // Keys active, peer_count, space_id, space_name, endpoint_id, in that order.
  util::Json to_json() const;
  // The compact text of `to_json`.
  std::string to_text() const;
};

// The desktop's managed sync state: the running manager, if any, behind an asynchronous lock.
// Commands lock it only to take a shared reference to the manager.
struct SyncStateSlot {
  runtime::Mutex<std::shared_ptr<SpaceSyncManager>> manager;
};
using SyncState = std::shared_ptr<SyncStateSlot>;
inline SyncState make_sync_state() { return std::make_shared<SyncStateSlot>(); }

// The running manager, or nullptr; the state's lock is released before this answers.
asio::awaitable<std::shared_ptr<SpaceSyncManager>> current_manager(const SyncState& state);

// Counts the connection map's entries under its lock.
asio::awaitable<SyncStatus> sync_status(const SpaceSyncManager& manager);

// "sync-status-changed" with the status as payload; a sink that cannot take it loses it.
void emit_sync_status_changed(const events::EventSink& sink, const SyncStatus& status);

// The peer ids in the connection map; [] with no sync running. Holds the state's lock while it
// waits for the map's, so a manager being stopped is never seen half-way.
asio::awaitable<std::vector<std::string>> get_connected_peers(const SyncState& state);

}  // namespace vorn::sync
