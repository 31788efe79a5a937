#pragma once

// The space's local watcher loop: the watch engine's events, less the paths ".vornignore"
// excludes and the echoes of the program's own writes, handed to the local-change operations one
// at a time in arrival order.

#include <string>

#include <asio/awaitable.hpp>

#include "runtime/mpsc.hpp"
#include "sync/session/local_context.hpp"
#include "watcher/reconciler.hpp"

namespace vorn::sync {

// Runs until the event channel is closed and drained; no failure ends it.
asio::awaitable<void> run_local_watcher(SyncContext ctx, runtime::mpsc::Receiver<watcher::WorkspaceEvent> events);

// A created file (or a modified one without an actor): ignore and echo tests, then
// `broadcast_local_create`; failures are logged. `pass`: the reconcile pass that found it.
asio::awaitable<void> handle_local_create(const SyncContext& ctx, const std::string& relative_path,
                                          std::uint64_t pass = 0);

// Whether the space's ".vornignore", read afresh, excludes the path.
bool is_path_ignored(const std::string& space_path, const std::string& relative_path);

}  // namespace vorn::sync
