#pragma once

// Folder changes made on this device, whichever program made them (the desktop's commands, the
// console, another program seen by the watcher): the actor table, the manifest and the change
// broadcast agree once each has run. A folder rename moves the actors of the files it held to
// their new paths and gives each moved manifest entry its RenameRecord; a folder deletion ends
// those actors and records the deletion of every file the folder held; a folder creation is put
// on the broadcast. Each works whether the manifest was already brought in line by the command
// that changed the disk (the desktop's) or not (the console, another program).
//
// Paths are relative to the space, '/' separated; trailing '/' are ignored. A path the path
// guard refuses is an error ("refusing to {verb} {path}: {reason}") and nothing is sent.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/session/local_outgoing.hpp"

namespace vorn::sync {

// The actors under the old folder move to the new one, the manifest entries under the old folder
// (and their chunk manifests) move with their RenameRecords, FolderRenamed goes out keyed by the
// old path, then "sync-folder-renamed".
asio::awaitable<LocalResult> broadcast_local_folder_rename(TraceId trace_id, SyncContext ctx,
                                                           std::string old_relative_path,
                                                           std::string new_relative_path);

// The actors of the files under the folder end; each file the manifest or the actor table knew
// there gets its deletion record (with the hash of the text its actor held, else the last hash
// this device knew) and loses its entry and chunk manifest; FolderDeleted goes out, then
// "sync-folder-deleted".
asio::awaitable<LocalResult> broadcast_local_folder_delete(TraceId trace_id, SyncContext ctx,
                                                           std::string relative_path);

// A move or deletion that a command of this device makes on disk and in the manifest, run so that
// the sync engine never meets it half done (a file gone from its old name while its actor still
// writes there). The actor table is held from the drain of the actors of `from` (the file, or
// every file under the folder) across `disk_job`, which runs on the blocking pool, to the move of
// those actors to `to` (the same place under it) or, with no `to`, their end: a peer's tree change,
// which holds the table across its own, lands wholly before or after it, and a peer's edit that
// comes later finds the actor under the new name or none. `disk_job` is given the content hashes
// (hex) of the texts those actors hold, by relative path, for the deletion records. On its error
// nothing moves and the error is returned. The command's notice (broadcast_local_rename and the
// others above) then finds the actors already in place and sends the change.
using LocalTreeJob = std::function<std::expected<void, std::string>(const std::map<std::string, std::string>&)>;
asio::awaitable<std::expected<void, std::string>> apply_local_tree_change(SyncContext ctx, std::string from,
                                                                          std::optional<std::string> to,
                                                                          LocalTreeJob disk_job);

// FolderCreated goes out, then "sync-folder-created" with the folder's last component.
asio::awaitable<LocalResult> broadcast_local_folder_create(TraceId trace_id, SyncContext ctx,
                                                           std::string relative_path);

}  // namespace vorn::sync
