#pragma once

// The bodies of the desktop commands that announce the front-end's own changes. Each takes a
// shared reference to the running manager out of the `SyncState` (releasing it at once) and runs
// one local-change operation; with no manager each fails with "No active sync session".

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/service/status.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/store_tier2.hpp"

namespace vorn::sync {

using CommandResult = std::expected<void, std::string>;

asio::awaitable<CommandResult> sync_notify_created(SyncState state, std::string relative_path, std::string abs_path,
                                                   TraceId trace_id);
asio::awaitable<CommandResult> sync_notify_renamed(SyncState state, std::string old_relative_path,
                                                   std::string new_relative_path, TraceId trace_id);
// A folder: `broadcast_local_folder_delete` (the actors of what it held end, their deletions are
// recorded, FolderDeleted goes out).
asio::awaitable<CommandResult> sync_notify_deleted(SyncState state, std::string relative_path, bool is_folder,
                                                   TraceId trace_id);
// `broadcast_local_folder_create`: the desktop made the folder.
asio::awaitable<CommandResult> sync_notify_folder_created(SyncState state, std::string relative_path, TraceId trace_id);
// `broadcast_local_folder_rename`: the desktop (or the console) renamed the folder on disk.
asio::awaitable<CommandResult> sync_notify_folder_renamed(SyncState state, std::string old_relative_path,
                                                          std::string new_relative_path, TraceId trace_id);
// Takes in the file's current text (CRLF read as LF); "Failed to read file: {error}" for a file
// that cannot be read or is not UTF-8.
asio::awaitable<CommandResult> sync_notify_external_change(SyncState state, std::string relative_path,
                                                           TraceId trace_id);
// The text the front-end saved, without a "sync-crdt-update" back to it.
asio::awaitable<CommandResult> sync_notify_local_save(SyncState state, std::string relative_path, std::string content,
                                                      TraceId trace_id);

}  // namespace vorn::sync
