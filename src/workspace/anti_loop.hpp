#pragma once

// Credits for the program's own writes. Before the program writes a path of a space it adds a
// credit for that path; when a watcher then reports a change of the path while a credit is
// outstanding, the change is the echo of that write and is dropped instead of being sent back
// to the peers. Beside the credits the registry keeps, per path, the fast hash of the peer
// content the sync engine last wrote over an existing file, which the reconciler takes.
//
// One registry per process, shared by reference. Every operation may be called from any thread
// (async tasks, blocking-pool jobs, the notification thread): the tables sit behind plain
// mutexes held for one lookup and update only. `expected` is always locked before `consumed`;
// `written_hashes` is locked on its own.
//
// Keys: the path text after `paths::os_path_key` (long-path prefix dropped, '\' -> '/'), compared
// exactly — letter case counts, as it does for Linux paths. Callers pass absolute paths (the
// space root joined with the relative path), so one file is always named the same way.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn::workspace {

class AntiLoop {
 public:
  AntiLoop() = default;
  AntiLoop(const AntiLoop&) = delete;
  AntiLoop& operator=(const AntiLoop&) = delete;

  // Adds one credit for the path.
  void expect_write(std::string_view path);
  // True when a credit was outstanding for the path; then every outstanding credit of the path is
  // used up (one echo covers however many writes were announced).
  bool is_echo(std::string_view path);
  // Takes back one credit for a write that did not happen (never below 0; the key is created).
  void withdraw(std::string_view path);

  // Records the fast hash of the content just written over an existing file, replacing an
  // earlier record.
  void record_written_hash(std::string_view path, std::string fast_hash);
  // Removes and returns the recorded hash. When one was taken, the path's used-up count is set to
  // its issued count, so echo checks answer no until a new credit is issued.
  std::optional<std::string> take_written_hash(std::string_view path);

  // Removes the path's key from all three tables (used when sync stops for files that had a
  // CRDT actor).
  void forget(std::string_view path);

  // The counts of a key as they stand (absent keys: nullopt). For diagnostics and tests.
  std::optional<std::uint64_t> expected_count(std::string_view path) const;
  std::optional<std::uint64_t> consumed_count(std::string_view path) const;
  bool has_written_hash(std::string_view path) const;

 private:
  mutable std::mutex expected_mutex_;
  mutable std::mutex consumed_mutex_;
  mutable std::mutex hashes_mutex_;
  std::unordered_map<std::string, std::uint64_t> expected_;
  std::unordered_map<std::string, std::uint64_t> consumed_;
  std::unordered_map<std::string, std::string> written_hashes_;
};

// The key of a path in the tables.
std::string anti_loop_key(std::string_view path);

// Free-function forms under the names the callers use.
inline void anti_loop_expect_write(AntiLoop& anti_loop, std::string_view path) { anti_loop.expect_write(path); }
inline bool anti_loop_is_echo(AntiLoop& anti_loop, std::string_view path) { return anti_loop.is_echo(path); }
inline void anti_loop_withdraw(AntiLoop& anti_loop, std::string_view path) { anti_loop.withdraw(path); }
inline std::optional<std::string> anti_loop_take_written_hash(AntiLoop& anti_loop, std::string_view path_key) {
  return anti_loop.take_written_hash(path_key);
}

}  // namespace vorn::workspace
