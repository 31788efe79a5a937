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

  // Reconcile passes and the holds of finished peer operations. A pass that began before a
  // peer's deletion or rename had updated the manifest can still report it after the
  // operation's credits are gone (withdrawn, or used up by the rename's early announcement).
  // The operation holds its paths when it is done; a hold answers "echo" for the events of every
  // pass that had begun by then, and lapses once events of a later pass are handled.
  //
  // Numbers the pass about to begin (the first is 1).
  std::uint64_t begin_pass();
  // Holds the path against the passes begun so far. When the hold lapses, the credits issued
  // up to now that no event used are retired: a pass that began after the operation found
  // nothing for them to cover.
  void hold(std::string_view path);
  // True when the event of pass `pass` (0: not from a pass) is the echo of a held operation.
  bool held_for_pass(std::string_view path, std::uint64_t pass) const;
  // Events of pass `pass` of the space at `root` are being handled: that space's holds that only
  // earlier passes could see lapse.
  void pass_seen(std::uint64_t pass, std::string_view root);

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
  mutable std::mutex holds_mutex_;
  std::uint64_t passes_begun_ = 0;
  struct Hold {
    std::uint64_t passes = 0;    // passes begun when held
    std::uint64_t expected = 0;  // credits issued by then
  };
  std::unordered_map<std::string, Hold> holds_;
};

// The key of a path in the tables.
std::string anti_loop_key(std::string_view path);

// Free-function forms under the names the callers use.
inline void anti_loop_expect_write(AntiLoop& anti_loop, std::string_view path) { anti_loop.expect_write(path); }
inline bool anti_loop_is_echo(AntiLoop& anti_loop, std::string_view path) { return anti_loop.is_echo(path); }
// The echo test of a watcher event: a credit (used up), or a hold that covers the event's pass.
inline bool anti_loop_is_echo_of_pass(AntiLoop& anti_loop, std::string_view path, std::uint64_t pass) {
  const bool credit = anti_loop.is_echo(path);
  return credit || anti_loop.held_for_pass(path, pass);
}
inline void anti_loop_withdraw(AntiLoop& anti_loop, std::string_view path) { anti_loop.withdraw(path); }
inline std::optional<std::string> anti_loop_take_written_hash(AntiLoop& anti_loop, std::string_view path_key) {
  return anti_loop.take_written_hash(path_key);
}

}  // namespace vorn::workspace
