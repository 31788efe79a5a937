#pragma once

#include <filesystem>

namespace vorn::extensions {

// True when the folder holds "manifest.json" or "package.json" (an entry of any kind).
bool has_extension_manifest(const std::filesystem::path& folder);

}  // namespace vorn::extensions
