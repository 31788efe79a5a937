#pragma once

// Local changes going out: a file's new text, a created, a deleted and a renamed file, each taken
// into the file's CRDT actor and the space manifest and put on the space's change broadcast, from
// which every session's writer sends it. None of them writes to the network, and none logs its
// own failure: the caller (the watcher loop, a desktop command) does.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "sync/session/actor_calls.hpp"
#include "sync/session/local_context.hpp"

namespace vorn::sync {

using LocalResult = std::expected<void, std::string>;

// The file's actor takes the new text; a non-empty update goes out keyed by the relative path,
// with "sync-crdt-update" emitted first when `emit_event` is set. The actor table stays locked
// until the actor has answered. Errors: "No CRDT actor for file: {path}", "CRDT actor thread has
// shut down", "Actor reply channel closed", the actor's own text.
asio::awaitable<LocalResult> propagate_local_change(SyncContext ctx, std::string relative_path, std::string content,
                                                    TraceId trace_id, bool emit_event);

// As `propagate_local_change`, with the text the file holds on disk, read by the file's actor
// when it comes to the request: a peer's change it wrote before is in it, and not undone by an
// older reading. Also "Failed to read file: {error}".
asio::awaitable<LocalResult> propagate_disk_change(SyncContext ctx, std::string relative_path, TraceId trace_id,
                                                   bool emit_event);

// A created file: its actor (spawned, or brought up to date with the disk), its id, the
// deletion record cleared, then FileCreated with the bytes as on disk and the whole history,
// FileUpdate with that history, and "sync-file-created". Errors: those of `ensure_crdt_actor`,
// "Failed to read file: {error}", "CRDT actor shut down", "Reply channel closed", the actor's.
asio::awaitable<LocalResult> broadcast_local_create(TraceId trace_id, SyncContext ctx, std::string relative_path,
                                                    std::string absolute_path);

// One file of a run of creations.
struct LocalCreation {
  std::string relative_path;
  std::string absolute_path;
  TraceId trace_id;
};

// A run of created files of distinct paths, each as `broadcast_local_create` does it: the actor
// and content work of all of them runs at once, their deletion records are cleared in one
// manifest update, and what goes out (the broadcasts, then "sync-file-created", per file) goes in
// the run's order. One result per file, in that order.
asio::awaitable<std::vector<LocalResult>> broadcast_local_creates(SyncContext ctx,
                                                                  std::vector<LocalCreation> creations);

// A deleted file: the hash of the text its actor held (else the last hash this device knew of
// the path, else empty), the actor ended, the deletion recorded, the chunk manifest removed,
// FileDeleted and "sync-file-deleted". Always succeeds.
asio::awaitable<LocalResult> broadcast_local_delete(TraceId trace_id, SyncContext ctx, std::string relative_path);

// A renamed or moved file: the actor, the chunk manifest and the manifest entry (with its
// RenameRecord) move to the new path, FileRenamed keyed by the OLD path and "sync-file-renamed".
// Always succeeds; a failed manifest step is logged (manifest_rename_failed).
asio::awaitable<LocalResult> broadcast_local_rename(TraceId trace_id, SyncContext ctx, std::string old_relative_path,
                                                    std::string new_relative_path);

// A file renamed before its creation went out: its manifest entry (when a pass gave it one) moves
// to the new path without a RenameRecord, since no peer knew the old name, and the new path's
// deletion record goes. Blocking; the manifest lock is taken here.
std::expected<void, std::string> move_unannounced_entry(const std::filesystem::path& root, std::string_view space_id,
                                                        const std::string& from, const std::string& to);

// Removes the path's deletion record. A manifest unchanged since this process last saw it
// without a record for the path is not loaded again.
void clear_deletion_record_cached(const std::filesystem::path& space_root, std::string_view space_id,
                                  const std::string& relative_path);
// The same for several paths, in one manifest update.
void clear_deletion_records_cached(const std::filesystem::path& space_root, std::string_view space_id,
                                   const std::vector<std::string>& relative_paths);

}  // namespace vorn::sync
