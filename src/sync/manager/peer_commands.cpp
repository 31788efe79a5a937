/*
 * Carries out two separate commands on a peer. Revoking edits the saved trust, device-wide and in
 * this space, and does not end a running session; disconnecting ends sessions and pending redials
 * and does not touch trust. Shared tables are each locked in a block of their own, and file work
 * goes to the blocking pool.
 */
#include "sync/manager/peer_commands.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "sync/manager/helpers.hpp"
#include "sync/manager/helpers/trusted_peers.hpp"
#include "sync/manager/stream/blocking.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

void remove_space_member(const fs::path& space, const std::string& peer_id) {
  auto lock = workspace::WorkspaceConfigLock::acquire(space);
  // The load runs only under the lock; a failed lock is given the load's error type so that one
  // branch reports both.
  auto config = lock ? workspace::WorkspaceConfig::load(space)
                     : std::expected<workspace::WorkspaceConfig, std::string>(std::unexpected(lock.error()));
  if (!config) {
    log::warn("SYNC", "space_member_remove_failed",
              "could not read the space config to remove a member: " + config.error(), {{"space", space.string()}});
    return;
  }
  if (!config->sync) return;
  auto& section = *config->sync;
  // Both lists are cleared, because a consent left pending would still make may_announce_space
  // answer Allowed.
  const std::size_t removed = std::erase(section.trusted_peers, peer_id) + std::erase(section.pending_consent, peer_id);
  if (removed == 0) return;
  if (auto saved = workspace::WorkspaceConfig::save(space, *config); !saved) {
    log::error("SYNC", "space_member_remove_persist_failed",
               "could not remove this peer from the space; the revocation will not survive a restart: " + saved.error(),
               {{"space", space.string()}, {"peer", peer_id}});
  }
}

}  // namespace

asio::awaitable<void> revoke_trusted_peer(std::shared_ptr<SpaceSyncManager> manager, std::string peer_id) {
  {
    auto trusted = co_await manager->peers->trusted.lock();
    trusted->erase(peer_id);
    auto snapshot = std::make_shared<const std::set<std::string>>(*trusted);
    auto save = [dir = manager->data_dir, snapshot] { save_trusted_peers(dir, *snapshot); };
    // Awaited inside the block, since save_trusted_peers expects the trusted lock to be held while
    // it writes.
    co_await on_blocking_pool(std::move(save));
  }
  if (!manager->space_path.empty()) {
    auto edit = [space = fs::path(manager->space_path), peer_id] { remove_space_member(space, peer_id); };
    co_await on_blocking_pool(std::move(edit));
  }
}

asio::awaitable<bool> disconnect_peer(std::shared_ptr<SpaceSyncManager> manager, std::string peer_id) {
  PeerTables& peers = *manager->peers;
  {
    // The mark is set and the redial dropped before the sessions are aborted, so both are in place
    // when their end is noticed.
    auto disconnected = co_await peers.explicitly_disconnected.lock();
    disconnected->insert(peer_id);
  }
  {
    auto queue = co_await peers.reconnect_queue.lock();
    queue->erase(peer_id);
  }
  std::optional<ConnectionEntry> removed;
  {
    auto connections = co_await peers.connections.lock();
    if (auto it = connections->find(peer_id); it != connections->end()) {
      // Moved out before the erase, which invalidates the iterator.
      removed = std::move(it->second);
      connections->erase(it);
      // Ending the session tasks closes their connections.
      if (removed->task) removed->task->abort();
      for (auto& earlier : removed->earlier) {
        if (earlier.task) earlier.task->abort();
      }
      log::info("SYNC", "peer_disconnected", "Disconnected peer " + peer_id);
      util::Json payload = util::Json::object();
      payload["peer_id"] = peer_id;
      emit_sync_event(manager->event_sink, "sync-peer-disconnected", payload);
    }
  }
  // False means there was no connection entry; the mark and the dropped redial still stand.
  co_return removed.has_value();
}

}  // namespace vorn::sync
