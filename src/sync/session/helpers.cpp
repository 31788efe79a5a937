/*
 * Walks a space's files for a starting session and keeps the peer tables right when a session
 * ends. The walk's entries are the kind that count_manifest_files adds up. At the end,
 * release_connected_peer tells by generation number whether the peer still has a session, and
 * mark_peer_disconnected puts a redial in the queue. Both work under the locks of the shared
 * PeerTables.
 */
#include "sync/session/helpers.hpp"

#include <filesystem>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/blobs/file_manifest.hpp"

namespace vorn::sync {

// ---- walk and subscription ---

std::pair<std::uint32_t, std::uint64_t> count_manifest_files(const std::vector<FileManifestEntry>& entries) {
  std::uint32_t files = 0;
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    // Folders are skipped whatever size they carry: "a/", "a/x.md" of 10 bytes and "b.md" of 5
    // give {2, 15}.
    if (entry.relative_path.ends_with('/')) continue;
    ++files;
    total += entry.size;
  }
  return {files, total};
}

// ---- subscription ------------------------------------------------------------------------

SessionSubscription subscribe_session_deltas(const DeltaSender& delta_tx, const std::shared_ptr<SharedDeltaLog>& log,
                                             const std::string& peer_id) {
  return subscribe_deltas(delta_tx, log, peer_id);
}

// ---- after a session ---------------------------------------------------------------------

asio::awaitable<bool> release_connected_peer(PeerTables& peers, std::string peer_id, std::uint64_t generation) {
  auto connections = co_await peers.connections.lock();
  auto it = connections->find(peer_id);
  if (it == connections->end()) co_return false;
  ConnectionEntry& entry = it->second;
  if (entry.generation != generation) {
    // An earlier session of the peer ended; a newer one still runs.
    std::erase_if(entry.earlier, [&](const EarlierSession& s) { return s.generation == generation; });
    co_return false;
  }
  // With 7 current and {3, 5} earlier, the end of 7 makes 5 current and leaves {3}.
  if (!entry.earlier.empty()) {
    // The newest session ended while an earlier one still runs: that one is the peer's now.
    EarlierSession next = std::move(entry.earlier.back());
    entry.earlier.pop_back();
    entry.generation = next.generation;
    entry.task = std::move(next.task);
    entry.connection = std::move(next.connection);
    co_return false;
  }
  connections->erase(it);
  co_return true;
}

asio::awaitable<void> mark_peer_disconnected(SpaceSyncManager& manager, std::string peer_id,
                                             std::optional<peernet::EndpointKey> key) {
  {
    // Each lock is let go before the next is taken, so the three tables are never held together
    // here.
    auto trusted = co_await manager.peers->trusted.lock();
    if (!trusted->contains(peer_id)) co_return;
  }
  if (!key) {
    auto discovered = co_await manager.peers->discovered.lock();
    if (auto it = discovered->find(peer_id); it != discovered->end()) key = it->second;
  }
  if (!key) co_return;
  // The assignment replaces an entry already queued for the peer, so its attempt count starts
  // again at 0.
  auto queue = co_await manager.peers->reconnect_queue.lock();
  (*queue)[peer_id] = ReconnectEntry{runtime::now() + manager.settings.redial_delay, *key, 0};
}

}  // namespace vorn::sync

namespace vorn::sync {

asio::awaitable<std::expected<std::vector<FileManifestEntry>, std::string>> schedule_file_manifest_walk(
    std::string space_path) {
  // The job owns its copy of the path, as it runs on another thread.
  auto walk = [path = std::filesystem::path(space_path)] { return build_file_manifest(path); };
  auto job = runtime::spawn_blocking(std::move(walk));
  auto result = co_await job.join();
  // The outer result says whether the job ran; the inner one is the walk's own and is passed on
  // unchanged.
  if (!result) co_return std::unexpected("the file-manifest walk could not be scheduled: " + result.error().message);
  co_return std::move(*result);
}

}  // namespace vorn::sync
