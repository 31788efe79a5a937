/*
 * Carries folder changes made on this device into the actor table, the space manifest and the
 * change broadcast. A rename or deletion runs in a fixed order: the path is trimmed and checked,
 * the table changes under its lock, the manifest is edited on the blocking pool, then the message
 * and the event go out. A creation needs only the first and last of these steps.
 * apply_local_tree_change is the other half: it runs the disk change itself with the table held
 * and sends nothing, leaving that to the matching broadcast.
 */
#include "sync/service/local_tree_changes.hpp"

#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/manifest_edit.hpp"
#include "sync/session/stream_receive.hpp"
#include "sync/wire/protocol_core.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"
#include "workspace/operations.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

using Checked = std::expected<std::string, std::string>;

// The folder's table key ('\' as '/', no trailing "/" or "/."), or the path guard's refusal.
Checked folder_key(std::string relative_path, std::string_view verb) {
  std::string key = stream_table_key(std::move(relative_path));
  // Loops because cutting one ending can uncover the other: "a/./" loses "/" to become "a/.", then
  // loses "/." to become "a". The size tests keep a bare "/" or "/." from being cut down to
  // nothing.
  for (;;) {
    if (key.size() > 1 && key.ends_with('/')) {
      key.pop_back();
    } else if (key.size() > 2 && key.ends_with("/.")) {
      key.resize(key.size() - 2);
    } else {
      break;
    }
  }
  // The guard sees the trimmed key, the same string that later serves for prefix tests, table keys
  // and the message.
  if (auto refused = workspace::refuse_path_error(key, verb)) return std::unexpected(*refused);
  return key;
}

void broadcast(const SyncContext& ctx, std::string key, const SyncMessage& message, const TraceId& trace_id) {
  // Without a delta log nothing is broadcast, but the callers still emit their event to the
  // front-end.
  if (!ctx.delta_log) return;
  broadcast_local_delta(ctx.delta_tx, *ctx.delta_log, std::move(key), encode_message(message, trace_id), trace_id);
}

// Best effort, with errors dropped. A path without a chunk manifest stops at the exists test, so
// this can be called for every moved entry, and a second call for the same pair finds nothing left
// to move.
void move_chunk_manifest(const fs::path& root, const std::string& from, const std::string& to) {
  auto old_chunks = tier2::chunk_manifest_path(root, from);
  auto new_chunks = tier2::chunk_manifest_path(root, to);
  std::error_code ec;
  if (!old_chunks || !new_chunks || !fs::exists(*old_chunks, ec)) return;
  fs::create_directories(new_chunks->parent_path(), ec);
  fs::rename(*old_chunks, *new_chunks, ec);
}

using Moves = std::vector<std::pair<std::string, std::string>>;

// The entries still under the old folder move with their RenameRecords; the entries a command
// moved already (those of the actors that moved) get their RenameRecord when they lack it.
std::expected<void, std::string> move_folder_in_manifest(const fs::path& root, const std::string& space_id,
                                                         const std::string& from, const std::string& to,
                                                         const Moves& moved_actors) {
  return edit_manifest(root, space_id, [&](workspace::SpaceManifest& manifest) {
    // One time is taken for the whole edit, so all records of one folder rename agree.
    const std::uint64_t now = runtime::current_clock().unix_secs();
    // The moves are listed in full before the first is made, since moving an entry changes the map
    // they are drawn from.
    const Moves moves = workspace::folder_rename_moves(manifest.files, from, from + "/", to, to + "/");
    for (const auto& [old_key, new_key] : moves) {
      workspace::move_entry_recorded(manifest, old_key, new_key, now);
      move_chunk_manifest(root, old_key, new_key);
    }
    // Renaming "a" to "b", an entry the command already moved sits at "b/x" and is not in the list
    // above; the actor's pair ("a/x", "b/x") still leads to it here.
    for (const auto& [old_key, new_key] : moved_actors) {
      auto there = manifest.files.find(new_key);
      // The record needs the entry's crdt_id, so an actor whose new path has no entry is passed
      // over.
      if (there == manifest.files.end()) continue;
      workspace::note_rename(manifest, there->second.crdt_id, old_key, new_key, now);
      move_chunk_manifest(root, old_key, new_key);
    }
  });
}

}  // namespace

