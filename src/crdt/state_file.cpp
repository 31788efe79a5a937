/*
 * Builds the path of a file's CRDT state within a space and refuses ids that would not name a file
 * of their own directly in the states folder. There are three outcomes: no path without a space
 * root, an error for a refused id, and otherwise the path.
 */
#include "crdt/state_file.hpp"

#include "paths.hpp"
#include "util/log.hpp"

namespace vorn::crdt {

namespace {

bool is_plain_file_id(std::string_view id) {
  if (id == "." || id == "..") return false;
  // The length is given because the literal holds a NUL, where a plain conversion would stop. An
  // empty id passes this test, so the caller must check for it first.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> sidecar_path(const std::filesystem::path& space_root,
                                                                              std::string_view file_id) {
  // Tested before the id, so outside a space even an empty id is no error.
  if (space_root.empty()) return std::optional<std::filesystem::path>{};
  if (file_id.empty()) {
    log::error("CRDT", "empty_file_id_refused",
               "a file inside a space has no identity; refusing to open a sidecar for it",
               {{"root", space_root.string()}});
    return std::unexpected("refusing to resolve a CRDT sidecar for an empty file id (space " + space_root.string() +
                           "): an empty id names `.crdt`, which every other empty-id file would share");
  }
  // An id such as "a/b" would otherwise place the file in a subfolder.
  if (!is_plain_file_id(file_id)) {
    return std::unexpected("refusing to resolve a CRDT sidecar for the file id " + paths::lossy_utf8(file_id) +
                           " (space " + space_root.string() + "): it is not a plain file name");
  }
  std::string name(file_id);
  name += ".crdt";
  return std::optional<std::filesystem::path>(paths::states_dir(space_root) / name);
}

}  // namespace vorn::crdt
