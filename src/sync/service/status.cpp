/*
 * Turns the shared manager slot into answers for callers: a reference to the manager is copied out
 * under the slot's lock, then its connection map is read under that map's own lock. The resulting
 * status becomes JSON for the event sink.
 */
#include "sync/service/status.hpp"

namespace vorn::sync {

util::Json SyncStatus::to_json() const {
  util::Json j = util::Json::object();
  // An unset field stays in the record as null, so an inactive status gives false, 0 and three
  // nulls.
  auto text = [](const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
  j["active"] = active;
  j["peer_count"] = peer_count;
  j["space_id"] = text(space_id);
  j["space_name"] = text(space_name);
  j["endpoint_id"] = text(endpoint_id);
  return j;
}

std::string SyncStatus::to_text() const { return to_json().dump(); }

asio::awaitable<std::shared_ptr<SpaceSyncManager>> current_manager(const SyncState& state) {
  if (!state) co_return nullptr;
  auto guard = co_await state->manager.lock();
  std::shared_ptr<SpaceSyncManager> manager = *guard;
  co_return manager;
}

// Takes a plain reference across a suspension, so the caller must keep the manager alive until
// this finishes.
asio::awaitable<SyncStatus> sync_status(const SpaceSyncManager& manager) {
  SyncStatus status;
  status.active = true;
  if (manager.peers) {
    auto connections = co_await manager.peers->connections.lock();
    status.peer_count = connections->size();
  }
  status.space_id = manager.space_id;
  status.space_name = manager.space_name;
  // Without an endpoint the id is set but empty, which serializes as "" and not null.
  status.endpoint_id = manager.endpoint ? manager.endpoint->id() : std::string();
  co_return status;
}

void emit_sync_status_changed(const events::EventSink& sink, const SyncStatus& status) {
  events::emit_sync_event(sink, "sync-status-changed", status.to_json());
}

asio::awaitable<std::vector<std::string>> get_connected_peers(const SyncState& state) {
  std::vector<std::string> ids;
  if (!state) co_return ids;
  std::shared_ptr<SpaceSyncManager> manager;
  {
    auto guard = co_await state->manager.lock();
    // This shared copy keeps the manager alive during the wait for the map's lock.
    manager = *guard;
  }
  if (!manager || !manager->peers) co_return ids;
  auto connections = co_await manager->peers->connections.lock();
  for (const auto& [id, entry] : *connections) ids.push_back(id);
  co_return ids;
}

}  // namespace vorn::sync
