#pragma once

// Where a synchronised file's CRDT state file lives: "<root>/.vorn/states/<file id>.crdt".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::crdt {

// The state file's path; nullopt when the file belongs to no space (empty root, tested first);
// an error (logged as empty_file_id_refused) when the file id is empty.
std::expected<std::optional<std::filesystem::path>, std::string> sidecar_path(const std::filesystem::path& space_root,
                                                                              std::string_view file_id);

}  // namespace vorn::crdt
