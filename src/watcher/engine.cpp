/*
 * Turns file notifications for one space folder into workspace events. `start_watch_engine`
 * installs a callback that sorts notifications through `classify_event` and puts signals on a
 * channel; the engine coroutine reads them, waits until they pause for a settle window or a
 * maximum wait is over, then has `run_pass` reconcile the folder against the manifest and sends
 * the events found. A file rename inside the space is announced ahead of that pass. The coroutine
 * owns the manifest and lends it to the blocking job for each pass, while the rename memory
 * belongs to the callback and sits behind a mutex.
 */
#include "watcher/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

#include "paths.hpp"
#include "runtime/time.hpp"
#include "trash.hpp"
#include "util/log.hpp"
#include "workspace/anti_loop.hpp"

namespace vorn::watcher {

namespace {

// The watched folder as the notification layer names it: absolute, without a trailing '/'.
fs::path watch_root(const fs::path& root) {
  std::error_code ec;
  // The trailing '/' is cut below because it would give the path an empty last component, and
  // below_root would then match no child. The root "/" itself is kept.
  fs::path absolute = fs::absolute(root, ec);
  if (ec) return root;
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// `path` relative to `root` when it lies below it (or is it: then empty); nullopt otherwise.
std::optional<fs::path> below_root(const fs::path& root, const fs::path& path) {
  if (root.empty()) return std::nullopt;
  // Compares whole components, so "/data/ab" is not below "/data/a".
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (r != root.end()) return std::nullopt;
  fs::path relative;
  for (; p != path.end(); ++p) relative /= *p;
  return relative;
}

// The path as classification sees it: relative to the space when below it, else as it is.
fs::path judged(const fs::path& root, const fs::path& path) {
  // Without this, a space that itself lies under a ".vorn" folder would have all its files taken
  // for internal ones.
  auto relative = below_root(root, path);
  return relative ? *relative : path;
}

bool inside_vorn(const fs::path& root, const fs::path& path) { return has_vorn_component(judged(root, path)); }

// The first ".vorn" component of the path is followed directly by "trash".
bool inside_trash(const fs::path& root, const fs::path& path) {
  const fs::path relative = judged(root, path);
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    if (*it != paths::kVornDir) continue;
    auto next = std::next(it);
    // Only the first ".vorn" decides: ".vorn/states/.vorn/trash" is not in the trash, nor is a
    // path that ends at ".vorn".
    return next != relative.end() && *next == paths::kTrashDir;
  }
  return false;
}

bool names_a_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts; a path that is gone does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct EngineState {
  fs::path root;
  std::string space_id;
  runtime::mpsc::Receiver<WatchSignal> signals;
  runtime::mpsc::Sender<WorkspaceEvent> events;
  std::shared_ptr<workspace::AntiLoop> anti_loop;
  // Told true once the first pass has ended, then dropped.
  std::optional<runtime::watch::Sender<bool>> first_pass;
  SpaceManifest manifest;
  std::chrono::milliseconds max_wait = kDefaultMaxSettleWait;
  // A reconcile pass is due when the current window closes.
  bool dirty = false;
  // A trash event is due when the current window closes.
  bool trash_changed = false;
  // The folders the last pass saw: an empty folder new since then is reported. Shared with the
  // pass that runs on the blocking pool, which can outlive an engine stopped meanwhile.
  std::shared_ptr<FolderMemory> folders = std::make_shared<FolderMemory>();
};

SpaceManifest empty_manifest(const std::string& space_id) {
  SpaceManifest m;
  m.space_id = space_id;
  return m;
}

asio::awaitable<void> handle_signal(EngineState& e, WatchSignal signal) {
  switch (signal.kind) {
    case WatchSignal::Kind::Changed: e.dirty = true; co_return;
    case WatchSignal::Kind::TrashChanged: e.trash_changed = true; co_return;
    case WatchSignal::Kind::Rename: break;
  }
  // Set for a rename too: the announcement comes in addition to the pass and does not replace it.
  e.dirty = true;
  if (!names_a_file(signal.to)) {
    log::debug("", "rename_not_a_file", "not a file, leaving it to the reconcile pass: " + signal.to.string());
    co_return;
  }
  auto from = below_root(e.root, signal.from);
  auto to = below_root(e.root, signal.to);
  // Both ends must lie below the root and differ from it; a move into or out of the space, or of
  // the space folder itself, is left to the pass.
  if (!from || !to || from->empty() || to->empty()) co_return;
  log::debug("", "rename_announced",
             "announcing rename ahead of the settle window: " + from->string() + " -> " + to->string());
  auto sent = co_await e.events.send(WorkspaceEvent::renamed(from->string(), to->string()));
  (void)sent;  // a closed event channel only loses the announcement
}

struct PassOutcome {
  std::expected<std::vector<WorkspaceEvent>, ReconcileError> result;
  SpaceManifest manifest;
};

asio::awaitable<void> run_pass(EngineState& e) {
  log::debug("", "reconcile_started", "FS settled, reconciling space: " + e.space_id);
  // Taken before the job starts and stamped on every event of this pass further down; 0 when there
  // is no anti-loop.
  const std::uint64_t pass = e.anti_loop ? e.anti_loop->begin_pass() : 0;
  // The folder memory is the engine's own and only one pass runs at a time.
  auto job_fn = [root = e.root, manifest = std::move(e.manifest), anti_loop = e.anti_loop,
                 folders = e.folders]() mutable {
    PassOptions options;
    // A raw pointer is enough here, since the job's own shared_ptr keeps the memory alive even if
    // the engine goes away.
    options.folders = folders.get();
    auto result = reconcile_space(root, manifest, anti_loop.get(), options);
    return PassOutcome{std::move(result), std::move(manifest)};
  };
  e.manifest = empty_manifest(e.space_id);  // placeholder while the job holds the manifest
  auto job = runtime::spawn_blocking(std::move(job_fn));
  auto outcome = co_await job.join();

  // Comes before the outcome is examined, so whoever waits for the first pass is released even
  // when it failed.
  if (e.first_pass) {
    (void)e.first_pass->send(true);
    e.first_pass.reset();
  }

  if (!outcome) {
    // The manifest that was moved into the job is lost with it, so the next pass compares against
    // an empty one.
    e.manifest = empty_manifest(e.space_id);
    log::error("RECONCILE", "reconcile_panicked", "skipping this pass: " + outcome.error().message,
               {{"space_id", e.space_id}});
    co_return;
  }
  // Taken back before the result is checked: a pass that reports an error still returns the
  // manifest, as reconcile_space left it.
  e.manifest = std::move(outcome->manifest);
  if (!outcome->result) {
    log::error("RECONCILE", "reconcile_skipped", "skipping this pass: " + outcome->result.error().message,
               {{"space_id", e.space_id}});
    co_return;
  }
  const auto& events = *outcome->result;
  log::info("SYNC-INVESTIGATION", "reconcile_events",
            "Watcher generated " + std::to_string(events.size()) + " events after reconcile");
  for (const auto& found : events) {
    WorkspaceEvent event = found;
    event.pass = pass;
    auto sent = co_await e.events.send(event);
    // A failed send is logged and the remaining events are still tried.
    if (!sent)
      log::error("", "event_broadcast_failed", "Failed to broadcast workspace event: " + sent.error().message());
  }
}

// Takes the state by value, so it lives in the coroutine frame until the signal channel closes and
// the loop returns.
asio::awaitable<void> run_watcher_engine(std::unique_ptr<EngineState> state) {
  EngineState& e = *state;

  // Start: the states folder (never the space folder itself: a missing space stays missing).
  struct stat st {};
  if (::stat(e.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto made = paths::ensure_states_dir(e.root); !made)
      log::error("", "states_dir_failed",
                 "Failed to create .vorn/states for " + e.space_id + ": " + made.error().message);
  } else {
    log::error("", "states_dir_failed",
               "Failed to create .vorn/states for " + e.space_id + ": the space folder is not there");
  }

  // Trash entries past the retention go when the space opens.
  auto purge_fn = [root = e.root] {
    const trash::Retention retention = trash::current_retention();
    return trash::purge_past_retention(root, retention.max_bytes, retention.max_age_days);
  };
  auto purge = runtime::spawn_blocking(std::move(purge_fn));
  // Awaited before the first signal is read; signals that arrive meanwhile wait in the channel.
  auto purged = co_await purge.join();
  if (purged && !purged->empty()) {
    log::info("TRASH", "trash_retention", "deleted for good on opening the space, past retention",
              {{"count", std::to_string(purged->size())}});
  }

  for (;;) {
    // Idle: wait for a signal.
    auto first = co_await e.signals.recv();
    if (!first) co_return;
    co_await handle_signal(e, std::move(*first));

    // Settling: every signal starts the window again, but never past the maximum wait counted
    // from the burst's first signal, so a file that keeps changing is still read and sent.
    const runtime::Instant latest = runtime::now() + e.max_wait;
    for (;;) {
      // If the window were 1 s and the maximum 5 s, a signal 4.5 s into the burst would make the
      // pass due at 5 s and not at 5.5 s.
      const runtime::Instant due = std::min(runtime::now() + kSettleWindow, latest);
      auto next = co_await runtime::race(e.signals.recv(), runtime::sleep_until(due));
      // Index 0 is a signal, otherwise the timer ran out and the window is over.
      if (next.index() == 0) {
        auto& signal = std::get<0>(next);
        if (!signal) co_return;  // the handle is gone: a due pass is dropped
        co_await handle_signal(e, std::move(*signal));
        // Past the limit the signal just handled does not extend the window; its flag is already
        // set, so the work below covers it.
        if (runtime::now() < latest) continue;
      }
      if (runtime::now() >= latest)
        log::debug("", "settle_wait_capped",
                   "FS still changing after the maximum wait, reconciling anyway: " + e.space_id);
      if (e.trash_changed) {
        auto sent = co_await e.events.send(WorkspaceEvent::trash_changed());
        (void)sent;
      }
      if (e.dirty) co_await run_pass(e);
      // Signals are not handled while the pass runs, so clearing the flags only now loses none:
      // later ones are still in the channel and open the next burst.
      e.dirty = false;
      e.trash_changed = false;
      break;
    }
  }
}

// Used by the notification callback. The mutex guards `pairing`; `root` is set before the callback
// starts and is read without it.
struct HandlerState {
  fs::path root;
  std::mutex mutex;
  RenamePairing pairing;
};

}  // namespace

// ---- rename pairing -------------------------------------------------------------------------------

void RenamePairing::remember(std::optional<std::uint32_t> tracker, fs::path source) {
  // Without a tracker there is a single slot, and a newer source replaces the one waiting there.
  if (!tracker) {
    untracked = std::move(source);
    return;
  }
  // A tracker seen again must lose its old place in `order`, or two entries would name it and
  // dropping the older would remove the new source.
  if (auto old = by_tracker.find(*tracker); old != by_tracker.end()) order.erase(old->second.arrival);
  const std::uint64_t arrival = arrivals++;
  by_tracker.insert_or_assign(*tracker, Pending{std::move(source), arrival});
  order.emplace(arrival, *tracker);
  // `order` is keyed by a rising arrival number, so its first entry is the oldest. Both maps are
  // erased together to keep one entry each per tracker.
  while (by_tracker.size() > kMaxPendingRenames) {
    auto oldest = order.begin();
    by_tracker.erase(oldest->second);
    order.erase(oldest);
  }
}

std::optional<fs::path> RenamePairing::take(std::optional<std::uint32_t> tracker) {
  if (!tracker) {
    std::optional<fs::path> taken = std::move(untracked);
    // Moving from an optional leaves it engaged, so without the reset the next call would return a
    // stale path.
    untracked.reset();
    return taken;
  }
  auto it = by_tracker.find(*tracker);
  if (it == by_tracker.end()) return std::nullopt;
  fs::path source = std::move(it->second.source);
  // Uses `it`, so it has to come before the erase that invalidates it.
  order.erase(it->second.arrival);
  by_tracker.erase(it);
  return source;
}

// ---- classification -----------------------------------------------------------------------------

bool has_vorn_component(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == paths::kVornDir; });
}

