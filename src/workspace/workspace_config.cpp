/*
 * Reads, writes and locks a space's manifest. Text becomes a configuration through `from_json`,
 * which uses two small member readers that produce the error texts, and `to_json` is the way back;
 * `load` and `save` add the file access and put the path into most messages.
 * `update_workspace_config` is the full cycle: take the lock, load, run the caller's change, save
 * if asked. `load` and `save` take no lock themselves, so code that builds its own cycle must hold
 * one across both.
 */
#include "workspace/workspace_config.hpp"

#include <chrono>

#include "paths.hpp"
#include "platform/files.hpp"
#include "util/json.hpp"

namespace vorn::workspace {

namespace fs = std::filesystem;
using util::Json;

namespace {

// The fallback stands in only for an absent member. A member that is present but null or of
// another type is an error even when it is optional.
std::expected<std::string, std::string> string_member(const Json& obj, const char* name, bool required,
                                                      const std::string& fallback) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) return std::unexpected(std::string("missing field `") + name + "`");
    return fallback;
  }
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`, expected a string");
  return it->get<std::string>();
}

// An absent optional list reads as empty, and a single element that is not a string fails the
// whole list.
std::expected<std::vector<std::string>, std::string> string_list(const Json& obj, const char* name, bool required) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) return std::unexpected(std::string("missing field `") + name + "`");
    return std::vector<std::string>{};
  }
  if (!it->is_array()) return std::unexpected(std::string("invalid type for `") + name + "`, expected a sequence");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(std::string("invalid type in `") + name + "`, expected a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

fs::path workspace_config_path(const fs::path& space_root) {
  return paths::vorn_dir(space_root) / paths::kWorkspaceFile;
}

std::expected<WorkspaceConfig, std::string> WorkspaceConfig::from_json(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("invalid type, expected struct WorkspaceConfig"));
  WorkspaceConfig c;
  // Rows are checked in table order, so with several bad members the error names the first row.
  // `fallback` has no effect on a required row.
  struct Field {
    const char* name;
    std::string* target;
    bool required;
    const char* fallback;
  };
  const Field fields[] = {{"id", &c.id, true, ""},
                          {"name", &c.name, true, ""},
                          {"icon", &c.icon, true, ""},
                          {"created_at", &c.created_at, true, ""},
                          {"owner_user_id", &c.owner_user_id, false, "unknown"},
                          {"owner_label", &c.owner_label, false, "Unknown"}};
  for (const auto& f : fields) {
    auto v = string_member(j, f.name, f.required, f.fallback);
    if (!v) return std::unexpected(v.error());
    *f.target = std::move(*v);
  }
  auto sync = j.find("sync");
  // An absent `sync` and a null one both mean that the space has no sync membership. Anything else
  // must be a complete object, because a half-read membership would be written back by the next
  // save.
  if (sync != j.end() && !sync->is_null()) {
    if (!sync->is_object()) return std::unexpected(std::string("invalid type for `sync`, expected struct SyncConfig"));
    SyncConfig s;
    auto enabled = sync->find("enabled");
    if (enabled == sync->end()) return std::unexpected(std::string("missing field `enabled`"));
    if (!enabled->is_boolean()) return std::unexpected(std::string("invalid type for `enabled`, expected a boolean"));
    s.enabled = enabled->get<bool>();
    auto origin = string_member(*sync, "origin_device_id", true, "");
    if (!origin) return std::unexpected(origin.error());
    s.origin_device_id = std::move(*origin);
    auto paired = string_member(*sync, "paired_at", true, "");
    if (!paired) return std::unexpected(paired.error());
    s.paired_at = std::move(*paired);
    auto trusted = string_list(*sync, "trusted_peers", true);
    if (!trusted) return std::unexpected(trusted.error());
    s.trusted_peers = std::move(*trusted);
    // The only optional member of `sync`: a manifest without it loads with an empty list, while a
    // missing `trusted_peers` is an error.
    auto pending = string_list(*sync, "pending_consent", false);
    if (!pending) return std::unexpected(pending.error());
    s.pending_consent = std::move(*pending);
    c.sync = std::move(s);
  }
  return c;
}

// Builds the object from the struct alone, so a member that `from_json` does not read is gone
// after a load and save. Optional owner fields that were absent come back written out with their
// default values.
std::string WorkspaceConfig::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["icon"] = icon;
  j["created_at"] = created_at;
  j["owner_user_id"] = owner_user_id;
  j["owner_label"] = owner_label;
  // No membership leaves the key out instead of writing null; `from_json` reads both the same way.
  if (sync) {
    Json s = Json::object();
    s["enabled"] = sync->enabled;
    s["origin_device_id"] = sync->origin_device_id;
    s["paired_at"] = sync->paired_at;
    s["trusted_peers"] = sync->trusted_peers;
    s["pending_consent"] = sync->pending_consent;
    j["sync"] = std::move(s);
  }
  return util::write_json_pretty(j);
}

std::expected<WorkspaceConfig, std::string> WorkspaceConfig::load(const fs::path& space_root) {
  fs::path path = workspace_config_path(space_root);
  auto text = platform::read_file(path);
  if (!text) return std::unexpected("Failed to read " + path.string() + ": " + text.error().message);
  if (!paths::is_valid_utf8(*text))
    return std::unexpected("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
  auto config = from_json(*text);
  if (!config) return std::unexpected("Failed to parse " + path.string() + ": " + config.error());
  return config;
}

// All text is checked before the replacement starts, so a refused configuration leaves the
// existing manifest as it was. A new text field needs its own check here, as the lists below name
// the fields one by one.
std::expected<void, std::string> WorkspaceConfig::save(const fs::path& space_root, const WorkspaceConfig& config) {
  fs::path dir = paths::vorn_dir(space_root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create " + dir.string() + ": " + ec.message());
  // Text that is not UTF-8 would make a file no reader accepts.
  for (const std::string* s :
       {&config.id, &config.name, &config.icon, &config.created_at, &config.owner_user_id, &config.owner_label}) {
    if (!paths::is_valid_utf8(*s))
      return std::unexpected(std::string("Failed to serialize config: invalid UTF-8 text"));
  }
  if (config.sync) {
    auto bad = [](const std::vector<std::string>& v) {
      for (const auto& s : v)
        if (!paths::is_valid_utf8(s)) return true;
      return false;
    };
    if (!paths::is_valid_utf8(config.sync->origin_device_id) || !paths::is_valid_utf8(config.sync->paired_at) ||
        bad(config.sync->trusted_peers) || bad(config.sync->pending_consent))
      return std::unexpected(std::string("Failed to serialize config: invalid UTF-8 text"));
  }
  fs::path path = workspace_config_path(space_root);
  if (auto written = platform::replace_file(path, config.to_json()); !written)
    return std::unexpected("Failed to write " + path.string() + ": " + written.error());
  return {};
}

std::expected<WorkspaceConfigLock, std::string> WorkspaceConfigLock::acquire(const fs::path& space_root) {
  fs::path dir = paths::vorn_dir(space_root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create " + dir.string() + ": " + ec.message());
  // The lock has its own file because the manifest is replaced by a rename. A lock held on the
  // manifest would stay with the old file, and the next writer would open the new one and find it
  // free.
  fs::path lock_path = dir / paths::kWorkspaceLockFile;
  // Waits until another holder lets go, so callers can stall here for as long as that holder's
  // cycle lasts.
  auto lock = platform::FileLock::acquire(lock_path, platform::LockMode::Exclusive, platform::LockWait::Block, true);
  if (!lock) return std::unexpected("Failed to lock " + lock_path.string() + ": " + lock.error().message);
  return WorkspaceConfigLock(std::move(*lock));
}

// The lock is taken before the load, so `change` sees the last saved state, and the local `lock`
// lives until the return, past the save. A slow `change` keeps other writers waiting.
std::expected<WorkspaceConfig, std::string> update_workspace_config(
    const fs::path& space_root, const std::function<bool(WorkspaceConfig&)>& change) {
  auto lock = WorkspaceConfigLock::acquire(space_root);
  if (!lock) return std::unexpected(lock.error());
  auto config = WorkspaceConfig::load(space_root);
  if (!config) return std::unexpected(config.error());
  // On false nothing is written, yet edits `change` made before returning false are still in the
  // returned configuration. A failed save returns the error instead of the configuration.
  if (change(*config)) {
    if (auto saved = WorkspaceConfig::save(space_root, *config); !saved) return std::unexpected(saved.error());
  }
  return config;
}

// Negative input gives "0", so the text is always plain digits.
std::string unix_secs_string(std::int64_t seconds) { return std::to_string(seconds < 0 ? 0 : seconds); }

std::string unix_now_secs_string() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return unix_secs_string(static_cast<std::int64_t>(secs));
}

}  // namespace vorn::workspace
