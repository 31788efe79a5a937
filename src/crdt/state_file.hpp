#pragma once

// Where a synchronised file's CRDT state file lives: "<root>/.vorn/states/<file id>.crdt".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::crdt {

// The state file's path; nullopt when the file belongs to no space (empty root, tested first);
// an error (logged as empty_file_id_refused) when the file id is empty, and an error when the id
// is not a plain file name (".", "..", or one holding a separator or a NUL byte), since ids reach
// the manifest from peers and such an id would name a file outside the states folder.
std::expected<std::optional<std::filesystem::path>, std::string> sidecar_path(const std::filesystem::path& space_root,
                                                                              std::string_view file_id);

}  // namespace vorn::crdt
