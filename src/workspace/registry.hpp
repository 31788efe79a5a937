#pragma once

// "spaces-registry.json": the space folders this user mounted, in the order they were added, in
// a folder the caller names (the desktop shell's application-data folder). Replaced atomically.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::workspace {

inline constexpr std::string_view kRegistryFile = "spaces-registry.json";

struct MountEntry {
  std::string path;        // the space root exactly as the caller passed it
  std::string mounted_at;  // RFC 3339 UTC to the second, "Z" suffix
  bool operator==(const MountEntry&) const = default;
};

struct SpacesRegistry {
  std::vector<MountEntry> mounted;

  // Never fails: a missing or damaged file reads as an empty registry.
  static SpacesRegistry load(const std::filesystem::path& folder);
  // Errors: "Failed to create app data dir: {error}", "Failed to serialize registry: {error}",
  // "Failed to write registry: {error}".
  static std::expected<void, std::string> save(const std::filesystem::path& folder,
                                               const std::vector<MountEntry>& mounted);
  static std::expected<SpacesRegistry, std::string> from_json(std::string_view text);
  std::string to_json() const;
};

// Adds the space unless an entry names the same folder; creates its ".vorn/states" (best effort).
std::expected<void, std::string> mount_space_in_registry(const std::filesystem::path& registry_folder,
                                                         const std::filesystem::path& space_folder);

// '\' -> '/', then Unicode lower case; trailing separators kept.
std::string registry_path_key(std::string_view path);
// The key that decides whether two mounts are one entry: on this platform letter case tells
// folders apart, so only the separator rule applies.
std::string registry_entry_key(std::string_view path);

// The current time as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string utc_now_rfc3339();
// Seconds since 1970 in that form; a time before 1970 counts as 0.
std::string format_utc_rfc3339(std::int64_t seconds);

}  // namespace vorn::workspace
