#pragma once

// The space manifest ".vorn/space-manifest.json": every known file's identity and fingerprints,
// the deletions not yet forgotten, and the last rename of each file. Every change is a
// load-modify-save under `ManifestLock`:
//
//   auto lock = ManifestLock::acquire(root);               // IoError on failure
//   auto m = SpaceManifest::load_or_new(root, space_id);   // ManifestUnreadable: refuse
//   ... change *m ...
//   m->save(root);
//
// A manifest that exists but cannot be read is never replaced by a new one: callers turn
// `ManifestUnreadable` into `manifest_read_error` and refuse their operation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "paths.hpp"
#include "platform/file_lock.hpp"

namespace vorn::workspace {

namespace fs = std::filesystem;
using platform::IoError;

struct FileMeta {
  std::uint64_t size = 0;
  std::uint64_t updated_at = 0;  // seconds since 1970
  std::string fast_hash{};
  std::string last_known_hash{};
  std::string crdt_id{};
  std::string content_hash{};  // written only when not empty
  bool operator==(const FileMeta&) const = default;
};

struct DeletionRecord {
  std::string content_hash;
  std::uint64_t deleted_at = 0;
  std::set<std::string> confirmed_by;  // sorted by bytes, no duplicates
  bool operator==(const DeletionRecord&) const = default;
};

struct RenameRecord {
  std::string from;
  std::string to;
  std::uint64_t seq = 0;
  std::uint64_t renamed_at = 0;
  bool operator==(const RenameRecord&) const = default;
};

// A load that must not be taken for a missing manifest.
struct ManifestUnreadable {
  std::string last_error;  // "read: ..." or "parse: ..."
  unsigned attempts = 0;
};

inline constexpr unsigned kManifestLoadAttempts = 5;
inline constexpr std::chrono::milliseconds kManifestLoadPause{2};

struct SpaceManifest {
  std::string space_id;
  std::map<std::string, FileMeta> files;          // relative path -> file
  std::map<std::string, DeletionRecord> deleted;  // relative path -> deletion
  std::map<std::string, RenameRecord> renamed;    // crdt_id -> last rename

  bool operator==(const SpaceManifest&) const = default;

  // Parses the file's text by the reading rules; the error is the JSON reader's message.
  static std::expected<SpaceManifest, std::string> from_json(std::string_view text);
  // The file's text: two-space pretty print, no final newline.
  std::string to_json() const;

  // Reads "<root>/.vorn/space-manifest.json" with up to 5 attempts. nullopt: the space never had
  // a manifest. The temporary files of manifest writes (".vorn.tmp.") are no sign of a lost
  // manifest, since a rename-based replace never removes the old file: beside a missing manifest,
  // one holding a complete manifest of this space (its id from "workspace.json") is put in place
  // and read, and the others are removed, leaving the manifest absent; beside a manifest that was
  // read, those last changed before the lock was taken are removed. Both need the manifest lock:
  // they run when this thread holds `ManifestLock` for the root or the lock is free. Otherwise,
  // or when a complete temporary manifest lies there and no id tells whose it is, a missing
  // manifest beside temporary files is unreadable.
  static std::expected<std::optional<SpaceManifest>, ManifestUnreadable> load(const fs::path& root);
  // As `load`, but no manifest gives a new empty one with `space_id` (which also identifies an
  // interrupted first write of this space). A manifest read from disk keeps its own id.
  static std::expected<SpaceManifest, ManifestUnreadable> load_or_new(const fs::path& root, std::string_view space_id);

  // Creates ".vorn/states" and writes the file with the atomic write. The caller holds the lock.
  std::expected<void, IoError> save(const fs::path& root) const;

  // Removes the path from `files` and records its deletion. Without hash bytes an existing
  // record that knows a hash stays unchanged.
  void record_deletion(const std::string& relative_path, std::optional<std::span<const std::uint8_t>> content_hash,
                       std::uint64_t deleted_at);
};

fs::path manifest_path(const fs::path& root);

// "space-manifest.json exists but could not be read after {attempts} attempts: {last_error}".
IoError manifest_read_error(const ManifestUnreadable& unreadable);

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The exclusive byte lock on ".vorn/space-manifest.lock" around a load-modify-save, across
// threads and processes. Dropping the guard releases it; the lock file stays.
class ManifestLock {
 public:
  // Creates ".vorn/states", opens the lock file and waits for the lock.
  static std::expected<ManifestLock, IoError> acquire(const fs::path& root);

  ManifestLock(ManifestLock&&) noexcept;
  ManifestLock& operator=(ManifestLock&&) noexcept;
  ~ManifestLock();

 private:
  ManifestLock(platform::FileLock lock, std::string key);
  void forget();
  std::optional<platform::FileLock> lock_;
  std::string key_;
};

// Diagnostics: how often each space's manifest was parsed and written whole.
struct ManifestStats {
  std::uint64_t parses = 0;
  std::uint64_t parse_bytes = 0;
  std::uint64_t saves = 0;
  std::uint64_t save_bytes = 0;
  std::uint64_t save_us = 0;
};
// The canonical form of the root, or the root unchanged when it cannot be made canonical.
std::string manifest_stats_key(const fs::path& root);
ManifestStats manifest_stats(const fs::path& root);

namespace detail {
using Sleeper = std::function<void(std::chrono::milliseconds)>;
std::expected<std::optional<SpaceManifest>, ManifestUnreadable> load(const fs::path& root,
                                                                     std::optional<std::string_view> space_id,
                                                                     const Sleeper& sleep);
}  // namespace detail

}  // namespace vorn::workspace
