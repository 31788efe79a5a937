#pragma once

// The task that turns a watched space's engine events into front-end events.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "runtime/mpsc.hpp"
#include "watcher/reconciler.hpp"

namespace vorn::workspace {
class AntiLoop;
}

namespace vorn::desktop::commands {

// What the desktop commands' own writes put into files, by fast hash. A credit alone cannot tell
// our write from an outside edit landing within the same settle window: the watcher reports the
// two as one change, and the credit would swallow the outside edit. So a write that records its
// bytes here counts as echoed only while the file still holds them.
class WrittenBytes {
 public:
  // Records the fast hash of the bytes a write just put into the file at `path` (absolute).
  void record(std::string_view path, std::string fast_hash);
  // Removes and returns what was recorded for the path since the last take.
  std::vector<std::string> take(std::string_view path);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::string>> hashes_;
};

// The process's record (one for every space and command).
WrittenBytes& written_bytes();

// Runs until the channel closes. Created and Modified ask the anti-loop registry about the path
// joined onto the space (Created is emitted whatever it answers, Modified only when it is not an
// echo); deletions, renames and trash changes are always forwarded. A credited Modified whose
// file holds none of the bytes recorded in `written_bytes` since the last event is an outside
// edit after our own write, and is forwarded. Events with a path that is not UTF-8 are skipped.
asio::awaitable<void> forward_watch_events(std::string space_path, std::shared_ptr<workspace::AntiLoop> anti_loop,
                                           runtime::mpsc::Receiver<watcher::WorkspaceEvent> events,
                                           std::shared_ptr<FrontendEmitter> emitter);

}  // namespace vorn::desktop::commands