asio::awaitable<LocalResult> broadcast_local_folder_rename(TraceId trace_id, SyncContext ctx,
                                                           std::string old_relative_path,
                                                           std::string new_relative_path) {
  auto from = folder_key(std::move(old_relative_path), "rename");
  if (!from) co_return std::unexpected(from.error());
  auto to = folder_key(std::move(new_relative_path), "rename to");
  if (!to) co_return std::unexpected(to.error());
  const fs::path root(ctx.space_path);
  // The actors first, so that an edit made under the new name from here on finds its actor.
  Moves moved_actors;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    // Keys are gathered first because move_crdt_actor changes the table, which must not happen
    // while it is being walked.
    std::vector<std::string> moving;
    for (const auto& [key, handle] : guard->actors)
      if (is_same_or_under(key, *from)) moving.push_back(key);
    for (const auto& key : moving) {
      // What follows the old folder is kept, its "/" included: with "a" going to "b/c", "a/x.md"
      // leaves "/x.md" and becomes "b/c/x.md".
      std::string new_key = *to + key.substr(from->size());
      move_crdt_actor(*guard, key, root, new_key);
      moved_actors.emplace_back(key, std::move(new_key));
    }
  }
  auto manifest_job = [root, id = ctx.space_id, f = *from, t = *to, moved_actors] {
    return move_folder_in_manifest(root, id, f, t, moved_actors);
  };
  auto moved = co_await on_blocking_pool(std::move(manifest_job), std::expected<void, std::string>(std::unexpected(
                                                                      std::string("the manifest step did not run"))));
  // A failure is logged and the rename is still announced: the folder already has its new name and
  // the actors have moved.
  if (!moved) {
    log::warn("SYNC", "manifest_folder_rename_failed",
              "renamed the folder but could not move the manifest entries of its files; peers that missed the "
              "rename may take them for new files: " +
                  moved.error(),
              {{"from", *from}, {"to", *to}});
  }
  log::debug("SYNC-EMIT", "folder_renamed_sent",
             "sync-folder-renamed: space_id=" + ctx.space_id + " old_relative_path=" + *from +
                 " new_relative_path=" + *to);
  SyncMessage::FolderRenamed renamed{*from, *to};
  // The prefix keeps a folder's rename, deletion and creation under separate log keys, so one does
  // not share a key with another for the same path.
  broadcast(ctx, "__folder_renamed__" + *from, renamed, trace_id);
  emit_sync_folder_renamed(ctx.event_sink, ctx.space_id, *from, *to);
  co_return LocalResult{};
}

