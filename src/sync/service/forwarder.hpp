#pragma once

// Passes on the CRDT actors' own changes (merge follow-ups, resolved board items) of one space:
// to the front-end as events and to the peers as local changes of the file.

#include <asio/awaitable.hpp>

#include "runtime/broadcast.hpp"
#include "sync/session/local_context.hpp"
#include "workspace/own_writes.hpp"

namespace vorn::sync {

// Ends when the own-writes channel closes. A receiver that fell behind logs one WARN
// (own_writes_lagged) per lag and goes on.
asio::awaitable<void> forward_conflicts_and_own_writes(SyncContext ctx,
                                                       runtime::broadcast::Receiver<workspace::OwnWrite> own_writes);

}  // namespace vorn::sync
