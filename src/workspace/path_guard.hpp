#pragma once

// The lexical guard for relative paths that reach a space from outside (a peer's message, a
// command argument, an extension's request, a trash record). It decides from the text alone
// whether the path stays inside the space and avoids the space's own ".vorn" folder. Pure: no
// disk access, no state, safe on any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace vorn::workspace {

enum class PathRefusal : std::uint8_t {
  Empty = 0,        // "empty path"
  ParentDir = 1,    // "parent-directory (`..`) component"
  Absolute = 2,     // "absolute path"
  Prefix = 3,       // "drive or UNC prefix"
  NamesNoFile = 4,  // "path names no file"
  VornFolder = 5,   // "Vorn's own `.vorn` folder"
  NulByte = 6,      // "NUL byte in path"
};

// The reason text of a refusal (its display form).
std::string_view reason(PathRefusal refusal);

// Accepts the relative path (either separator, exactly as received) or names why it is refused.
std::expected<void, PathRefusal> check_space_relative_path(std::string_view relative);

// Checks the path and joins it onto the space root. A '\' is a separator and becomes '/' before
// the join; nothing else is changed (doubled separators and "." pieces stay as received).
std::expected<std::filesystem::path, PathRefusal> resolve_in_space(const std::filesystem::path& space_root,
                                                                   std::string_view relative);

}  // namespace vorn::workspace