// Decides what a notification means for the space: nullopt for activity within ".vorn", Rename for
// a move with a known, visible source, Changed for the rest. It updates `pairing`, so the caller
// must hold the lock that guards it and pass notifications in order.
std::optional<WatchSignal> classify_event(const notify::Notification& n, RenamePairing& pairing, const fs::path& root) {
  using notify::Kind;
  const WatchSignal changed{WatchSignal::Kind::Changed, {}, {}};
  if (n.kind == Kind::RenameFrom && !n.paths.empty()) {
    const fs::path& source = n.paths.front();
    // Remembered even inside ".vorn", so the matching RenameTo can tell an internal source from an
    // unknown one.
    pairing.remember(n.tracker, source);
    if (inside_vorn(root, source)) return std::nullopt;
    return changed;
  }
  if (n.kind == Kind::RenameTo && !n.paths.empty()) {
    std::optional<fs::path> source = pairing.take(n.tracker);
    if (!source && n.tracker && n.paired_from) source = n.paired_from;  // dropped from the memory
    const fs::path& destination = n.paths.front();
    const bool source_outside = source && !inside_vorn(root, *source);
    if (inside_vorn(root, destination)) {
      // A file moved from the space into ".vorn" has left its old place, which is a change. With
      // an internal or unknown source it is ignored.
      if (source_outside) return changed;
      return std::nullopt;
    }
    if (!source) return changed;
    const std::string name = source->filename().string();
    // A dot-name as source is typical of saving through a temporary file: ".a.tmp" to "a.md" is a
    // Changed, while "a.md" to "b.md" is a Rename.
    if (source_outside && !name.empty() && name.front() != '.')
      return WatchSignal{WatchSignal::Kind::Rename, *source, destination};
    return changed;
  }
  // One path inside ".vorn" drops the whole notification; one without paths counts as a change.
  for (const auto& path : n.paths) {
    if (inside_vorn(root, path)) return std::nullopt;
  }
  return changed;
}

