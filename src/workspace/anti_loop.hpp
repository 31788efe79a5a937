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
// `written_hashes` and the watched roots are each locked on their own.
//
// Two readers may ask about the same write: the sync engine's local watcher loop and the desktop's
// forwarder to the front-end each watch a space through a watch engine of their own, so both get
// the change of one own write, in either order. Each reader therefore uses up credits in a count
// of its own. While only one of them watches a path's space, the other's count follows along, so
// that a reader starting later finds no credits that only the first could have used.
//
// Keys: the path text after `paths::os_path_key` (long-path prefix dropped, '\' -> '/'), compared
// exactly — letter case counts, as it does for Linux paths. Callers pass absolute paths (the
// space root joined with the relative path), so one file is always named the same way.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn::workspace {

class AntiLoop {
 public:
  AntiLoop() = default;
  AntiLoop(const AntiLoop&) = delete;
  AntiLoop& operator=(const AntiLoop&) = delete;

  // Who asks whether a change is an echo.
  enum class Reader : std::uint8_t {
    Sync,      // the sync engine's local watcher loop (and anyone asking without saying)
    Frontend,  // the desktop's forwarder of watch events to the front-end
  };

  // Adds one credit for the path.
  void expect_write(std::string_view path);
  // True when a credit was outstanding for the path in the reader's count; then every outstanding
  // credit of the path is used up for that reader (one echo covers however many writes were
  // announced), and for any other reader that does not watch the path.
  bool is_echo(std::string_view path, Reader reader = Reader::Sync);

  // The reader watches the space at `root` until the same call is undone by `unwatch` (see
  // `watch_credits` for the scoped form). Calls nest.
  void watch(Reader reader, std::string_view root);
  void unwatch(Reader reader, std::string_view root);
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
  // Holds the path against the passes begun so far, and `later_passes` more (an empty folder
  // made for a peer is new to the watcher's folder memory, so the next pass to begin still
  // reports it). When the hold lapses, the credits issued up to now that no event used are
  // retired: a pass that began after the operation found nothing for them to cover.
  void hold(std::string_view path, std::uint64_t later_passes = 0);
  // True when the event of pass `pass` (0: not from a pass) is the echo of a held operation.
  bool held_for_pass(std::string_view path, std::uint64_t pass) const;
  // Events of pass `pass` of the space at `root` are being handled: that space's holds that only
  // earlier passes could see lapse.
  void pass_seen(std::uint64_t pass, std::string_view root);

  // Content hashes left to the chunking. A reconcile pass that finds a large file new or changed
  // in a space the sync engine's watcher loop watches leaves the file's content hash to that
  // loop's chunking, which reads the file anyway and records the hash of the very bytes it cut:
  // the file is read once, not twice. While the hash is owed, later passes do not read the file
  // for it; the loop settles it once the event is handled, whatever the outcome, and a space's
  // owed hashes go when its last Sync watch ends.
  //
  // Whether `reader` watches a space holding the path.
  bool watched_by(Reader reader, std::string_view path) const;
  // Owes the path's content hash to the chunking when the Sync reader watches it and holds no
  // credit for it (the sync layer's own write is cut by nobody); true then.
  bool owe_content_hash(std::string_view path);
  bool content_hash_owed(std::string_view path) const;
  void settle_content_hash(std::string_view path);

  // The counts of a key as they stand (absent keys: nullopt). For diagnostics and tests.
  std::optional<std::uint64_t> expected_count(std::string_view path) const;
  std::optional<std::uint64_t> consumed_count(std::string_view path, Reader reader = Reader::Sync) const;
  bool has_written_hash(std::string_view path) const;

 private:
  mutable std::mutex expected_mutex_;
  mutable std::mutex consumed_mutex_;
  mutable std::mutex hashes_mutex_;
  static constexpr std::size_t kReaders = 2;
  using Watching = std::array<bool, kReaders>;
  // Which readers watch a space holding the key.
  Watching watching(const std::string& key) const;
  // Raises the reader's used-up count of the key to `upto`, and that of every reader not
  // watching the key. Both credit mutexes must be held.
  void use_up(const std::string& key, Reader reader, std::uint64_t upto, const Watching& watching);

  std::unordered_map<std::string, std::uint64_t> expected_;
  std::array<std::unordered_map<std::string, std::uint64_t>, kReaders> consumed_;  // by reader
  mutable std::mutex watching_mutex_;
  std::vector<std::pair<Reader, std::string>> watched_roots_;  // root keys ending in '/', repeated per call
  std::unordered_map<std::string, std::string> written_hashes_;
  mutable std::mutex owed_mutex_;
  std::unordered_set<std::string> owed_hashes_;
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

// A reader's watch of one space, undone when the value goes.
class CreditsWatch {
 public:
  CreditsWatch(std::shared_ptr<AntiLoop> anti_loop, AntiLoop::Reader reader, std::string root);
  CreditsWatch(const CreditsWatch&) = delete;
  CreditsWatch& operator=(const CreditsWatch&) = delete;
  ~CreditsWatch();

 private:
  std::shared_ptr<AntiLoop> anti_loop_;
  AntiLoop::Reader reader_;
  std::string root_;
};

// The reader watches the space at `root` while the answer lives.
[[nodiscard]] inline std::unique_ptr<CreditsWatch> watch_credits(std::shared_ptr<AntiLoop> anti_loop,
                                                                 AntiLoop::Reader reader, std::string root) {
  if (!anti_loop) return nullptr;
  return std::make_unique<CreditsWatch>(std::move(anti_loop), reader, std::move(root));
}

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
