// A peer's folder operations, each under anti-loop credits for every path it touches.

#include <system_error>

#include "sync/blobs/storage.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/folders.hpp"
#include "sync/session/manifest_edit.hpp"
#include "sync/session/peer_content.hpp"
#include "sync/session/peer_delete.hpp"
#include "sync/session/stream_receive.hpp"
#include "trash.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

// Callers withdraw the credits they hold before calling this and return right after it, so a
// failed operation is logged and shown to the user but is neither relayed nor announced as done.
void disk_failure(const LiveSession& s, const std::string& op, const std::string& path, const std::string& error) {
  log::error("SYNC", "peer_change_not_applied", "could not apply a peer change to disk: " + error,
             {{"peer", s.peer_id}, {"path", path}, {"op", op}});
  emit_sync_file_error(s.manager->event_sink, {s.space_id, path, op, error});
}

// For an operation that left the disk as it was: no watcher event will come to use these credits.
void withdraw_all(AntiLoop& anti_loop, const std::vector<std::string>& keys) {
  for (const auto& k : keys) anti_loop_withdraw(anti_loop, k);
}

// A pass that began before the operation changed the disk and the manifest may still report
// it; a later pass retires the credits no event used, so they cannot swallow a real change.
void hold_all(AntiLoop& anti_loop, const std::vector<std::string>& keys) {
  for (const auto& k : keys) anti_loop.hold(k);
}

// "a/b//" becomes "a/b", and a path of slashes alone becomes empty. The prefix arithmetic in the
// renames counts on this: with "a/" as the old name, cutting its length off "a/x.md" would lose
// the separator.
std::string strip_trailing_slashes(std::string path) {
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// The manifest entries, ids included, and the chunk manifests of the files a folder rename moved
// follow them to their new paths.
std::expected<void, std::string> move_folder_entries(const fs::path& root, const std::string& space_id,
                                                     const std::string& from, const std::string& to) {
  return edit_manifest(root, space_id, [&](workspace::SpaceManifest& manifest) {
    // The paths are collected first because the second loop extracts and inserts entries in the
    // same map, which must not happen while it is being walked.
    std::vector<std::string> moving;
    for (const auto& [path, meta] : manifest.files)
      if (is_same_or_under(path, from)) moving.push_back(path);
    for (const auto& old_path : moving) {
      // With from "a" and to "b/c", "a/x.md" keeps "/x.md" and becomes "b/c/x.md". An entry equal
      // to from keeps nothing and becomes "b/c".
      const std::string new_path = to + old_path.substr(from.size());
      auto node = manifest.files.extract(old_path);
      // The whole entry moves, so the file keeps its identity under the new name. An entry already
      // listed at the new path is replaced.
      manifest.files.insert_or_assign(new_path, std::move(node.mapped()));
      auto old_chunks = tier2::chunk_manifest_path(root, old_path);
      auto new_chunks = tier2::chunk_manifest_path(root, new_path);
      std::error_code ec;
      // Files without a chunk manifest are skipped. Errors here go into ec and do not stop the
      // loop, so the remaining entries still move.
      if (old_chunks && new_chunks && fs::exists(*old_chunks, ec)) {
        fs::create_directories(new_chunks->parent_path(), ec);
        fs::rename(*old_chunks, *new_chunks, ec);
      }
    }
  });
}

}  // namespace

asio::awaitable<void> apply_peer_folder_created(LiveSession& s, SyncMessage::FolderCreated& m) {
  const std::string relative = stream_table_key(m.relative_path);
  auto admitted = admit_peer_path(s, relative);
  if (!admitted) co_return;
  std::error_code ec;
  // Read before the folder is made, since afterwards the answer would be yes either way. It
  // decides the relay below: a creation that changes nothing here is not passed on again.
  const bool existed = fs::is_directory(*admitted, ec);
  // The watcher's next pass finds the folders new to it and reports them: the credits cover that pass.
  if (auto made = make_folders_credited(s.anti_loop(), *admitted)) {
    disk_failure(s, "create folder", relative, made.message());
    co_return;
  }
  emit_sync_folder_created(s.manager->event_sink, s.space_id, relative, last_path_component(relative));
  if (!existed) relay_change(s, relative);
}

