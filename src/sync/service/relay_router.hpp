#pragma once

// The relay router of a space under sync: files queued while trusted members are offline are
// gathered until the queue has been quiet for a while, then each file's whole CRDT history is
// sealed for every member that is offline at that moment and posted to the relay, one blob and
// one signature per recipient. A failed upload (no answer, a 5xx or 429) is kept for the
// recipients still owed and tried again with a growing pause while the router runs.
// Also the two operations that feed it: the enqueue after a front-end edit, and a new address.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/mpsc.hpp"
#include "sync/service/relay/settings.hpp"
#include "sync/service/start.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "util/crypto.hpp"

namespace vorn::sync::relay {

struct RelayRouterConfig {
  std::string space_id;
  std::string space_path;  // its "workspace.json" names the members
  std::string relay_url;
  util::Ed25519KeyPair device_key;
  std::shared_ptr<PeerTables> peers;  // trusted set and connection map, read at each flush
  RelaySettings settings;
};

// The task body; ends when every sender of the queue is gone (pending files are dropped).
asio::awaitable<void> run_relay_router(RelayRouterConfig config, runtime::mpsc::Receiver<RelayRequest> requests);

// The members of the space ("workspace.json" `sync.trusted_peers`) that are in the trusted set
// and are not this device, as 32-byte keys in the order of their ids. With `only_offline`, those
// with a live session are left out too.
struct RelayPeer {
  std::string peer_id;
  std::array<std::uint8_t, 32> key{};
};
asio::awaitable<std::vector<RelayPeer>> relay_members(std::string space_path, std::string own_id, PeerTables& peers,
                                                      bool only_offline);

// After a front-end edit was absorbed by the file's actor: counts the trusted peers without a
// live session (under the trusted-set and connection-map locks, released before anything is
// sent); when there is one and the manager runs a router, logs and queues the file, waiting for
// room. A closed queue is ignored.
asio::awaitable<void> enqueue_for_relay(std::shared_ptr<SpaceSyncManager> manager, std::string relative_path,
                                        CrdtActorSender actor);

// Sends the router a new address (none: the default). No manager, or no router: nothing.
asio::awaitable<void> set_custom_relay_url(std::shared_ptr<SpaceSyncManager> manager, std::optional<std::string> url);

}  // namespace vorn::sync::relay
