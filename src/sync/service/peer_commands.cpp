/*
 * Ends a peer's part in the sync, either by withdrawing its trust or by only sending it away. Both
 * commands first change the tables that could bring the session back, then share one teardown that
 * takes the connection entry out and closes what it holds. The tables belong to the manager and
 * sit behind separate asynchronous locks, which are taken one after another in short scopes. File
 * edits run on the blocking pool, so the coroutine waits for the disk without blocking its own
 * thread.
 */
#include "sync/service/peer_commands.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "sync/session/blocking.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/trusted_peers.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

// Loads, edits and saves under one file lock, so another holder of that lock cannot change the
// config between the read and the write.
void remove_space_member(const fs::path& space, const std::string& peer_id) {
  auto lock = workspace::WorkspaceConfigLock::acquire(space);
  // A failed lock is turned into a failed load, so the branch below handles both.
  auto config = lock ? workspace::WorkspaceConfig::load(space)
                     : std::expected<workspace::WorkspaceConfig, std::string>(std::unexpected(lock.error()));
  if (!config) {
    log::warn("SYNC", "space_member_remove_failed",
              "could not read the space config to remove a member: " + config.error(), {{"space", space.string()}});
    return;
  }
  if (!config->sync) return;
  auto& section = *config->sync;
  // Both erasures run and their counts add up: a peer in both lists gives 2, a peer in neither
  // gives 0 and the file is left unwritten.
  const std::size_t removed = std::erase(section.trusted_peers, peer_id) + std::erase(section.pending_consent, peer_id);
  if (removed == 0) return;
  if (auto saved = workspace::WorkspaceConfig::save(space, *config); !saved) {
    log::error("SYNC", "space_member_remove_persist_failed",
               "could not remove this peer from the space; the revocation will not survive a restart: " + saved.error(),
               {{"space", space.string()}, {"peer", peer_id}});
  }
}

// Takes the peer's entry out of the connection table, aborts its session task and closes its
// connection (other tasks may still hold it), so that the peer sees the session end; true when
// there was one.
asio::awaitable<bool> end_session(SpaceSyncManager& manager, const std::string& peer_id, std::string_view reason) {
  // Declared outside the locked scope, so the entry is destroyed only after the table is unlocked.
  std::optional<ConnectionEntry> removed;
  {
    auto connections = co_await manager.peers->connections.lock();
    if (auto it = connections->find(peer_id); it != connections->end()) {
      removed = std::move(it->second);
      connections->erase(it);
      if (removed->task) removed->task->abort();
      if (auto connection = removed->connection.lock()) connection->close(0, reason);
      // An entry can carry earlier sessions of the same peer; without this loop their tasks would
      // run on after the entry is gone.
      for (auto& earlier : removed->earlier) {
        if (earlier.task) earlier.task->abort();
        if (auto connection = earlier.connection.lock()) connection->close(0, reason);
      }
      log::info("SYNC", "peer_disconnected", "Disconnected peer " + peer_id);
      util::Json payload = util::Json::object();
      payload["peer_id"] = peer_id;
      emit_sync_event(manager.event_sink, "sync-peer-disconnected", payload);
    }
  }
  co_return removed.has_value();
}

}  // namespace

asio::awaitable<bool> revoke_trusted_peer(std::shared_ptr<SpaceSyncManager> manager, std::string peer_id) {
  {
    auto trusted = co_await manager->peers->trusted.lock();
    trusted->erase(peer_id);
    // The set stays locked until this copy is written, so two overlapping revocations save in the
    // order they changed it and an older copy cannot overwrite a newer one.
    auto snapshot = std::make_shared<const std::set<std::string>>(*trusted);
    auto save = [dir = manager->data_dir, snapshot] { save_trusted_peers(dir, *snapshot); };
    co_await on_blocking_pool(std::move(save));
  }
  if (!manager->space_path.empty()) {
    auto edit = [space = fs::path(manager->space_path), peer_id] { remove_space_member(space, peer_id); };
    co_await on_blocking_pool(std::move(edit));
  }
  // Trust is what lets the session exchange files: a session that outlived it would keep syncing
  // with a device that was turned away. The trust is gone first, so nothing redials it.
  {
    auto queue = co_await manager->peers->reconnect_queue.lock();
    queue->erase(peer_id);
  }
  co_return co_await end_session(*manager, peer_id, "trust withdrawn");
}

asio::awaitable<bool> disconnect_peer(std::shared_ptr<SpaceSyncManager> manager, std::string peer_id) {
  PeerTables& peers = *manager->peers;
  {
    // Trust is left in place here; this mark is what makes `probe_payload_for` withhold the names
    // from a peer that is still trusted.
    auto disconnected = co_await peers.explicitly_disconnected.lock();
    disconnected->insert(peer_id);
  }
  {
    auto queue = co_await peers.reconnect_queue.lock();
    queue->erase(peer_id);
  }
  co_return co_await end_session(*manager, peer_id, "disconnected");
}

}  // namespace vorn::sync
