// Watching the open space: the watch engine's events reach the front-end as workspace events,
// without the echoes of the program's own writes.

#include "commands/watch.hpp"

#include "commands/common.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "watcher/engine.hpp"
#include "workspace/anti_loop.hpp"

namespace vorn::desktop::commands {

asio::awaitable<void> forward_watch_events(std::string space_path, std::shared_ptr<workspace::AntiLoop> anti_loop,
                                           runtime::mpsc::Receiver<watcher::WorkspaceEvent> events,
                                           std::shared_ptr<FrontendEmitter> emitter) {
  using Kind = watcher::WorkspaceEvent::Kind;
  const fs::path root(space_path);
  while (true) {
    auto next = co_await events.recv();
    if (!next) break;
    const watcher::WorkspaceEvent& ev = *next;
    // A path that is not text cannot travel in a payload.
    if (!util::is_valid_utf8(ev.path) || !util::is_valid_utf8(ev.from) || !util::is_valid_utf8(ev.to)) continue;
    switch (ev.kind) {
      case Kind::Created: {
        (void)workspace::anti_loop_is_echo(*anti_loop, (root / ev.path).string());
        emitter->emit("workspace-file-created", util::Json(ev.path));
        break;
      }
      case Kind::Modified: {
        if (workspace::anti_loop_is_echo(*anti_loop, (root / ev.path).string())) {
          log::debug("WATCHER", "own_write_suppressed", "suppressed our own write: " + ev.path);
          break;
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
