/*
 * Drains one space's receiver of own-write records in a loop: records of other spaces are dropped,
 * and each of the rest can yield a conflict event, a CRDT update event and a delta for the peers.
 */
#include "sync/service/forwarder.hpp"

#include "util/log.hpp"

namespace vorn::sync {

asio::awaitable<void> forward_conflicts_and_own_writes(SyncContext ctx,
                                                       runtime::broadcast::Receiver<workspace::OwnWrite> own_writes) {
  for (;;) {
    auto item = co_await own_writes.recv();
    if (!item) {
      if (item.error().is_closed()) co_return;
      log::warn("SYNC", "own_writes_lagged",
                "some of the backend's own writes were not passed on now; the next handshake sends them",
                {{"missed", std::to_string(item.error().skipped)}});
      continue;
    }
    // Every space's forwarder sees every record of the process.
    auto relative = workspace::own_write_relative_path(ctx.space_path, item->path);
    if (!relative) continue;
    if (item->item_conflicts_changed) {
      util::Json payload = util::Json::object();
      payload["space_id"] = ctx.space_id;
      payload["relative_path"] = *relative;
      events::emit_sync_event(ctx.event_sink, "sync-item-conflicts-changed", payload);
    }
    // A record can carry the conflict flag alone; with an empty update there is nothing to send
    // on.
    if (!item->update.empty()) {
      // The event is built first, as the broadcast below moves the update away.
      emit_sync_crdt_update(ctx.event_sink, SyncCrdtUpdate{ctx.space_id, *relative, item->update, std::nullopt});
      if (ctx.delta_log)
        broadcast_local_delta(ctx.delta_tx, *ctx.delta_log, *relative, std::move(item->update), std::nullopt);
    }
  }
}

}  // namespace vorn::sync
