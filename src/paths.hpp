#pragma once

// Where things live: the data directory, the extensions folder, the layout of a space's ".vorn"
// folder, and the two comparison keys made from paths. Nothing here caches or keeps state.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "util/utf8.hpp"

namespace vorn::paths {

namespace fs = std::filesystem;

inline constexpr std::string_view kVornDir = ".vorn";
inline constexpr std::string_view kStatesDir = "states";
inline constexpr std::string_view kManifestFile = "space-manifest.json";
inline constexpr std::string_view kManifestLockFile = "space-manifest.lock";
inline constexpr std::string_view kIdSeqFile = "id-seq.json";
inline constexpr std::string_view kIdSeqLockFile = "id-seq.lock";
inline constexpr std::string_view kWorkspaceFile = "workspace.json";
inline constexpr std::string_view kWorkspaceLockFile = "workspace.lock";
inline constexpr std::string_view kCrdtDir = "crdt";
inline constexpr std::string_view kTrashDir = "trash";
inline constexpr std::string_view kIgnoreFile = ".vornignore";
// The name prefix of the atomic write's temporary siblings.
inline constexpr std::string_view kAtomicTempPrefix = platform::kAtomicTempPrefix;

// VORN_DATA_DIR when set (and valid UTF-8; empty gives the empty path), else
// "<roaming app data>/io.vorn.app", else "<temporary folder>/io.vorn.app". Creates nothing.
fs::path data_dir();
fs::path extensions_dir();
// Names of the sub-folders of `dir` (links to folders count), without those beginning with '.',
// sorted by bytes. A folder that cannot be listed gives the empty list.
std::vector<std::string> list_extension_dirs(const fs::path& dir);

// Case-insensitive key: '\' -> '/', trailing '/' removed, Unicode lower case.
std::string path_match_key(const fs::path& path);
// Case-keeping key: "\\?\UNC\" -> "\\", else "\\?\" dropped, then '\' -> '/'.
std::string os_path_key(std::string_view path);

fs::path vorn_dir(const fs::path& space_root);
fs::path states_dir(const fs::path& space_root);
// Creates "<root>/.vorn/states" with every missing parent; an existing folder is success.
std::expected<void, platform::IoError> ensure_states_dir(const fs::path& space_root);

// Text helpers shared by the key functions.
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Decodes UTF-8 (invalid sequences become U+FFFD) into scalar values, and back.
using util::decode_utf8;
using util::encode_utf8;
using util::is_valid_utf8;
// The full Unicode lower-case mapping of a UTF-8 text.
std::string unicode_lower(std::string_view text);
bool is_unicode_whitespace(char32_t c);

}  // namespace vorn::paths
