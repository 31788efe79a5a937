/*
 * Takes the deletion records of files that exist again out of a space's manifest, and sends file
 * events to the event sink. The removal is one load, edit and save under the manifest lock, and
 * its failures end in the log. The event functions differ only in name and members: they build
 * their JSON through emit, which drops an event that has no sink or holds invalid UTF-8.
 */
#include "sync/session/local_changes.hpp"

#include "paths.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

namespace {

void emit(const EventSink& events, const char* name,
          std::initializer_list<std::pair<const char*, std::string_view>> members) {
  if (!events) return;
  util::Json j = util::Json::object();
  for (const auto& [key, value] : members) {
    // One bad value drops the whole event, not just its member, so a listener never gets an event
    // with a member left out.
    if (!paths::is_valid_utf8(value)) return;  // cannot become JSON: dropped
    j[key] = std::string(value);
  }
  events(name, j);
}

}  // namespace

void clear_deletion_records(const std::filesystem::path& space_root, std::string_view space_id,
                            const std::vector<std::string>& relative_paths) {
  if (relative_paths.empty()) return;
  auto fail = [&](const std::string& error) {
    log::error("SYNC", "deletion_record_not_cleared",
               "wrote " + std::to_string(relative_paths.size()) +
                   " file(s) but could not clear the record of their earlier deletion; once Stage 2 lands those "
                   "files may not reach peers: " +
                   error,
               {{"count", std::to_string(relative_paths.size())}, {"space", space_root.string()}});
  };
  // Held until the function returns, so that no other holder of this lock can change the manifest
  // between the load and the save, which would overwrite that change.
  auto lock = workspace::ManifestLock::acquire(space_root);
  if (!lock) return fail(lock.error().message);
  auto manifest = workspace::SpaceManifest::load_or_new(space_root, space_id);
  if (!manifest) return fail(workspace::manifest_read_error(manifest.error()).message);
  bool removed = false;
  // `|=` runs the erase for every path, where `||` would stop at the first hit. A path listed
  // twice erases 1, then 0, and still counts as removed.
  for (const auto& p : relative_paths) removed |= manifest->deleted.erase(p) > 0;
  if (!removed) return;
  if (auto saved = manifest->save(space_root); !saved) fail(saved.error().message);
}

void clear_deletion_record(const std::filesystem::path& space_root, std::string_view space_id,
                           const std::string& relative_path) {
  clear_deletion_records(space_root, space_id, {relative_path});
}

void emit_sync_file_updated(const EventSink& events, std::string_view space_id, std::string_view relative_path,
                            std::string_view content) {
  emit(events, "sync-file-updated", {{"space_id", space_id}, {"relative_path", relative_path}, {"content", content}});
}

void emit_sync_file_created(const EventSink& events, std::string_view space_id, std::string_view relative_path,
                            std::string_view filename) {
  emit(events, "sync-file-created", {{"space_id", space_id}, {"relative_path", relative_path}, {"filename", filename}});
}

void emit_sync_file_renamed(const EventSink& events, std::string_view space_id, std::string_view old_relative_path,
                            std::string_view new_relative_path) {
  emit(events, "sync-file-renamed",
       {{"space_id", space_id}, {"old_relative_path", old_relative_path}, {"new_relative_path", new_relative_path}});
}

void emit_sync_file_deleted(const EventSink& events, std::string_view space_id, std::string_view path,
                            std::string_view relative_path) {
  emit(events, "sync-file-deleted", {{"space_id", space_id}, {"path", path}, {"relative_path", relative_path}});
}

}  // namespace vorn::sync
