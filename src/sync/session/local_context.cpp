/*
 * Builds a SyncContext by plain member copies, so its shared pointers keep the manager's tables
 * alive for as long as a task holds the context.
 */
#include "sync/session/local_context.hpp"

namespace vorn::sync {

SyncContext make_sync_context(const SpaceSyncManager& manager) {
  SyncContext ctx;
  ctx.space_id = manager.space_id;
  ctx.space_path = manager.space_path;
  ctx.crdt_actors = manager.crdt_actors;
  ctx.anti_loop = manager.anti_loop;
  ctx.event_sink = manager.event_sink;
  ctx.delta_tx = manager.delta_tx;
  ctx.delta_log = manager.delta_log;
  ctx.peers = manager.peers;
  ctx.blob_store = manager.blob_store;
  return ctx;
}

}  // namespace vorn::sync
