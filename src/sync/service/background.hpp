#pragma once

// The session tasks started by the connection services: the accepting side's task, the task of
// a redialled peer, and the sync route of the accept loop (trust check, PIN pairing, consent and
// trust, registration, "sync-peer-connected", the session task and its abort handle).

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "peernet/address_lookup.hpp"
#include "peernet/peernet.hpp"
#include "runtime/watch.hpp"
#include "sync/session/space_sync_manager.hpp"

namespace vorn::sync {

// Runs the accepting side of a session and cleans up: the incomplete-pairing report, the
// release of its connection entry, "sync-peer-disconnected" and the redial rule.
asio::awaitable<void> run_incoming_peer_session(std::shared_ptr<SpaceSyncManager> manager,
                                                std::shared_ptr<peernet::Connection> connection, std::string peer_id,
                                                std::uint64_t generation, bool trusted_on_arrival);

// Runs the dialling side of a redialled session (no consent record, no "sync-peer-connected":
// the reconnect loop announced it) and cleans up like the other tasks.
asio::awaitable<void> run_reconnected_peer_session(std::shared_ptr<SpaceSyncManager> manager,
                                                   std::shared_ptr<peernet::Connection> connection, std::string peer_id,
                                                   std::uint64_t generation);

// The sync route of the accept loop for one connection whose handshake has completed. A peer
// that is not trusted is paired first; the connection is let go when it is refused or pairing
// fails. Waits up to the PIN limit for the person, so a loop that serves many peers runs it as
// a task of its own per connection.
asio::awaitable<void> accept_sync_connection(std::shared_ptr<SpaceSyncManager> manager,
                                             std::shared_ptr<peernet::Connection> connection);

// The chunk server of this manager on one "vorn/tier2/1" connection: the device's blob store,
// the trusted and the explicitly disconnected set, the idle limit of the settings.
asio::awaitable<void> serve_tier2_for(std::shared_ptr<SpaceSyncManager> manager,
                                      std::shared_ptr<peernet::Connection> connection);

// Waits until the readiness flag is true or its sender is gone.
asio::awaitable<void> wait_for_ready(runtime::watch::Receiver<bool>& ready);

// The accept loop: every incoming attempt is routed by its protocol identifier in a task of its
// own: "/vorn-probe/1" to the identity probe, "vorn/tier2/1" to the chunk server (which checks
// trust itself), anything else to the sync route. Ends silently when the endpoint closes.
asio::awaitable<void> accept_loop(std::shared_ptr<SpaceSyncManager> manager);

// The accept task: waits for readiness, then runs the accept loop.
asio::awaitable<void> run_accept_task(std::shared_ptr<SpaceSyncManager> manager, runtime::watch::Receiver<bool> ready);

// The discovery loop on one subscription: records newly seen peers, queues a redial of a trusted
// member whose id sorts after ours, announces the peer and probes it; forgets expired peers.
asio::awaitable<void> discovery_loop(std::shared_ptr<SpaceSyncManager> manager,
                                     std::unique_ptr<peernet::DiscoverySubscription> events);
// The discovery task: the LAN lookup's subscription when the manager runs one, else the
// endpoint's address lookup's.
asio::awaitable<void> run_discovery_task(std::shared_ptr<SpaceSyncManager> manager);

// Redials due entries of the reconnect queue, one pass per pass interval, the dials of a pass
// at once; failures back off, ten failures give up, a success starts the outgoing session.
asio::awaitable<void> reconnect_loop(std::shared_ptr<SpaceSyncManager> manager);
// Queues a redial, due at once, of every trusted member of the space (its "workspace.json"
// membership) that is neither connected, nor explicitly disconnected, nor queued already: a
// device that starts dials the peers it knows without waiting for a discovery, whichever id is
// lower. A manager without a space queues nothing.
asio::awaitable<void> queue_known_members(SpaceSyncManager& manager);
// The reconnect task: waits for readiness, queues the known members, then runs the reconnect loop.
asio::awaitable<void> run_reconnect_task(std::shared_ptr<SpaceSyncManager> manager,
                                         runtime::watch::Receiver<bool> ready);

}  // namespace vorn::sync
