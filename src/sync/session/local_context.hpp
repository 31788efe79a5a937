#pragma once

// What every local-change operation needs of a running sync manager, cloned out of it: the
// space's identity and folder, the actor table, the anti-loop registry, the event sink and the
// change broadcast. A clone shares the manager's tables and channels.

#include <memory>
#include <optional>
#include <string>

#include "sync/session/crdt_actor.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "workspace/anti_loop.hpp"

namespace vorn::sync {

struct SyncContext {
  std::string space_id;
  std::string space_path;
  std::shared_ptr<SharedManagerState> crdt_actors;
  std::shared_ptr<AntiLoop> anti_loop;
  EventSink event_sink;
  DeltaSender delta_tx;
  std::shared_ptr<SharedDeltaLog> delta_log;
  // Shared parts of the manager the local-change operations leave alone.
  std::shared_ptr<PeerTables> peers;
  // The device's blob store, for files stored by content; none: tier-2 transfers are off.
  std::optional<tier2::BlobStore> blob_store{};
};

SyncContext make_sync_context(const SpaceSyncManager& manager);

}  // namespace vorn::sync
