/*
 * Probes a folder for either manifest name without following links, so a dangling link counts,
 * while a failed status lookup counts as absent.
 */
#include "extensions/manifest_probe.hpp"

#include <system_error>

namespace vorn::extensions {

bool has_extension_manifest(const std::filesystem::path& folder) {
  for (const char* name : {"manifest.json", "package.json"}) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(folder / name, ec);
    if (!ec && status.type() != std::filesystem::file_type::not_found) return true;
  }
  return false;
}

}  // namespace vorn::extensions
