/*
 * Announces a folder change made on this device to peers and to the local front end. Both
 * functions run the same steps: log, encode the message, hand it to the change broadcast if the
 * space has a delta log, then emit the front-end event. Neither has a failing return, so success
 * does not mean that a peer received anything.
 */
#include "sync/manager/folder_notify.hpp"

#include "sync/manager/stream/receive.hpp"
#include "sync/protocol_core.hpp"
#include "util/log.hpp"

namespace vorn::sync {

std::expected<void, std::string> notify_folder_renamed(SpaceSyncManager& manager, const std::string& old_relative_path,
                                                       const std::string& new_relative_path) {
  log::debug("SYNC-EMIT", "folder_renamed_sent",
             "sync-folder-renamed: space_id=" + manager.space_id + " old_relative_path=" + old_relative_path +
                 " new_relative_path=" + new_relative_path);
  auto message = encode_message(SyncMessage::FolderRenamed{old_relative_path, new_relative_path});
  // Without a delta log the broadcast is skipped, but the front-end event still goes out.
  if (manager.delta_log) {
    broadcast_local_delta(manager.delta_tx, *manager.delta_log, "__folder_renamed__" + old_relative_path,
                          std::move(message), std::nullopt);
  }
  emit_sync_folder_renamed(manager.event_sink, manager.space_id, old_relative_path, new_relative_path);
  return {};
}

std::expected<void, std::string> notify_folder_deleted(SpaceSyncManager& manager, const std::string& relative_path) {
  log::debug("SYNC-EMIT", "folder_deleted_sent",
             "sync-folder-deleted: space_id=" + manager.space_id + " relative_path=" + relative_path);
  auto message = encode_message(SyncMessage::FolderDeleted{relative_path});
  if (manager.delta_log) {
    // The prefix keeps this key apart from a rename's: deleting "docs" gives
    // "__folder_deleted__docs", renaming it "__folder_renamed__docs".
    broadcast_local_delta(manager.delta_tx, *manager.delta_log, "__folder_deleted__" + relative_path,
                          std::move(message), std::nullopt);
  }
  emit_sync_folder_deleted(manager.event_sink, manager.space_id, relative_path);
  return {};
}

}  // namespace vorn::sync
