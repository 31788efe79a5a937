#pragma once

// Which paths an extension request may touch, and the per-file locks that keep concurrent
// requests (in this process and in other programs sharing the data folder) off one file.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.hpp"

namespace vorn::extensions {

namespace fs = std::filesystem;

// The policy of one request and the locks it holds. Locks are released when it is dropped.
struct AccessPolicy {
  fs::path base_folder;
  std::vector<fs::path> allowed_roots;  // normalised
  std::vector<fs::path> named_files;    // normalised
  fs::path lock_folder;
  std::chrono::milliseconds lock_wait{10'000};
  // Refused even under a root or as a named file: the data folder (normalised), except the
  // extension's own data folder below it.
  fs::path data_folder;
  fs::path own_data_folder;
};

struct RequestLocks {
  std::mutex mutex;
  std::map<fs::path, platform::FileLock> held;
};

// An allowed path: `path` is the normalised path that file operations and locks use, `resolved`
// the text shown to people, and `anchor` the folder beneath which it is opened (the allowed root
// that holds it, or the parent folder of a named file).
struct AccessGrant {
  fs::path path;
  fs::path resolved;
  fs::path anchor;
};

fs::path strip_verbatim_prefix(const fs::path& path);
fs::path resolve_request_path(const fs::path& base, std::string_view path);
fs::path normalize_access_path(const fs::path& path);
// Each argument, and the value of a "--name=value" argument, resolved and normalised.
std::vector<fs::path> collect_request_paths(const std::vector<std::string>& arguments, const fs::path& base);

std::expected<AccessGrant, std::string> check_file_access(const AccessPolicy& policy, std::string_view path_text);

// "<32 hex>.lock": the first 16 bytes of SHA-256 over the Unicode lower case of the path text.
std::string lock_file_name(const fs::path& path);
std::expected<void, std::string> lock_request_file(const AccessPolicy& policy, RequestLocks& locks,
                                                   const fs::path& path);

// File operations beneath the grant's anchor; no symbolic link is followed below it.
// `max_bytes` bounds what is read: a larger file is refused unread.
std::expected<std::string, std::string> read_granted_file(const AccessGrant& grant, std::uint64_t max_bytes);
// Replaces the file atomically, creating its missing parent folders.
std::expected<void, std::string> write_granted_file(const AccessGrant& grant, std::string_view data);

}  // namespace vorn::extensions