// The order is disk, actors, manifest, then event and relay. Only a failed move on disk stops it;
// once the files have moved, the later steps follow them.
asio::awaitable<void> apply_peer_folder_renamed(LiveSession& s, SyncMessage::FolderRenamed& m) {
  const std::string old_path = strip_trailing_slashes(stream_table_key(m.old_relative_path));
  const std::string new_path = strip_trailing_slashes(stream_table_key(m.new_relative_path));
  auto old_abs = admit_peer_path(s, old_path);
  if (!old_abs) co_return;
  auto new_abs = admit_peer_path(s, new_path);
  if (!new_abs) co_return;
  if (is_rename_applied(old_path, new_path, *old_abs, *new_abs)) {
    log::debug("SYNC", "folder_rename_already_applied", "",
               {{"peer", s.peer_id}, {"from", old_path}, {"to", new_path}});
    co_return;
  }
  // The table stays locked from the move on disk to the move of the actors, so no edit lands
  // under a name the file just lost.
  auto guard = co_await s.actors().lock();
  // Copied out of the table because moving the actors changes its keys. The same list serves the
  // wait before the move and the re-keying after it.
  std::vector<std::string> moving;
  for (const auto& [key, handle] : guard->actors)
    if (is_same_or_under(key, old_path)) moving.push_back(key);
  co_await let_actors_finish(*guard, moving);
  // Runs on the blocking pool while this coroutine waits, which keeps the captured session alive.
  // It returns its credits with either result, so that the caller can withdraw or hold exactly
  // those.
  auto rename_job = [&s, from = *old_abs, to = *new_abs]() -> std::pair<std::vector<std::string>, std::string> {
    std::error_code ec;
    (void)make_folders_credited(s.anti_loop(), to.parent_path());  // a failure shows in the rename
    const std::string from_key = from.string();
    const std::string to_key = to.string();
    std::vector<std::string> credits{from_key, to_key};
    // Walked before the rename, while the files can still be found under the old name. Each one
    // gets a credit for both its paths: with "/s/a" renamed to "/s/b", "/s/a/x.md" also credits
    // "/s/b/x.md".
    for (const auto& file : walk_folder_files(from)) {
      const std::string file_key = file.string();
      if (file_key.starts_with(from_key)) credits.push_back(to_key + file_key.substr(from_key.size()));
      credits.push_back(file_key);
    }
    // Issued before the rename, so that a watcher pass running during it already finds them.
    for (const auto& k : credits) anti_loop_expect_write(s.anti_loop(), k);
    fs::rename(from, to, ec);
    if (ec) return {std::move(credits), ec.message()};
    prune_empty_dirs(s.root, from);
    return {std::move(credits), std::string()};
  };
  // The fallback carries an error text, so a job that never ran takes the failure branch, with no
  // credits to withdraw.
  auto [credits, error] = co_await on_blocking_pool(
      std::move(rename_job), std::pair<std::vector<std::string>, std::string>({}, "the rename did not run"));
  if (!error.empty()) {
    withdraw_all(s.anti_loop(), credits);
    disk_failure(s, "rename folder", new_path, error);
    co_return;
  }
  std::vector<std::string> moved_to;
  for (const auto& key : moving) {
    moved_to.push_back(new_path + key.substr(old_path.size()));
    move_crdt_actor(*guard, key, s.root, moved_to.back());
  }
  auto manifest_job = [root = s.root, space_id = s.space_id, old_path, new_path] {
    return move_folder_entries(root, space_id, old_path, new_path);
  };
  auto moved = co_await on_blocking_pool(std::move(manifest_job), std::expected<void, std::string>(std::unexpected(
                                                                      std::string("the manifest update did not run"))));
  // Only a warning: the disk and the actors already use the new names, so stopping here would
  // leave the credits unheld and the other devices untold.
  if (!moved) {
    log::warn("SYNC", "manifest_folder_rename_failed",
              "applied a peer's folder rename but could not move the manifest entries of its files: " + moved.error(),
              {{"from", old_path}, {"to", new_path}});
  }
  hold_all(s.anti_loop(), credits);
  guard.unlock();
  // An edit written to a file under its old name may not have reached its actor before the move,
  // so each new path is checked against the disk.
  co_await take_in_edits_made_before_the_move(s, moved_to);
  emit_sync_folder_renamed(s.manager->event_sink, s.space_id, old_path, new_path);
  relay_change(s, new_path);
}

asio::awaitable<void> apply_peer_folder_deleted(LiveSession& s, SyncMessage::FolderDeleted& m) {
  const std::string relative = strip_trailing_slashes(stream_table_key(m.relative_path));
  auto admitted = admit_peer_path(s, relative);
  if (!admitted) co_return;
  // NotThere counts as done for this device: actors are dropped and the event is sent, but nothing
  // is relayed. Failed leaves the actors in place.
  enum class Moved { Yes, NotThere, Failed };
  auto trash_job = [&s, relative, folder = *admitted]() -> std::tuple<Moved, std::vector<std::string>, std::string> {
    std::vector<std::string> credits{folder.string()};
    // Listed before the move, because the walk finds nothing once the folder is in the trash.
    for (const auto& file : walk_folder_files(folder)) credits.push_back(file.string());
    for (const auto& k : credits) anti_loop_expect_write(s.anti_loop(), k);
    trash::MoveDetails details;
    details.by = trash::DeletedBy{s.peer_id, std::nullopt};
    auto moved = trash::move_to_trash(s.root, relative, trash::TrashCause::PeerFolderDelete, details);
    if (moved) return {Moved::Yes, std::move(credits), {}};
    if (moved.error().kind == trash::TrashMoveError::Kind::NotThere) return {Moved::NotThere, std::move(credits), {}};
    // An Io error brings its own detail; the other kinds are put into words by
    // describe_trash_outcome.
    std::string error = moved.error().kind == trash::TrashMoveError::Kind::Io ? moved.error().detail
                                                                              : describe_trash_outcome(moved.error());
    return {Moved::Failed, std::move(credits), std::move(error)};
  };
  auto [result, credits, error] = co_await on_blocking_pool(
      std::move(trash_job),
      std::tuple<Moved, std::vector<std::string>, std::string>(Moved::Failed, {}, "the move did not run"));
  if (result == Moved::Failed) {
    withdraw_all(s.anti_loop(), credits);
    disk_failure(s, "delete folder", relative, error);
    co_return;
  }
  // The folder's own credit stays with the others: the watcher reports the deletion of a folder
  // that held no file, and the credit tells that report for the echo.
  if (result == Moved::NotThere) withdraw_all(s.anti_loop(), credits);
  {
    auto guard = co_await s.actors().lock();
    for (auto it = guard->actors.begin(); it != guard->actors.end();) {
      if (is_same_or_under(it->first, relative)) {
        // erase returns the next entry, so this branch must not advance the iterator itself.
        it = guard->actors.erase(it);  // dropping the handle shuts the actor down
      } else {
        ++it;
      }
    }
  }
  if (result == Moved::Yes) hold_all(s.anti_loop(), credits);
  emit_sync_folder_deleted(s.manager->event_sink, s.space_id, relative);
  // A folder that was already gone is not relayed, so a deletion coming round again ends here.
  if (result == Moved::Yes) relay_change(s, relative);
}

}  // namespace vorn::sync
