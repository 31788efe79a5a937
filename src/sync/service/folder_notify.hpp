#pragma once

// Folder changes the console made on disk, taken into the running manager the way every local
// folder change is (`broadcast_local_folder_rename` / `broadcast_local_folder_delete`): the actors
// and manifest entries of the files the folder held follow it, the deletions are recorded, and the
// FolderRenamed or FolderDeleted message goes out with its "sync-folder-renamed" or
// "sync-folder-deleted" event.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/session/space_sync_manager.hpp"

namespace vorn::sync {

asio::awaitable<std::expected<void, std::string>> notify_folder_renamed(const SpaceSyncManager& manager,
                                                                        std::string old_relative_path,
                                                                        std::string new_relative_path);
asio::awaitable<std::expected<void, std::string>> notify_folder_deleted(const SpaceSyncManager& manager,
                                                                        std::string relative_path);

}  // namespace vorn::sync
