#pragma once

// The local person's identity and devices: "user-identity.json" in the desktop shell's
// application-data folder. Replaced atomically; a file that cannot be parsed is moved aside to
// "user-identity.json.bak" and reads as no identity.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::workspace {

inline constexpr std::string_view kUserIdentityFile = "user-identity.json";

struct DeviceEntry {
  std::string device_id;
  std::string device_name;
  std::uint64_t added_at = 0;  // seconds since 1970
  bool operator==(const DeviceEntry&) const = default;
};

struct UserIdentity {
  std::string user_id;
  std::string label;
  bool is_anonymous = false;
  std::vector<DeviceEntry> devices;
  bool operator==(const UserIdentity&) const = default;

  // The compact answer to the front-end (same keys, same order, no white space).
  std::string to_json() const;
  // The file's two-space pretty layout.
  std::string to_pretty_json() const;
  // Every key required, other keys ignored.
  static std::expected<UserIdentity, std::string> from_json(std::string_view text);
};

// Resolves the application-data folder (the desktop shell's path resolver), or its error text.
using AppDataResolver = std::function<std::expected<std::filesystem::path, std::string>()>;
// The desktop program's application-data folder: "<roaming app data>/io.vorn.app".
std::expected<std::filesystem::path, std::string> desktop_app_data_dir();

// The folder (created when missing) joined with "user-identity.json".
std::expected<std::filesystem::path, std::string> user_identity_path(const AppDataResolver& resolve);
// nullopt when there is no file, or when it could not be parsed (it is then moved aside).
std::expected<std::optional<UserIdentity>, std::string> load_user_identity(const AppDataResolver& resolve);
std::expected<void, std::string> save_user_identity(const UserIdentity& identity, const AppDataResolver& resolve);

}  // namespace vorn::workspace
