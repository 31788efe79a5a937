#pragma once

// Operations shared by the handshake and the live stream: clearing deletion records of files that
// arrived, and the "sync-file-updated" / "sync-file-created" events.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/session/crdt_actor.hpp"

namespace vorn::sync {

// Under the manifest lock, removes each path's deletion record; saves only when one was removed.
// A failure is logged (deletion_record_not_cleared) and not returned.
void clear_deletion_records(const std::filesystem::path& space_root, std::string_view space_id,
                            const std::vector<std::string>& relative_paths);
void clear_deletion_record(const std::filesystem::path& space_root, std::string_view space_id,
                           const std::string& relative_path);

// "sync-file-updated" {space_id, relative_path, content}.
void emit_sync_file_updated(const EventSink& events, std::string_view space_id, std::string_view relative_path,
                            std::string_view content);
// "sync-file-created" {space_id, relative_path, filename}.
void emit_sync_file_created(const EventSink& events, std::string_view space_id, std::string_view relative_path,
                            std::string_view filename);
// "sync-file-renamed" {space_id, old_relative_path, new_relative_path}.
void emit_sync_file_renamed(const EventSink& events, std::string_view space_id, std::string_view old_relative_path,
                            std::string_view new_relative_path);
// "sync-file-deleted" {space_id, path, relative_path}.
void emit_sync_file_deleted(const EventSink& events, std::string_view space_id, std::string_view path,
                            std::string_view relative_path);

}  // namespace vorn::sync
