#pragma once

// Installed extensions: the id rule, manifest versions, the version order and uninstalling.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::extensions {

namespace fs = std::filesystem;

// The version text written into ".vorn-bundled" by the built-in mode of the installer.
inline constexpr std::string_view kBundledMarker = ".vorn-bundled";

// A registry document's records (fetched by the desktop's `fetch_registry`).
struct ExtensionVersion {
  std::string id;
  std::string name;
  std::string version;
  std::vector<std::pair<std::string, std::string>> engines;
  std::string url;
  std::string sha256;
};
struct ExtensionRecord {
  std::string name;
  std::string latest;
  std::vector<ExtensionVersion> versions;
};
struct Registry {
  std::vector<std::pair<std::string, ExtensionRecord>> extensions;
};
// Every field is required; a record may also be a JSON array of its values in field order.
std::expected<Registry, std::string> parse_registry(std::string_view text);
std::string registry_json(const Registry& registry);

bool is_valid_extension_id(std::string_view id);
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text);
bool version_is_newer(std::string_view a, std::string_view b);
std::optional<std::string> manifest_version(std::string_view manifest_text);
std::optional<std::string> installed_extension_version(const fs::path& folder);
// (id, version) for each id whose "<extensions>/<id>" has a manifest version, in list order.
std::vector<std::pair<std::string, std::string>> find_installed_version(const std::vector<std::string>& ids,
                                                                        const fs::path& extensions);
// Removes "<extensions>/<id>"; an id that is not installed succeeds.
std::expected<void, std::string> uninstall_extension(const fs::path& extensions, std::string_view id);

}  // namespace vorn::extensions
