#pragma once

// The watch engine: keeps one space in step with its folder while it is open.
//
// File-system notifications for the space (inotify, recursive) reach a small handler on the
// watcher's thread, which reduces each to a `WatchSignal` and sends it into a bounded channel of
// 100 (waiting when it is full: back-pressure, never a lost signal). The engine task waits until
// the signals have been quiet for a settle window of 300 ms, then runs one reconcile pass on the
// blocking pool and sends the pass's `WorkspaceEvent`s, in order, to the caller's event channel.
// A folder that never goes quiet (a log appended to every 0.2 s) does not postpone the pass for
// ever: once the first signal of a burst is older than the maximum wait (2 s unless
// `WatchEngineOptions::max_wait` or VORN_WATCH_MAX_WAIT_MS says otherwise), the pass runs anyway
// and the next window starts afresh.
// A rename whose destination is a file is announced at once, ahead of the window. On opening, the
// engine deletes trash entries past the retention. Lost notifications (queue overflow, a lost
// watch) count as "everything changed": a full pass.
//
//   auto [tx, rx] = runtime::mpsc::channel<WorkspaceEvent>(kDesktopEventCapacity);
//   auto watch = start_watch_engine(root, space_id, std::move(tx));   // keep `watch` alive
//   ... co_await rx.recv() ...
//   watch.reset();   // stops notifications; the engine ends once it has read every signal
//
// The engine runs on the runtime the call names (or the calling thread's); its timer reads that
// runtime's clock, so tests drive the window with a manual clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "watcher/notify.hpp"
#include "watcher/reconciler.hpp"

namespace vorn::workspace {
class AntiLoop;
}

namespace vorn::watcher {

// Capacities of the channels around an engine.
inline constexpr std::size_t kSignalCapacity = 100;
inline constexpr std::size_t kDesktopEventCapacity = 100;  // the desktop's watch of a space
inline constexpr std::size_t kSyncEventCapacity = 256;     // a space's sync service
inline constexpr std::chrono::milliseconds kSettleWindow{300};
inline constexpr std::chrono::milliseconds kDefaultMaxSettleWait{2000};

// The longest a burst of changes may postpone a pass: VORN_WATCH_MAX_WAIT_MS (whole milliseconds,
// at least the settle window) when it is set and valid, else `kDefaultMaxSettleWait`.
std::chrono::milliseconds max_settle_wait_setting();

// What the handler tells the engine.
struct WatchSignal {
  enum class Kind : std::uint8_t {
    Changed,       // something outside ".vorn" changed
    Rename,        // a rename whose two halves were both seen; absolute paths as notified
    TrashChanged,  // something in ".vorn/trash" changed
  };
  Kind kind = Kind::Changed;
  fs::path from;
  fs::path to;
  bool operator==(const WatchSignal&) const = default;
};

// The handler's memory of rename sources waiting for their destination: by the notification's
// tracker (the rename cookie), plus one slot for a source without one. Sources moved out of the
// space never see their destination; only the newest `kMaxPendingRenames` are kept.
struct RenamePairing {
  static constexpr std::size_t kMaxPendingRenames = 1024;
  struct Pending {
    fs::path source;
    std::uint64_t arrival = 0;
  };
  std::map<std::uint32_t, Pending> by_tracker;
  std::map<std::uint64_t, std::uint32_t> order;  // arrival number -> tracker, to drop the oldest
  std::optional<fs::path> untracked;
  std::uint64_t arrivals = 0;

  void remember(std::optional<std::uint32_t> tracker, fs::path source);
  std::optional<fs::path> take(std::optional<std::uint32_t> tracker);
};

// True when a component of `path` is ".vorn".
bool has_vorn_component(const fs::path& path);

// Reduces a notification to a signal (or none). Paths are judged relative to `root` (the watched
// folder) when they lie below it.
std::optional<WatchSignal> classify_event(const notify::Notification& notification, RenamePairing& pairing,
                                          const fs::path& root = {});

// Owns the notifications of one engine. Dropping it stops them; the engine ends once it has read
// the signals still queued (a pass under way finishes and sends its events first; a due pass
// does not run).
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::unique_ptr<notify::Watcher> watcher) : watcher_(std::move(watcher)) {}
  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&&) noexcept = default;

  bool active() const { return watcher_ != nullptr; }
  void reset() { watcher_.reset(); }

 private:
  std::unique_ptr<notify::Watcher> watcher_;
};

struct WatchEngineOptions {
  // The sync service's credits of its own writes, handed to every pass.
  std::shared_ptr<workspace::AntiLoop> anti_loop;
  // Set to true once, after the first pass (whatever its outcome), then released.
  std::optional<runtime::watch::Sender<bool>> first_pass;
  // The runtime to run the engine on; the calling thread's when not given.
  std::optional<runtime::Handle> runtime;
  // The longest a burst of signals postpones a pass (never less than the settle window); the
  // setting of `max_settle_wait_setting` when not given.
  std::optional<std::chrono::milliseconds> max_wait;
};

// Starts watching `root` and spawns the engine. Errors: "Input watch path is neither a file nor
// a directory.", the notification layer's other texts, or "no task runtime to run the watch
// engine on". On error nothing keeps running.
std::expected<WatchHandle, std::string> start_watch_engine(const fs::path& root, std::string space_id,
                                                           runtime::mpsc::Sender<WorkspaceEvent> events,
                                                           WatchEngineOptions options = {});

}  // namespace vorn::watcher