asio::awaitable<LocalResult> broadcast_local_folder_delete(TraceId trace_id, SyncContext ctx,
                                                           std::string relative_path) {
  auto folder = folder_key(std::move(relative_path), "delete");
  if (!folder) co_return std::unexpected(folder.error());
  const fs::path root(ctx.space_path);
  // The actors leave the table at once, so that no peer edit lands in a file that is gone; their
  // texts are asked for after the table is released.
  std::vector<std::pair<std::string, CrdtActorHandle>> ended;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    for (auto it = guard->actors.begin(); it != guard->actors.end();) {
      if (is_same_or_under(it->first, *folder)) {
        // The handle is moved out before its slot is erased, so the actor lives on in `ended` and
        // can still be asked for its hash.
        ended.emplace_back(it->first, std::move(it->second));
        it = guard->actors.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::map<std::string, WireBytes> hashes;
  for (auto& [key, handle] : ended) {
    // Asked while the actors still run. One that gives no digest is left out, and the manifest's
    // last known hash is used for its file instead.
    if (auto digest = co_await get_crdt_text_hash(handle.sender()))
      hashes.emplace(key, WireBytes(digest->begin(), digest->end()));
  }
  // Ending an actor joins its thread: on the blocking pool, with the manifest step.
  auto manifest_job = [root, id = ctx.space_id, f = *folder, hashes = std::move(hashes),
                       ended = std::move(ended)]() mutable -> std::expected<void, std::string> {
    // Cleared before the edit, so that these actors have ended by the time their deletions are
    // recorded. Left in the capture, they would end only with the job, after the edit.
    ended.clear();
    return edit_manifest(root, id, [&](workspace::SpaceManifest& manifest) {
      const std::uint64_t now = runtime::current_clock().unix_secs();
      // Starts from the actors' hashes, and the loop skips keys already present, so the text an
      // actor held wins over the older hash in the manifest.
      std::map<std::string, WireBytes> going = hashes;
      for (const auto& [key, meta] : manifest.files) {
        if (!is_same_or_under(key, f) || going.contains(key)) continue;
        auto known = util::from_hex(meta.content_hash);
        // A usable hash is 64 hex digits, giving 32 bytes. Anything else becomes an empty
        // WireBytes, which the loop below records as a deletion with no known hash.
        going.emplace(key, known && known->size() == 32 ? std::move(*known) : WireBytes{});
      }
      // A separate pass, because record_deletion changes the manifest whose entries were being
      // walked above.
      for (const auto& [key, hash] : going) {
        if (hash.empty()) {
          manifest.record_deletion(key, std::nullopt, now);
        } else {
          manifest.record_deletion(key, std::span<const std::uint8_t>(hash), now);
        }
        std::error_code ec;
        if (auto chunks = tier2::chunk_manifest_path(root, key)) fs::remove(*chunks, ec);
      }
    });
  };
  auto recorded = co_await on_blocking_pool(
      std::move(manifest_job),
      std::expected<void, std::string>(std::unexpected(std::string("the manifest step did not run"))));
  if (!recorded) {
    log::error("SYNC", "deletion_not_recorded",
               "deleted the folder but could not record the deletion of its files; a peer that misses the "
               "announcement will send them back: " +
                   recorded.error(),
               {{"path", *folder}, {"space", ctx.space_path}});
  }
  log::debug("SYNC-EMIT", "folder_deleted_sent",
             "sync-folder-deleted: space_id=" + ctx.space_id + " relative_path=" + *folder);
  SyncMessage::FolderDeleted deleted{*folder};
  broadcast(ctx, "__folder_deleted__" + *folder, deleted, trace_id);
  emit_sync_folder_deleted(ctx.event_sink, ctx.space_id, *folder);
  co_return LocalResult{};
}

asio::awaitable<std::expected<void, std::string>> apply_local_tree_change(SyncContext ctx, std::string from,
                                                                          std::optional<std::string> to,
                                                                          LocalTreeJob disk_job) {
  const fs::path root(ctx.space_path);
  // No trimming as in folder_key is done here, so both paths should come without a trailing "/": a
  // new key is `to` plus whatever follows `from` in the old one.
  from = stream_table_key(std::move(from));
  if (to) to = stream_table_key(std::move(*to));
  std::vector<CrdtActorHandle> ended;
  std::expected<void, std::string> done;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    std::vector<std::string> moving;
    for (const auto& [key, handle] : guard->actors)
      if (is_same_or_under(key, from)) moving.push_back(key);
    // The drain comes before the hashes are taken and before the disk job, so both meet the actors
    // with their pending work done.
    co_await let_actors_finish(*guard, moving);
    std::map<std::string, std::string> held;
    // Hashes are needed only for deletion records; on a move the job gets an empty map.
    if (!to) {
      for (const auto& key : moving) {
        // `at` finds each key, since the keys came from this table and the lock has been held
        // since.
        if (auto digest = co_await get_crdt_text_hash(guard->actors.at(key).sender()))
          held.emplace(key, util::to_hex(std::span<const std::uint8_t>(digest->data(), digest->size())));
      }
    }
    // disk_job can be captured by reference because this coroutine, which owns it, waits for the
    // job to finish before going on.
    auto job = [&disk_job, held = std::move(held)]() { return disk_job(held); };
    // Made before it is awaited: GCC 12 destroys a temporary of the awaited expression twice.
    auto running = on_blocking_pool(
        std::move(job), std::expected<void, std::string>(std::unexpected(std::string("the change did not run"))));
    done = co_await std::move(running);
    // The table follows the disk, not the reverse: had the actors moved first, a failed job would
    // leave them under names that do not exist.
    if (done) {
      for (const auto& key : moving) {
        if (to) {
          move_crdt_actor(*guard, key, root, *to + key.substr(from.size()));
        } else if (auto node = guard->actors.extract(key); !node.empty()) {
          // Extracting keeps the actor alive in `ended`, so its thread is not joined while the
          // table is locked.
          ended.push_back(std::move(node.mapped()));
        }
      }
    }
  }
  // Ending an actor joins its thread: on the blocking pool, with the table free.
  if (!ended.empty()) {
    auto end_job = [ended = std::move(ended)]() mutable { ended.clear(); };
    auto ending = on_blocking_pool(std::move(end_job));
    co_await std::move(ending);
  }
  co_return done;
}

asio::awaitable<LocalResult> broadcast_local_folder_create(TraceId trace_id, SyncContext ctx,
                                                           std::string relative_path) {
  auto folder = folder_key(std::move(relative_path), "create");
  if (!folder) co_return std::unexpected(folder.error());
  log::debug("SYNC-EMIT", "folder_created_sent",
             "sync-folder-created: space_id=" + ctx.space_id + " relative_path=" + *folder);
  // Neither the table nor the manifest is touched: only the folder itself is announced, not any
  // file in it.
  SyncMessage::FolderCreated created{*folder};
  broadcast(ctx, "__folder_created__" + *folder, created, trace_id);
  // The event also carries the display name: "a/b" gives "b". The key is already trimmed, so a
  // trailing "/" cannot get in the way.
  emit_sync_folder_created(ctx.event_sink, ctx.space_id, *folder, last_path_component(*folder));
  co_return LocalResult{};
}

}  // namespace vorn::sync
