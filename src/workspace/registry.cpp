/*
 * Keeps the user's list of mounted spaces as JSON text and turns it back into entries. Reading
 * runs from file bytes through a UTF-8 check to `from_json`, and a failure on that path ends as an
 * empty list; writing checks the text first and then replaces the file whole.
 * `mount_space_in_registry` ties both together: load, compare separator-normalised keys, append,
 * save. The time functions at the end supply the stamp of a new entry.
 */
#include "workspace/registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "paths.hpp"
#include "platform/files.hpp"
#include "util/json.hpp"

namespace vorn::workspace {

namespace fs = std::filesystem;
using util::Json;

// The first bad entry fails the whole text, so a caller gets the full list or an error, not a
// partial list. Members with other names are ignored.
std::expected<SpacesRegistry, std::string> SpacesRegistry::from_json(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("invalid type, expected struct SpacesRegistry"));
  auto mounted = j.find("mounted");
  if (mounted == j.end()) return std::unexpected(std::string("missing field `mounted`"));
  if (!mounted->is_array()) return std::unexpected(std::string("invalid type for `mounted`, expected a sequence"));
  SpacesRegistry r;
  for (const auto& e : *mounted) {
    if (!e.is_object()) return std::unexpected(std::string("invalid type, expected struct MountEntry"));
    auto path = e.find("path");
    auto at = e.find("mounted_at");
    if (path == e.end()) return std::unexpected(std::string("missing field `path`"));
    if (at == e.end()) return std::unexpected(std::string("missing field `mounted_at`"));
    if (!path->is_string() || !at->is_string()) return std::unexpected(std::string("invalid type, expected a string"));
    r.mounted.push_back(MountEntry{path->get<std::string>(), at->get<std::string>()});
  }
  return r;
}

std::string SpacesRegistry::to_json() const {
  Json list = Json::array();
  for (const auto& e : mounted) {
    Json entry = Json::object();
    entry["path"] = e.path;
    entry["mounted_at"] = e.mounted_at;
    list.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["mounted"] = std::move(list);
  return util::write_json_pretty(j);
}

SpacesRegistry SpacesRegistry::load(const fs::path& folder) {
  auto text = platform::read_file(folder / kRegistryFile);
  if (!text || !paths::is_valid_utf8(*text)) return {};
  auto r = from_json(*text);
  return r ? std::move(*r) : SpacesRegistry{};
}

// The folder is created before the text check, so a refused list can leave a new folder behind but
// does not touch an existing registry file.
std::expected<void, std::string> SpacesRegistry::save(const fs::path& folder, const std::vector<MountEntry>& mounted) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create app data dir: " + ec.message());
  for (const auto& e : mounted) {
    // A path that is not UTF-8 would make a file that reads back as an empty registry.
    if (!paths::is_valid_utf8(e.path) || !paths::is_valid_utf8(e.mounted_at))
      return std::unexpected("Failed to serialize registry: path is not valid UTF-8: " + paths::lossy_utf8(e.path));
  }
  SpacesRegistry r{mounted};
  if (auto written = platform::replace_file(folder / kRegistryFile, r.to_json()); !written)
    return std::unexpected("Failed to write registry: " + written.error());
  return {};
}

// `D:\Work\` becomes `d:/work/`.
std::string registry_path_key(std::string_view path) {
  std::string text = paths::lossy_utf8(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return paths::unicode_lower(text);
}

// Works on the raw bytes without UTF-8 repair, so paths that differ only in invalid bytes keep
// different keys. `/a/B` and `/a/b` are two entries, and so are `/a` and `/a/`.
std::string registry_entry_key(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::expected<void, std::string> mount_space_in_registry(const fs::path& registry_folder,
                                                         const fs::path& space_folder) {
  SpacesRegistry registry = SpacesRegistry::load(registry_folder);
  std::error_code ec;
  // Runs ahead of the duplicate search, so mounting a listed space again also restores a missing
  // states folder. A failure here does not stop the mount.
  if (!fs::exists(paths::states_dir(space_folder), ec)) (void)paths::ensure_states_dir(space_folder);
  std::string key = registry_entry_key(space_folder.string());
  for (const auto& e : registry.mounted) {
    // A listed space keeps its place and its first `mounted_at`, and the file is not rewritten.
    if (registry_entry_key(e.path) == key) return {};
  }
  registry.mounted.push_back(MountEntry{space_folder.string(), utc_now_rfc3339()});
  return SpacesRegistry::save(registry_folder, registry.mounted);
}

// Takes whole years, then whole months, off the day count. For 951782400 that is day 11016: 1970
// to 1999 use 10957, January uses 31 of the remaining 59, and 28 is below February's 29 in 2000,
// giving 2000-02-29T00:00:00Z.
std::string format_utc_rfc3339(std::int64_t seconds) {
  std::uint64_t secs = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  std::uint64_t days = secs / 86400;
  std::uint64_t rem = secs % 86400;
  unsigned hour = static_cast<unsigned>(rem / 3600), minute = static_cast<unsigned>(rem % 3600 / 60),
           second = static_cast<unsigned>(rem % 60);
  auto leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  std::uint64_t year = 1970;
  for (;;) {
    std::uint64_t len = leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  // Built once the year is settled, since February depends on it. `days` is now below the year's
  // length, so the loop stops by December without reading past the array.
  const unsigned month_days[] = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  while (days >= month_days[month]) {
    days -= month_days[month];
    ++month;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04llu-%02u-%02lluT%02u:%02u:%02uZ", static_cast<unsigned long long>(year), month + 1,
                static_cast<unsigned long long>(days + 1), hour, minute, second);
  return buf;
}

std::string utc_now_rfc3339() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return format_utc_rfc3339(static_cast<std::int64_t>(secs));
}

}  // namespace vorn::workspace
