/*
 * Edits a space's manifest as one load, callback and save, under a lock taken here or already held
 * by the caller. The repair of a file that a peer's write brought back builds on this. It gets the
 * file's id from the actor, runs the blocking manifest step on the pool, and asks the actor to
 * save its document last, once the manifest names that id again.
 */
#include "sync/session/manifest_edit.hpp"

#include <sys/stat.h>

#include "paths.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "util/log.hpp"
#include "workspace/hasher.hpp"

namespace vorn::sync {

std::expected<void, std::string> edit_manifest(const std::filesystem::path& root, std::string_view space_id,
                                               const std::function<void(workspace::SpaceManifest&)>& change) {
  if (auto ok = paths::ensure_states_dir(root); !ok) return std::unexpected(ok.error().message);
  // Held by this local until the function returns, so the load, the change and the save happen
  // under one hold and no other holder's update can fall between them.
  auto lock = workspace::ManifestLock::acquire(root);
  if (!lock) return std::unexpected(lock.error().message);
  return edit_locked_manifest(root, space_id, change);
}

std::expected<void, std::string> edit_locked_manifest(const std::filesystem::path& root, std::string_view space_id,
                                                      const std::function<void(workspace::SpaceManifest&)>& change) {
  auto manifest = workspace::SpaceManifest::load_or_new(root, space_id);
  // Returning before `change` and the save keeps an unreadable manifest from being overwritten by
  // a new, empty one.
  if (!manifest) return std::unexpected(workspace::manifest_read_error(manifest.error()).message);
  change(*manifest);
  if (auto saved = manifest->save(root); !saved) return std::unexpected(saved.error().message);
  return {};
}

asio::awaitable<void> keep_entry_of_rewritten_file(std::filesystem::path root, std::string space_id,
                                                   SharedManagerState& actors, std::string relative_path) {
  const std::string abs = (root / relative_path).string();
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return;
  std::optional<CrdtActorSender> actor;
  {
    // The guard ends with this block; only the sender leaves it, so the actor table is not locked
    // while the actor is asked for its id below.
    auto guard = co_await actors.lock();
    if (auto it = guard->actors.find(relative_path); it != guard->actors.end()) actor = it->second.sender();
  }
  if (!actor) co_return;
  auto id = co_await get_crdt_id(*actor, std::nullopt);
  if (!id) co_return;
  auto job = [root, space_id, path = relative_path, abs, id = *id, size = static_cast<std::uint64_t>(st.st_size),
              mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec)]() -> std::expected<bool, std::string> {
    bool restored = false;
    auto edited = edit_manifest(root, space_id, [&](workspace::SpaceManifest& manifest) {
      const bool recorded = manifest.deleted.erase(path) > 0;
      auto found = manifest.files.find(path);
      // An entry with the right id is still rewritten when a deletion record was erased just
      // above; only a path with no record and a matching id is left alone.
      if (!recorded && found != manifest.files.end() && found->second.crdt_id == id) return;
      restored = true;
      auto& entry = manifest.files[path];
      entry.crdt_id = id;
      entry.size = size;
      entry.updated_at = mtime;
      if (auto fast = workspace::fast_hash_of_file(abs, size)) entry.fast_hash = *fast;
      // A hash kept from before the peer's write would describe other text, so none is claimed.
      entry.content_hash.clear();
    });
    if (!edited) return std::unexpected(edited.error());
    return restored;
  };
  std::expected<bool, std::string> not_run = std::unexpected(std::string("the manifest step did not run"));
  auto restored = co_await on_blocking_pool(std::move(job), std::move(not_run));
  if (!restored) {
    log::warn("SYNC", "entry_not_restored",
              "a peer's write brought back " + relative_path +
                  " but its manifest entry could not be restored: " + restored.error());
    co_return;
  }
  if (!*restored) co_return;
  // Its state file went with the recorded deletion: saved again under the restored id.
  auto [tx, rx] = runtime::oneshot::channel<std::expected<void, std::string>>();
  if (send_to_crdt_actor(*actor, CrdtActorRequest::PersistTo{abs, std::move(tx)})) (void)co_await rx.recv();
  log::info("SYNC", "entry_restored", "kept " + relative_path + ": a peer's write brought it back after a deletion");
}

}  // namespace vorn::sync
