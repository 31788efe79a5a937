#pragma once

// Renaming files and folders inside a space. A renamed file keeps its identity: its manifest
// entry moves to the new path with its `crdt_id`, its older CRDT blob in ".vorn/crdt" moves
// along, and only then does the file get its new name on disk.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/sink.hpp"
#include "workspace/manifest.hpp"

namespace vorn::workspace {

// "refusing to {verb} {path}: {reason}" when the path guard refuses the relative path.
std::optional<std::string> refuse_path_error(std::string_view relative_path, std::string_view verb);

// The name of a file's older CRDT blob: the relative path percent-encoded (letters, digits and
// "-._~" kept, every other byte as "%XX") followed by ".yjs".
std::string crdt_blob_name(std::string_view relative_path);

// A refusal when a running handshake is bringing a file of that name (absolute path).
std::optional<std::string> refuse_name_in_flight(const std::filesystem::path& absolute_target);

// Renames one file of the space, keeping its identity; emits "workspace-file-renamed" with the
// two paths joined to the root. Blocking: the manifest lock and the disk work run on the caller's
// thread. Errors are texts for people.
std::expected<void, std::string> rename_file_in_space(const events::EventSink& events, const std::string& space_root,
                                                      const std::string& space_id, const std::string& old_relative,
                                                      const std::string& new_relative);

// Writes the RenameRecord of the file `crdt_id` for its move from `from` to `to`, its seq one past
// the last one of that id, unless the last one already says this move. True when it wrote one.
bool note_rename(SpaceManifest& manifest, const std::string& crdt_id, const std::string& from, const std::string& to,
                 std::uint64_t now);

// Moves the manifest entry of `from` to `to` with the RenameRecord of its id (`note_rename`) and
// drops `to`'s deletion record. The entry's crdt id; nullopt when there was no entry or it had no id.
std::optional<std::string> move_entry_recorded(SpaceManifest& manifest, const std::string& from, const std::string& to,
                                               std::uint64_t now);

// Seconds since 1970 by the system clock.
std::uint64_t unix_now();

// (old key, new key) for each manifest key that is the old folder or lies beneath it.
std::vector<std::pair<std::string, std::string>> folder_rename_moves(const std::map<std::string, FileMeta>& files,
                                                                     std::string_view old_path,
                                                                     std::string_view old_prefix,
                                                                     std::string_view new_path,
                                                                     std::string_view new_prefix);

}  // namespace vorn::workspace