// ---- starting -----------------------------------------------------------------------------------

std::chrono::milliseconds max_settle_wait_setting() {
  const char* text = std::getenv("VORN_WATCH_MAX_WAIT_MS");
  if (text == nullptr || *text == '\0') return kDefaultMaxSettleWait;
  long long ms = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, ms);
  // The whole text must be a number: "5000ms" stops at the 'm' and is refused, as are an
  // overflowing value and one shorter than the settle window.
  if (ec != std::errc{} || ptr != end || ms < kSettleWindow.count()) {
    log::warn("WATCHER", "max_wait_setting_ignored",
              std::string("VORN_WATCH_MAX_WAIT_MS is not a number of milliseconds of at least ") +
                  std::to_string(kSettleWindow.count()) + "; using " + std::to_string(kDefaultMaxSettleWait.count()));
    return kDefaultMaxSettleWait;
  }
  return std::chrono::milliseconds(ms);
}

std::expected<WatchHandle, std::string> start_watch_engine(const fs::path& root, std::string space_id,
                                                           runtime::mpsc::Sender<WorkspaceEvent> events,
                                                           WatchEngineOptions options) {
  std::optional<runtime::Handle> rt = options.runtime;
  if (!rt) rt = runtime::Handle::try_current();
  if (!rt) return std::unexpected(std::string("no task runtime to run the watch engine on"));

  const fs::path absolute = watch_root(root);
  auto [signal_tx, signal_rx] = runtime::mpsc::channel<WatchSignal>(kSignalCapacity);
  // The first pass runs one settle window after the engine starts.
  (void)signal_tx.try_send(WatchSignal{WatchSignal::Kind::Changed, {}, {}});

  // Shared, so copies of the callback use the same lock and rename memory.
  auto shared = std::make_shared<HandlerState>();
  shared->root = absolute;
  auto on_watch_event = [shared, tx = std::move(signal_tx)](notify::Notification n) {
    if (n.kind == notify::Kind::RescanNeeded) {
      // Notifications were lost: look at everything again, the trash included.
      (void)tx.send_blocking(WatchSignal{WatchSignal::Kind::TrashChanged, {}, {}});
      (void)tx.send_blocking(WatchSignal{WatchSignal::Kind::Changed, {}, {}});
      return;
    }
    // Checked apart from classify_event, which ignores most activity under ".vorn". Moving a file
    // from the space into the trash sends both TrashChanged and Changed.
    const bool trash =
        std::any_of(n.paths.begin(), n.paths.end(), [&](const fs::path& p) { return inside_trash(shared->root, p); });
    if (trash) (void)tx.send_blocking(WatchSignal{WatchSignal::Kind::TrashChanged, {}, {}});
    std::optional<WatchSignal> signal;
    {
      // Released before the send, which can block while the channel is full.
      std::lock_guard lock(shared->mutex);
      signal = classify_event(n, shared->pairing, shared->root);
    }
    if (signal) (void)tx.send_blocking(std::move(*signal));
  };

  // Started before the engine is spawned: early changes wait in the channel, and a failed start
  // leaves no coroutine behind.
  auto watcher = notify::Watcher::start(absolute, std::move(on_watch_event));
  if (!watcher) return std::unexpected(watcher.error());

  auto state = std::make_unique<EngineState>();
  state->root = absolute;
  state->space_id = space_id;
  state->signals = std::move(signal_rx);
  state->events = std::move(events);
  state->anti_loop = std::move(options.anti_loop);
  state->first_pass = std::move(options.first_pass);
  state->manifest = empty_manifest(space_id);
  // The environment setting is read even when the option is given, because value_or evaluates its
  // argument. The lower bound keeps the limit from cutting the first settle window short.
  state->max_wait = std::max(options.max_wait.value_or(max_settle_wait_setting()),
                             std::chrono::duration_cast<std::chrono::milliseconds>(kSettleWindow));
  rt->spawn(run_watcher_engine(std::move(state)));
  return WatchHandle(std::move(*watcher));
}

}  // namespace vorn::watcher
