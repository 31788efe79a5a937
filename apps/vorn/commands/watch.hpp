#pragma once

// The task that turns a watched space's engine events into front-end events.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "runtime/mpsc.hpp"
#include "watcher/reconciler.hpp"

namespace vorn::workspace {
class AntiLoop;
}

namespace vorn::desktop::commands {

// Runs until the channel closes. Created and Modified ask the anti-loop registry about the path
// joined onto the space (Created is emitted whatever it answers, Modified only when it is not an
// echo); deletions, renames and trash changes are always forwarded. Events with a path that is
// not UTF-8 are skipped.
asio::awaitable<void> forward_watch_events(std::string space_path, std::shared_ptr<workspace::AntiLoop> anti_loop,
                                           runtime::mpsc::Receiver<watcher::WorkspaceEvent> events,
                                           std::shared_ptr<FrontendEmitter> emitter);

}  // namespace vorn::desktop::commands
