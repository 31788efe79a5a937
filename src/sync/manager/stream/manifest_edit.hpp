#pragma once

// One locked load-modify-save of a space's manifest, shared by the handlers that move, rename or
// re-identify files.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "workspace/manifest.hpp"

namespace vorn::sync {

// Makes sure of ".vorn/states", takes the manifest lock (waiting for it), loads the manifest (a
// new one for `space_id` when there is none; an unreadable one is an error), applies `change`,
// saves it (also when nothing changed) and releases the lock on every way out. Blocking.
std::expected<void, std::string> edit_manifest(const std::filesystem::path& root, std::string_view space_id,
                                               const std::function<void(workspace::SpaceManifest&)>& change);

// `edit_manifest` for a caller that already holds the manifest lock.
std::expected<void, std::string> edit_locked_manifest(const std::filesystem::path& root, std::string_view space_id,
                                                      const std::function<void(workspace::SpaceManifest&)>& change);

}  // namespace vorn::sync
