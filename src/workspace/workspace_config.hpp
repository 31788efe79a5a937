#pragma once

// A space's identity and sync membership: ".vorn/workspace.json". Changing it is load, modify,
// save; every such cycle holds the byte lock of ".vorn/workspace.lock" (`update_workspace_config`
// or `WorkspaceConfigLock`), so two writers never lose each other's change. The file is replaced
// atomically (temporary sibling, fsync, rename).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.hpp"

namespace vorn::workspace {

struct SyncConfig {
  bool enabled = true;
  std::string origin_device_id;  // empty when this device started the membership
  std::string paired_at;         // decimal seconds since 1970
  std::vector<std::string> trusted_peers;
  std::vector<std::string> pending_consent;
  bool operator==(const SyncConfig&) const = default;
};

struct WorkspaceConfig {
  std::string id;
  std::string name;
  std::string icon;
  std::string created_at;
  std::string owner_user_id = "unknown";
  std::string owner_label = "Unknown";
  std::optional<SyncConfig> sync;
  bool operator==(const WorkspaceConfig&) const = default;

  // Errors: "Failed to read {path}: {error}", "Failed to parse {path}: {error}".
  static std::expected<WorkspaceConfig, std::string> load(const std::filesystem::path& space_root);
  // Creates ".vorn" and replaces "workspace.json". Errors: "Failed to create {path}: {error}",
  // "Failed to serialize config: {error}", "Failed to write {path}: {error}". Callers that
  // change an existing file hold `WorkspaceConfigLock` (or use `update_workspace_config`).
  static std::expected<void, std::string> save(const std::filesystem::path& space_root, const WorkspaceConfig& config);

  // The reading rules; the error is the JSON reader's message or the missing/mistyped member.
  static std::expected<WorkspaceConfig, std::string> from_json(std::string_view text);
  // The pretty layout of the space manifest (two-space indent, no final newline).
  std::string to_json() const;
};

std::filesystem::path workspace_config_path(const std::filesystem::path& space_root);

// The exclusive byte lock on ".vorn/workspace.lock" (created with ".vorn" when missing, never
// removed) around a load-modify-save of "workspace.json".
class WorkspaceConfigLock {
 public:
  // Errors: "Failed to create {path}: {error}", "Failed to lock {path}: {error}".
  static std::expected<WorkspaceConfigLock, std::string> acquire(const std::filesystem::path& space_root);

 private:
  explicit WorkspaceConfigLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// Under the lock: load, let `change` modify the configuration, save when it returns true.
// Returns the configuration as it stands afterwards, or the lock, load or save error.
std::expected<WorkspaceConfig, std::string> update_workspace_config(
    const std::filesystem::path& space_root, const std::function<bool(WorkspaceConfig&)>& change);

// Whole seconds since 1970-01-01 UTC as decimal text (0 for a clock before 1970).
std::string unix_now_secs_string();
std::string unix_secs_string(std::int64_t seconds);

}  // namespace vorn::workspace
