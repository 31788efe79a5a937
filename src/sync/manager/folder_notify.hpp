#pragma once

// Folder changes this device made, announced to the attached peers: the FolderRenamed or
// FolderDeleted message on the space's change broadcast, a "[SYNC-EMIT]" line, and the front-end
// event "sync-folder-renamed" {space_id, old_relative_path, new_relative_path} or
// "sync-folder-deleted" {space_id, relative_path}. Nothing here touches actors, the manifest or
// deletion records: the receiving peer works out what the folder held.

#include <expected>
#include <string>

#include "sync/manager/mod.hpp"

namespace vorn::sync {

std::expected<void, std::string> notify_folder_renamed(SpaceSyncManager& manager, const std::string& old_relative_path,
                                                       const std::string& new_relative_path);
std::expected<void, std::string> notify_folder_deleted(SpaceSyncManager& manager, const std::string& relative_path);

}  // namespace vorn::sync
