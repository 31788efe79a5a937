#include "sync/manager/folder_notify.hpp"

#include "paths.hpp"
#include "sync/protocol_core.hpp"
#include "util/log.hpp"

namespace vorn::sync {

namespace {

void emit_folder_event(const EventSink& events, const char* name,
                       std::initializer_list<std::pair<const char*, const std::string*>> members) {
  if (!events) return;
  util::Json payload = util::Json::object();
  for (const auto& [key, value] : members) {
    if (!paths::is_valid_utf8(*value)) return;  // cannot become JSON: dropped
    payload[key] = *value;
  }
  events(name, payload);
}

}  // namespace

std::expected<void, std::string> notify_folder_renamed(SpaceSyncManager& manager, const std::string& old_relative_path,
                                                       const std::string& new_relative_path) {
  log::debug("SYNC-EMIT", "", "sync-folder-renamed: space_id=" + manager.space_id + " old_relative_path=" +
                                  old_relative_path + " new_relative_path=" + new_relative_path);
  auto message = encode_message(SyncMessage::FolderRenamed{old_relative_path, new_relative_path});
  if (manager.delta_log) {
    broadcast_local_delta(manager.delta_tx, *manager.delta_log, "__folder_renamed__" + old_relative_path,
                          std::move(message), std::nullopt);
  }
  emit_folder_event(manager.event_sink, "sync-folder-renamed",
                    {{"space_id", &manager.space_id},
                     {"old_relative_path", &old_relative_path},
                     {"new_relative_path", &new_relative_path}});
  return {};
}

std::expected<void, std::string> notify_folder_deleted(SpaceSyncManager& manager, const std::string& relative_path) {
  log::debug("SYNC-EMIT", "",
             "sync-folder-deleted: space_id=" + manager.space_id + " relative_path=" + relative_path);
  auto message = encode_message(SyncMessage::FolderDeleted{relative_path});
  if (manager.delta_log) {
    broadcast_local_delta(manager.delta_tx, *manager.delta_log, "__folder_deleted__" + relative_path,
                          std::move(message), std::nullopt);
  }
  emit_folder_event(manager.event_sink, "sync-folder-deleted",
                    {{"space_id", &manager.space_id}, {"relative_path", &relative_path}});
  return {};
}

}  // namespace vorn::sync
