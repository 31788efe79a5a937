// Watching the open space: the watch engine's events reach the front-end as workspace events,
// without the echoes of the program's own writes.

#include "commands/watch.hpp"

#include <algorithm>
#include <system_error>

#include "commands/common.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "watcher/engine.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/hasher.hpp"

namespace vorn::desktop::commands {

namespace {

// Enough for the writes of one settle window; older records of a path that is never watched go.
constexpr std::size_t kRecordsPerPath = 16;

// True when the file holds one of `ours`, or when nothing was recorded (a writer that does not
// record its bytes), or when the file cannot be read (its deletion is reported on its own).
bool holds_our_bytes(const fs::path& file, const std::vector<std::string>& ours) {
  if (ours.empty()) return true;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return true;
  auto hash = workspace::fast_hash_of_file(file, size);
  if (!hash) return true;
  return std::find(ours.begin(), ours.end(), *hash) != ours.end();
}

}  // namespace

void WrittenBytes::record(std::string_view path, std::string fast_hash) {
  std::string key = workspace::anti_loop_key(path);
  std::lock_guard lock(mutex_);
  auto& list = hashes_[std::move(key)];
  if (list.size() >= kRecordsPerPath) list.erase(list.begin());
  list.push_back(std::move(fast_hash));
}

std::vector<std::string> WrittenBytes::take(std::string_view path) {
  const std::string key = workspace::anti_loop_key(path);
  std::lock_guard lock(mutex_);
  auto it = hashes_.find(key);
  if (it == hashes_.end()) return {};
  std::vector<std::string> out = std::move(it->second);
  hashes_.erase(it);
  return out;
}

WrittenBytes& written_bytes() {
  static WrittenBytes record;
  return record;
}

asio::awaitable<void> forward_watch_events(std::string space_path, std::shared_ptr<workspace::AntiLoop> anti_loop,
                                           runtime::mpsc::Receiver<watcher::WorkspaceEvent> events,
                                           std::shared_ptr<FrontendEmitter> emitter) {
  using Kind = watcher::WorkspaceEvent::Kind;
  using Reader = workspace::AntiLoop::Reader;
  const fs::path root(space_path);
  // A running sync reports the same writes from a watch engine of its own: its loop keeps its
  // own count of the credits this task uses up.
  const auto credits = workspace::watch_credits(anti_loop, Reader::Frontend, space_path);
  while (true) {
    auto next = co_await events.recv();
    if (!next) break;
    const watcher::WorkspaceEvent& ev = *next;
    // A path that is not text cannot travel in a payload.
    if (!util::is_valid_utf8(ev.path) || !util::is_valid_utf8(ev.from) || !util::is_valid_utf8(ev.to)) continue;
    switch (ev.kind) {
      case Kind::Created: {
        (void)anti_loop->is_echo((root / ev.path).string(), Reader::Frontend);
        (void)written_bytes().take((root / ev.path).string());
        emitter->emit("workspace-file-created", util::Json(ev.path));
        break;
      }
      case Kind::Modified: {
        const fs::path file = root / ev.path;
        const bool credited = anti_loop->is_echo(file.string(), Reader::Frontend);
        const std::vector<std::string> ours = written_bytes().take(file.string());
        if (credited && holds_our_bytes(file, ours)) {
          log::debug("WATCHER", "own_write_suppressed", "suppressed our own write: " + ev.path);
          break;
        }
        if (credited) {
          log::info("WATCHER", "outside_edit_after_own_write",
                    "the file no longer holds what we wrote: an outside edit, reported", {{"path", ev.path}});
        }
        emitter->emit("workspace-file-modified", util::Json(ev.path));
        break;
      }
      case Kind::Deleted: emitter->emit("workspace-file-deleted", util::Json(ev.path)); break;
      case Kind::Renamed: {
        util::Json payload = util::Json::object();
        payload["oldPath"] = ev.from;
        payload["newPath"] = ev.to;
        emitter->emit("workspace-file-renamed", payload);
        break;
      }
      case Kind::FolderCreated:
      case Kind::FolderDeleted: break;  // the tree shows folders as it lists them
      case Kind::TrashChanged: {
        util::Json payload = util::Json::object();
        payload["spacePath"] = space_path;
        emitter->emit("workspace-trash-changed", payload);
        break;
      }
    }
  }
}

namespace {

// The application as the forwarder's emitter (the application outlives every task).
class AppEmitter final : public FrontendEmitter {
 public:
  explicit AppEmitter(App& app) : app_(app) {}
  void emit(const std::string& event, const util::Json& payload) override { app_.emit(event, payload); }

 private:
  App& app_;
};

asio::awaitable<CommandResult> watch_space(App& app, Args a) {
  std::string space_path = a.str(0);
  std::string space_id = a.str(1);
  auto state = app.states().get<WatcherState>();
  if (!state) co_return std::unexpected(std::string("the watcher state is not managed"));
  auto guard = co_await state->watches.lock();
  if (guard->contains(space_id)) co_return nullptr;
  auto channel = runtime::mpsc::channel<watcher::WorkspaceEvent>(watcher::kDesktopEventCapacity);
  auto started = watcher::start_watch_engine(space_path, space_id, std::move(channel.first));
  if (!started) co_return std::unexpected(started.error());
  guard->emplace(space_id, std::move(*started));
  auto forwarding =
      forward_watch_events(space_path, anti_loop_of(app), std::move(channel.second), std::make_shared<AppEmitter>(app));
  app.runtime().spawn(std::move(forwarding));
  co_return nullptr;
}

asio::awaitable<CommandResult> unwatch_space(App& app, Args a) {
  std::string space_id = a.str(0);
  auto state = app.states().get<WatcherState>();
  if (!state) co_return nullptr;
  std::optional<watcher::WatchHandle> dropped;
  {
    auto guard = co_await state->watches.lock();
    if (auto it = guard->find(space_id); it != guard->end()) {
      dropped = std::move(it->second);
      guard->erase(it);
    }
  }
  co_return nullptr;
}

}  // namespace

void register_watch_bodies() {
  register_body("watch_space", AsyncBody(watch_space));
  register_body("unwatch_space", AsyncBody(unwatch_space));
}

}  // namespace vorn::desktop::commands
