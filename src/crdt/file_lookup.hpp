#pragma once

// Which space a file belongs to and under which file id its CRDT state is kept.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::crdt {

struct FileIdAnswer {
  std::optional<std::filesystem::path> root;  // the space folder; nullopt outside any space
  std::string crdt_id;                        // "" when there is none
};

// Finds the space folder above `path` (the first folder holding a ".vorn" entry), looks the
// file's id up in the space manifest and, when it has none, mints and records one under the
// manifest lock (`given_id` when a peer named one). Never fails: a file whose id cannot be settled
// gets an empty id.
FileIdAnswer file_id_for_path(const std::filesystem::path& path,
                              std::optional<std::string_view> given_id = std::nullopt);

// The ids of files of the space at `root` (paths relative to it, with forward slashes), in the
// order given: those the manifest has are looked up, and those it lacks are minted and recorded in
// one load-modify-save of the manifest under its lock. Errors: the lock's, the manifest's or the
// save's text; nothing is recorded then.
std::expected<std::vector<std::string>, std::string> file_ids_for_paths(const std::filesystem::path& root,
                                                                        const std::vector<std::string>& relative_paths);

// The space folder above `path`: the first folder holding a ".vorn" entry; nullopt outside any.
std::optional<std::filesystem::path> find_space_root(const std::filesystem::path& path);

}  // namespace vorn::crdt
