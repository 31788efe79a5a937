/*
 * Carries out a deletion announced by a peer, provided our copy is the one that was deleted. The
 * file goes to the trash under an anti-loop credit, after which emptied folders, the actor and the
 * chunk manifest are cleared away. A file that was really moved also gets a deletion record in the
 * space manifest, and its CRDT state file is removed last.
 */
#include "sync/manager/file_sync/peer_delete.hpp"

#include <algorithm>
#include <system_error>

#include "crdt/content_hash.hpp"
#include "crdt/state_file.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "sync/manager/helpers/manifest_exchange.hpp"
#include "sync/tier2/storage.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

std::string describe_trash_outcome(const trash::TrashMoveError& outcome) { return outcome.display(); }

// Gives nullopt alike for a manifest that is missing or unreadable, a path it does not list, and
// an empty id.
std::optional<std::string> manifest_file_id(const fs::path& space_root, const std::string& relative_path) {
  auto loaded = workspace::SpaceManifest::load(space_root);
  if (!loaded || !*loaded) return std::nullopt;
  auto it = (*loaded)->files.find(relative_path);
  if (it == (*loaded)->files.end() || it->second.crdt_id.empty()) return std::nullopt;
  return it->second.crdt_id;
}

// Failures are logged and not returned, so the caller goes on as if the deletion had been
// recorded.
void record_deletion(const fs::path& space_root, std::string_view space_id, const std::string& relative_path,
                     std::span<const std::uint8_t> content_hash) {
  auto fail = [&](const std::string& error) {
    log::error("SYNC", "deletion_not_recorded",
               "deleted " + relative_path +
                   " but could not record the deletion; a peer that misses the announcement will send this file back: " +
                   error,
               {{"path", relative_path}, {"space", space_root.string()}});
  };
  const std::uint64_t now = runtime::current_clock().unix_secs();
  if (auto ok = paths::ensure_states_dir(space_root); !ok) return fail(ok.error().message);
  // Held until the function returns, so that loading, changing and saving are one step for
  // everyone who takes this lock; otherwise one writer's save could undo another's.
  auto lock = workspace::ManifestLock::acquire(space_root);
  if (!lock) return fail(lock.error().message);
  auto manifest = workspace::SpaceManifest::load_or_new(space_root, space_id);
  if (!manifest) return fail(workspace::manifest_read_error(manifest.error()).message);
  std::optional<std::span<const std::uint8_t>> hash;
  // An empty hash is passed on as no hash at all, not as a hash of length zero.
  if (!content_hash.empty()) hash = content_hash;
  manifest->record_deletion(relative_path, hash, now);
  if (auto saved = manifest->save(space_root); !saved) fail(saved.error().message);
}

void remove_chunk_manifest(const fs::path& space_root, std::string_view relative_path) {
  auto path = tier2::chunk_manifest_path(space_root, relative_path);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// Climbs from the file's folder towards the root and stops at the first folder that is not empty.
// After a/b/c.txt is gone, an empty b is removed, while a stays if it holds anything else. The
// root itself is never removed.
void prune_empty_dirs(const fs::path& space_root, const fs::path& absolute_path) {
  std::error_code ec;
  const fs::path root = fs::canonical(space_root, ec);
  if (ec) return;
  fs::path folder = absolute_path.parent_path();
  if (folder.empty()) return;
  for (;;) {
    fs::path canonical = fs::canonical(folder, ec);
    if (ec || canonical == root) return;
    auto rel = canonical.lexically_relative(root);
    // Both paths have their links resolved, so a folder reached through a link out of the space
    // starts with ".." here and ends the climb.
    if (rel.empty() || *rel.begin() == "..") return;
    fs::directory_iterator it(canonical, ec);
    if (ec || it != fs::directory_iterator()) return;
    // Removes a directory only while it is empty, so a file that arrives after the test above
    // makes this fail instead of being lost.
    if (!fs::remove(canonical, ec) || ec) return;
    log::debug("SYNC", "pruned_empty_dir", "removed a directory left empty by a peer's change", {{"path", canonical.string()}});
    folder = canonical.parent_path();
  }
}

// The request is taken by value so that it lives in the coroutine across the wait for the state
// lock; the two references must outlive the call.
asio::awaitable<PeerDeleteOutcome> apply_peer_delete(PeerDelete request, AntiLoop& anti_loop, SharedManagerState& state) {
  // 1. Our copy must be the one the peer deleted.
  if (!request.deleted_content_hash.empty()) {
    auto bytes = platform::read_file(request.absolute_path);
    // A copy that cannot be read is not refused here; the move to the trash then finds out whether
    // it is missing or fails.
    if (bytes) {
      const auto ours = crdt::compute_content_hash(*bytes);
      if (!std::equal(ours.begin(), ours.end(), request.deleted_content_hash.begin(), request.deleted_content_hash.end())) {
        log::warn("SYNC", "stale_delete_refused",
                  "refusing a delete: our copy of this file is not the one that was deleted, so applying it would "
                  "destroy an edit",
                  {{"path", request.relative_path}});
        // Our bytes go back to the caller along with the refusal.
        co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Refused, {}, std::move(*bytes)};
      }
    }
  }
  // 2-4. Into the trash, under a credit.
  const std::string& key = request.absolute_path;
  anti_loop_expect_write(anti_loop, key);
  // Read before record_deletion changes the manifest, because the id is needed afterwards to find
  // the state file.
  const std::optional<std::string> file_id = manifest_file_id(request.space_root, request.relative_path);
  trash::MoveDetails details;
  if (!request.deleted_content_hash.empty()) details.content_hash = util::to_hex(request.deleted_content_hash);
  details.file_id = file_id;
  details.by = request.deleter;
  auto moved = trash::move_to_trash(request.space_root, request.relative_path, trash::TrashCause::PeerDelete, details);
  bool was_moved = true;
  if (!moved) {
    if (moved.error().kind != trash::TrashMoveError::Kind::NotThere) {
      std::string error = moved.error().kind == trash::TrashMoveError::Kind::Io ? moved.error().detail
                                                                                : describe_trash_outcome(moved.error());
      co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Failed, std::move(error), {}};
    }
    // Nothing moved, so no watcher event will come to use the credit.
    anti_loop_withdraw(anti_loop, key);
    was_moved = false;
  }
  // 6-8.
  if (was_moved) prune_empty_dirs(request.space_root, request.absolute_path);
  {
    // The lock covers only this erase and is released before the file work that follows. The actor
    // goes even when the file was already missing, so that it cannot serve a deleted path.
    auto guard = co_await state.lock();
    guard->actors.erase(request.relative_path);
  }
  remove_chunk_manifest(request.space_root, request.relative_path);
  // 9.
  if (!was_moved) co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::NothingToDelete, {}, {}};
  record_deletion(request.space_root, request.space_id, request.relative_path, request.deleted_content_hash);
  // The one-time credit gives way to a hold on the path only after the manifest step.
  anti_loop_withdraw(anti_loop, key);
  anti_loop.hold(key);  // a pass that began before the manifest changed may still report it
  if (file_id && !file_id->empty()) {
    // An id that is no plain file name gives no state file to remove.
    auto state_file = crdt::sidecar_path(request.space_root, *file_id);
    std::error_code ec;
    if (state_file && *state_file) fs::remove(**state_file, ec);
  }
  co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Deleted, {}, {}};
}

}  // namespace vorn::sync
