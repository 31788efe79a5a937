/*
 * Keeps a space's peers connected: it routes incoming connections, reacts to peers appearing on
 * the network and redials those that dropped away. Ended sessions and discovery ask for a redial,
 * and the reconnect loop works through the queue. An accepted and a redialled connection follow
 * the same order: register, announce, spawn the session, attach its abort handle. The generation
 * handed out at registration ties the session's cleanup to that entry. The peer tables are shared
 * by these tasks, and a lock on one is released before another is awaited.
 */
#include "sync/service/background.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/blobs/chunk_server.hpp"
#include "sync/service/probe.hpp"
#include "sync/service/start.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/manifest_exchange.hpp"
#include "sync/session/pairing.hpp"
#include "sync/session/peer_session.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::sync {

namespace {

// Compares whole texts, so an error that merely contains one of the known refusals is handled as
// an ordinary failure and leaves the redial on.
bool one_of(std::string_view error, std::initializer_list<std::string_view> texts) {
  return std::find(texts.begin(), texts.end(), error) != texts.end();
}

asio::awaitable<void> run_blocking(std::function<void()> job) {
  // The job runs on the blocking pool while this coroutine is suspended, which keeps file work off
  // the async threads. The join result is dropped: a caller learns that the job is over, not how
  // it went.
  auto handle = runtime::spawn_blocking(std::move(job));
  (void)co_await handle.join();
}

// The common end of a session task; `redial` as the task decided it.
asio::awaitable<void> finish_session(SpaceSyncManager& m, const std::string& peer_id, std::uint64_t generation,
                                     bool redial) {
  // The release comes before the redial request because redial_entry drops a queued peer that
  // still has a connection entry.
  const bool released = co_await release_connected_peer(*m.peers, peer_id, generation);
  if (!released) co_return;  // a newer connection of the peer owns the entry
  emit_sync_event(m.event_sink, "sync-peer-disconnected", util::Json{{"peer_id", peer_id}});
  if (redial) co_await mark_peer_disconnected(m, peer_id, std::nullopt);
}

// One of the answering PIN flows that may run at once, held while it lives.
class PinFlowSlot {
 public:
  // Claims a slot with a compare-and-swap, since a separate check and increment could let two
  // flows through together. With limit 1, two tasks may both read 0; one swaps in 1 and holds the
  // slot, the other's swap fails, reloads `running` as 1 and leaves the loop without a slot.
  PinFlowSlot(PeerTables& peers, std::uint32_t limit) : peers_(peers) {
    std::uint32_t running = peers_.pin_flows.load();
    while (running < limit) {
      if (peers_.pin_flows.compare_exchange_weak(running, running + 1)) {
        held_ = true;
        return;
      }
    }
  }
  // A copy would give the same slot back twice, so copying is ruled out.
  PinFlowSlot(const PinFlowSlot&) = delete;
  PinFlowSlot& operator=(const PinFlowSlot&) = delete;
  ~PinFlowSlot() {
    // A flow that was refused never raised the counter and must not lower it.
    if (held_) peers_.pin_flows.fetch_sub(1);
  }
  bool held() const { return held_; }

 private:
  PeerTables& peers_;
  bool held_ = false;
};

}  // namespace

asio::awaitable<void> run_incoming_peer_session(std::shared_ptr<SpaceSyncManager> manager,
                                                std::shared_ptr<peernet::Connection> connection, std::string peer_id,
                                                std::uint64_t generation, bool trusted_on_arrival) {
  SpaceSyncManager& m = *manager;
  SessionInputs inputs{manager, connection, peer_id, !trusted_on_arrival};
  auto result = co_await handle_incoming_peer(std::move(inputs));
  // `inputs` was moved into the session, so this is the task's last reference; dropping it keeps
  // the task from holding the connection open during the report and the cleanup.
  connection.reset();
  std::function<void()> report = [path = m.space_path, peer_id] { report_incomplete_pairing(path, peer_id); };
  co_await run_blocking(std::move(report));
  // A session that ends without an error is redialled too. Only an answer that settles the matter,
  // such as a declined offer, turns this off, because a new connection would just raise the same
  // offer again.
  bool redial = true;
  if (!result) {
    if (one_of(result.error(), {kOfferDeclined, kOfferSuppressed, kNoSharedSpace})) {
      redial = false;
      log::info("SYNC", "incoming_offer_declined",
                "incoming peer " + peer_id + ": offer declined/suppressed — skipping reconnect");
    } else {
      log::warn("SYNC", "incoming_session_failed", "incoming peer " + peer_id + " session error: " + result.error());
    }
  }
  co_await finish_session(m, peer_id, generation, redial);
}

asio::awaitable<void> run_reconnected_peer_session(std::shared_ptr<SpaceSyncManager> manager,
                                                   std::shared_ptr<peernet::Connection> connection, std::string peer_id,
                                                   std::uint64_t generation) {
  SpaceSyncManager& m = *manager;
  SessionInputs inputs{manager, connection, peer_id, false};
  auto result = co_await handle_outgoing_peer(std::move(inputs));
  connection.reset();
  bool redial = true;
  if (!result) {
    // Has one more refusal than the incoming side: here this device dialled, so the peer's
    // rejection of the offer also ends the redialling.
    if (one_of(result.error(), {kPeerRejectedOffer, kOfferDeclined, kOfferSuppressed, kNoSharedSpace})) {
      redial = false;
      log::info("SYNC", "reconnect_offer_declined",
                "reconnect peer " + peer_id + ": offer declined/suppressed — skipping reconnect");
    } else {
      log::warn("SYNC", "reconnect_session_failed",
                "reconnected peer " + peer_id + " session error: " + result.error());
    }
  }
  co_await finish_session(m, peer_id, generation, redial);
}

asio::awaitable<void> accept_sync_connection(std::shared_ptr<SpaceSyncManager> manager,
                                             std::shared_ptr<peernet::Connection> connection) {
  SpaceSyncManager& m = *manager;
  const std::string peer_id = connection->remote_key().to_hex();
  log::info("SYNC", "sync_connection_accepted", "accept_loop: accepted sync connection from " + peer_id);
  bool disconnected = false;
  {
    // Checked ahead of trust, so a peer the user disconnected can neither resume a session nor
    // bring up a PIN prompt. The set is locked just for the lookup.
    auto set = co_await m.peers->explicitly_disconnected.lock();
    disconnected = set->contains(peer_id);
  }
  if (disconnected) {
    log::info("SYNC", "disconnected_peer_ignored",
              "accept_loop: peer " + peer_id + " was explicitly disconnected. Ignoring.");
    co_return;  // letting go of the connection closes it
  }
  bool trusted = false;
  {
    auto set = co_await m.peers->trusted.lock();
    trusted = set->contains(peer_id);
  }
  log::info("SYNC", "incoming_peer_trust", "accept_loop: peer " + peer_id + " trusted=" + (trusted ? "true" : "false"));
  if (!trusted) {
    // Lives to the end of this block, so the slot covers the pairing, the consent write and the
    // trust grant, and is returned before registration or on any early return. A peer that finds
    // no free slot is turned away at once instead of waiting for one.
    const PinFlowSlot slot(*m.peers, m.settings.max_pin_flows);
    if (!slot.held()) {
      log::warn("SYNC", "pin_flow_busy",
                "accept_loop: PIN flow error for " + peer_id + ": another pairing is waiting for an answer");
      co_return;
    }
    log::info("SYNC", "pin_flow_started", "accept_loop: starting PIN flow for " + peer_id);
    auto paired = co_await run_pin_responder(m, *connection, m.endpoint->id(), peer_id);
    // Two levels of result: the outer one says whether the flow ran to its end, the inner one
    // whether the PIN was accepted. Trust is granted only when both hold.
    if (!paired) {
      log::warn("SYNC", "pin_flow_failed", "accept_loop: PIN flow error for " + peer_id + ": " + paired.error());
      co_return;
    }
    if (!*paired) {
      log::info("SYNC", "pin_rejected", "accept_loop: PIN rejected for " + peer_id);
      co_return;
    }
    log::info("SYNC", "pin_accepted", "accept_loop: PIN accepted for " + peer_id);
    // Captures copies because the job runs on another thread. The write is awaited before trust is
    // granted, but its result does not decide the pairing.
    std::function<void()> consent = [path = m.space_path, peer_id] { (void)persist_consent(path, peer_id); };
    co_await run_blocking(std::move(consent));
    co_await grant_trust(m, peer_id);
  }
  // Must precede the spawn: the session needs this generation so that, when it ends, it releases
  // its own entry and not that of a newer connection.
  const std::uint64_t generation = co_await register_connection(*m.peers, peer_id, connection);
  emit_sync_event(m.event_sink, "sync-peer-connected", util::Json{{"peer_id", peer_id}});
  // `trusted` still has its value from before the pairing, so the session of a peer paired just
  // now is started with false although trust has been granted since.
  auto task = runtime::spawn(run_incoming_peer_session(manager, connection, peer_id, generation, trusted));
  co_await attach_connection_task(*m.peers, peer_id, generation, task.abort_handle());
}

asio::awaitable<void> serve_tier2_for(std::shared_ptr<SpaceSyncManager> manager,
                                      std::shared_ptr<peernet::Connection> connection) {
  std::shared_ptr<PeerTables> peers = manager->peers;
  tier2::ChunkServer server;
  server.space_folder = manager->space_path;
  server.connection = std::move(connection);
  // An aliasing pointer: it points at the set but shares ownership of the whole PeerTables. The
  // server therefore works on the live set, not a copy, and the tables outlive the manager
  // reference dropped below.
  server.trusted = std::shared_ptr<tier2::PeerIdSet>(peers, &peers->trusted);
  server.disconnected = std::shared_ptr<tier2::PeerIdSet>(peers, &peers->explicitly_disconnected);
  if (manager->blob_store) server.store = manager->blob_store->store;
  server.io.idle = manager->settings.peer_idle;
  // The space this device syncs: the one it joined through an offer, else its own.
  std::string folder = manager->space_path;
  {
    // The folder is copied out under the lock and read once per connection, so joining another
    // space later does not change the folder this server was given.
    auto acquired = co_await peers->acquired_space.lock();
    if (*acquired) folder = (*acquired)->folder;
  }
  server.scope = std::make_shared<tier2::ChunkScope>(folder);
  // Everything the server needs has been taken out by now. Letting go here keeps a long chunk
  // connection from holding the manager alive.
  manager.reset();
  co_await tier2::serve_tier2_connection(std::move(server));
}

namespace {

// Protocol identifiers are raw bytes; decoding and encoding them again turns them into text for
// the log.
std::string lossy_text(std::string_view bytes) { return util::encode_utf8(util::decode_utf8(bytes)); }

// One route of the accept loop, run as a task per connection attempt so that no handshake or
// pairing holds up the next attempt.
asio::awaitable<void> route_connection(std::shared_ptr<SpaceSyncManager> manager,
                                       std::unique_ptr<peernet::Incoming> incoming, std::string protocol,
                                       std::string own_id) {
  if (protocol == peernet::kProbeProtocol) {
    // Has to be built before the reset below, as it reads from the manager. The probe then runs
    // without keeping the manager alive.
    ProbeContext context = probe_context_for(*manager);
    manager.reset();
    auto connection = co_await incoming->accept();
    if (!connection) {
      log::warn("SYNC", "probe_handshake_failed", "accept_loop: probe handshake failed: " + connection.error().message);
      co_return;
    }
    co_await handle_probe_incoming(std::move(context), std::move(*connection), std::move(own_id));
    co_return;
  }
  if (protocol == peernet::kTier2Protocol) {
    auto connection = co_await incoming->accept();
    if (!connection) {
      log::warn("SYNC", "tier2_handshake_failed", "accept_loop: tier2 handshake failed: " + connection.error().message);
      co_return;
    }
    co_await serve_tier2_for(std::move(manager), std::move(*connection));
    co_return;
  }
  auto connection = co_await incoming->accept();
  if (!connection) {
    log::warn("SYNC", "sync_handshake_failed", "accept_loop: sync handshake failed: " + connection.error().message);
    co_return;
  }
  co_await accept_sync_connection(std::move(manager), std::move(*connection));
}

}  // namespace

asio::awaitable<void> wait_for_ready(runtime::watch::Receiver<bool>& ready) {
  for (;;) {
    // The current value is looked at before waiting, since a flag that is already true may never
    // change again. A vanished sender also ends the wait, so the caller proceeds in that case
    // instead of hanging.
    if (ready.value()) co_return;
    auto changed = co_await ready.changed();
    if (!changed) co_return;  // the sender is gone
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<SpaceSyncManager> manager) {
  const std::string own_id = manager->endpoint->id();
  for (;;) {
    auto incoming = co_await manager->endpoint->accept();
    if (!incoming) {
      const peernet::ErrorKind kind = incoming.error().kind;
      // Only a closed endpoint or a cancellation ends the loop; any other error is logged and the
      // next attempt is awaited.
      if (kind == peernet::ErrorKind::EndpointClosed || kind == peernet::ErrorKind::Cancelled) co_return;
      log::warn("SYNC", "accept_failed", "accept_loop: incoming.accept() error: " + incoming.error().message);
      continue;
    }
    std::string protocol = (*incoming)->protocol();
    log::info("SYNC", "incoming_connection", "accept_loop: incoming connection with ALPN " + lossy_text(protocol));
    if (protocol == peernet::kProbeProtocol) {
      log::info("SYNC", "route_probe", "accept_loop: routing as probe connection");
    } else if (protocol == peernet::kTier2Protocol) {
      log::info("SYNC", "route_tier2", "accept_loop: routing as tier-2 chunk server");
    } else {
      log::info("SYNC", "route_sync", "accept_loop: routing as sync connection");
    }
    runtime::spawn(route_connection(manager, std::move(*incoming), std::move(protocol), own_id));
  }
}

// `ready` is taken by value so that it lives in this coroutine's frame while wait_for_ready uses a
// reference to it.
asio::awaitable<void> run_accept_task(std::shared_ptr<SpaceSyncManager> manager, runtime::watch::Receiver<bool> ready) {
  co_await wait_for_ready(ready);
  co_await accept_loop(std::move(manager));
}

namespace {

// Who may be redialled: the members of the space in `folder` (read on the blocking pool), and
// copies of the trusted and the explicitly disconnected peers.
struct MemberSnapshot {
  std::set<std::string> members;
  std::set<std::string> trusted;
  std::set<std::string> disconnected;
};

// The three sets are read one after another, so they are not a picture of a single moment.
// redial_entry looks at connections and explicit disconnects again right before it dials.
asio::awaitable<MemberSnapshot> member_snapshot(SpaceSyncManager& m, std::string folder) {
  MemberSnapshot snapshot;
  {
    auto reading = runtime::spawn_blocking([folder] { return read_space_members(folder); });
    auto read = co_await reading.join();
    // If the read yields nothing, `members` stays empty and the callers redial nobody.
    if (read) snapshot.members = std::move(*read);
  }
  {
    auto set = co_await m.peers->trusted.lock();
    snapshot.trusted = *set;
  }
  {
    auto set = co_await m.peers->explicitly_disconnected.lock();
    snapshot.disconnected = *set;
  }
  co_return snapshot;
}

}  // namespace

asio::awaitable<void> discovery_loop(std::shared_ptr<SpaceSyncManager> manager,
                                     std::unique_ptr<peernet::DiscoverySubscription> events) {
  if (!events) co_return;
  SpaceSyncManager& m = *manager;
  const peernet::EndpointKey own_key = m.endpoint->key();
  const std::string own_id = own_key.to_hex();
  for (;;) {
    std::optional<peernet::DiscoveryEvent> event = co_await events->next();
    if (!event) co_return;
    const std::string peer_id = event->key.to_hex();
    if (event->kind == peernet::DiscoveryKind::Expired) {
      log::info("SYNC", "mdns_peer_expired", "discovery_loop: mDNS expired peer " + peer_id);
      {
        auto discovered = co_await m.peers->discovered.lock();
        // Forgetting the peer makes its next sighting count as new, with a fresh announcement and
        // probe. An open connection is not touched.
        discovered->erase(peer_id);
      }
      {
        auto names = co_await m.peers->device_names.lock();
        names->erase(peer_id);
      }
      emit_sync_event(m.event_sink, "sync-peer-expired", util::Json{{"peer_id", peer_id}});
      continue;
    }
    if (event->key == own_key) continue;
    bool known = false;
    {
      auto discovered = co_await m.peers->discovered.lock();
      known = discovered->contains(peer_id);
    }
    // Repeated sightings stop here, so a peer is announced and probed once until it expires.
    if (known) continue;
    log::info("SYNC", "mdns_peer_discovered", "discovery_loop: mDNS discovered peer " + peer_id);
    std::string folder = m.space_path;
    {
      auto acquired = co_await m.peers->acquired_space.lock();
      if (*acquired) folder = (*acquired)->folder;
    }
    const MemberSnapshot snapshot = co_await member_snapshot(m, folder);
    const auto& [members, trusted, disconnected] = snapshot;
    bool connected = false;
    {
      auto connections = co_await m.peers->connections.lock();
      connected = connections->contains(peer_id);
    }
    // Both devices may discover each other at the same moment, so the hex ids decide who dials:
    // between "1a..." and "c4...", the first dials and the second waits. This avoids two crossing
    // connections.
    const bool redial = members.contains(peer_id) && trusted.contains(peer_id) && !disconnected.contains(peer_id) &&
                        !connected && own_id < peer_id;
    {
      auto queue = co_await m.peers->reconnect_queue.lock();
      // Removes any earlier entry together with its attempt count and wait, so a redial requested
      // below does not inherit them.
      queue->erase(peer_id);
    }
    if (redial) {
      log::info("SYNC", "redial_known_member",
                "discovery_loop: " + peer_id + " shares this space with us; reconnecting", {{"peer", peer_id}});
      co_await mark_peer_disconnected(m, peer_id, event->key);
    }
    {
      auto discovered = co_await m.peers->discovered.lock();
      (*discovered)[peer_id] = event->key;
    }
    emit_discovered_peer(m.event_sink, "sync-peer-discovered",
                         DiscoveredPeer{peer_id, short_peer_name(peer_id), {}, {}, {}, {}});
    log::info("SYNC", "peer_discovered_probing",
              "discovery_loop: emitted sync-peer-discovered for " + peer_id + ", spawning probe");
    // Spawned rather than awaited, so a slow probe does not delay the next discovery event.
    runtime::spawn(probe_peer(probe_context_for(m), peer_id, event->key));
  }
}

asio::awaitable<void> run_discovery_task(std::shared_ptr<SpaceSyncManager> manager) {
  std::unique_ptr<peernet::DiscoverySubscription> events;
  if (manager->running && manager->running->lan_discovery) {
    events = manager->running->lan_discovery->subscribe();
  } else if (auto lookup = manager->endpoint->address_lookup()) {
    // With neither source available `events` stays null, and discovery_loop returns at once.
    events = lookup->subscribe(runtime::Handle::current().executor());
  }
  co_await discovery_loop(std::move(manager), std::move(events));
}

namespace {

// A copy of a queue entry, taken so that dialling needs no lock; the entry itself may change or
// vanish meanwhile.
struct DueEntry {
  std::string peer_id;
  peernet::EndpointKey key;
  std::uint32_t attempts = 0;
};

asio::awaitable<void> forget_queued(PeerTables& peers, const std::string& peer_id) {
  auto queue = co_await peers.reconnect_queue.lock();
  queue->erase(peer_id);
}

// One entry of a pass: the checks, the dial and what follows from it.
asio::awaitable<void> redial_entry(std::shared_ptr<SpaceSyncManager> manager, DueEntry entry) {
  SpaceSyncManager& m = *manager;
  const SyncSettings& settings = m.settings;
  if (entry.attempts >= settings.reconnect_attempt_limit) {
    log::info("", "reconnect_gave_up",
              "Reconnect gave up on " + entry.peer_id + " after " + std::to_string(settings.reconnect_attempt_limit) +
                  " attempts");
    co_await forget_queued(*m.peers, entry.peer_id);
    co_return;
  }
  bool connected = false;
  {
    // The peer may have connected to us since it was queued; the entry is then obsolete and a dial
    // would only add a second connection.
    auto connections = co_await m.peers->connections.lock();
    connected = connections->contains(entry.peer_id);
  }
  if (connected) {
    co_await forget_queued(*m.peers, entry.peer_id);
    co_return;
  }
  bool disconnected = false;
  {
    auto set = co_await m.peers->explicitly_disconnected.lock();
    disconnected = set->contains(entry.peer_id);
  }
  if (disconnected) {
    log::info("SYNC", "reconnect_dropped_disconnected",
              "reconnect_loop: " + entry.peer_id + " was explicitly disconnected; dropping it from the queue");
    co_await forget_queued(*m.peers, entry.peer_id);
    co_return;
  }
  const std::uint32_t n = entry.attempts + 1;
  log::info("", "reconnect_attempt", "Reconnect attempt " + std::to_string(n) + " for " + entry.peer_id);
  auto dialling = m.endpoint->dial(entry.key, peernet::kSyncProtocol);
  auto dialled = co_await runtime::timeout(settings.reconnect_dial_timeout, std::move(dialling));
  // An empty outer result means the time limit passed; an error inside it means the dial itself
  // failed. Both count as one failed attempt.
  if (!dialled || !*dialled) {
    if (!dialled) {
      log::debug("", "reconnect_timed_out", "Reconnect to " + entry.peer_id + " timed out");
    } else {
      log::debug("", "reconnect_failed", "Reconnect to " + entry.peer_id + " failed: " + dialled->error().message);
    }
    // Doubles with each failure: attempt 1 waits 2 s, attempt 3 waits 8 s, until the configured
    // cap is smaller. Holding the exponent at 16 (65,536 s) keeps the shift in range for high
    // attempt limits.
    const runtime::Duration pause = std::min<runtime::Duration>(
        std::chrono::seconds(std::uint64_t{1} << std::min<std::uint32_t>(n, 16)), settings.reconnect_backoff_cap);
    auto queue = co_await m.peers->reconnect_queue.lock();
    // Looks the entry up instead of inserting it, so a peer removed from the queue during the dial
    // stays removed.
    if (auto it = queue->find(entry.peer_id); it != queue->end()) {
      it->second.attempts = n;
      it->second.next_attempt = runtime::now() + pause;
    }
    co_return;
  }
  std::shared_ptr<peernet::Connection> connection = std::move(**dialled);
  log::info("", "reconnected", "Reconnected to " + entry.peer_id);
  // Done before the session starts: a session that ends quickly may ask for a redial, and a later
  // erase would wipe that new entry.
  co_await forget_queued(*m.peers, entry.peer_id);
  const std::uint64_t generation = co_await register_connection(*m.peers, entry.peer_id, connection);
  emit_sync_event(m.event_sink, "sync-peer-connected", util::Json{{"peer_id", entry.peer_id}});
  auto task = runtime::spawn(run_reconnected_peer_session(manager, std::move(connection), entry.peer_id, generation));
  co_await attach_connection_task(*m.peers, entry.peer_id, generation, task.abort_handle());
}

}  // namespace

asio::awaitable<void> reconnect_loop(std::shared_ptr<SpaceSyncManager> manager) {
  for (;;) {
    // The sleep comes first, so even an entry due at once waits for the end of the current
    // interval.
    co_await runtime::sleep(manager->settings.reconnect_pass);
    const runtime::Instant now = runtime::now();
    std::vector<DueEntry> due;
    {
      auto queue = co_await manager->peers->reconnect_queue.lock();
      for (const auto& [peer_id, entry] : *queue) {
        if (entry.next_attempt <= now) due.push_back(DueEntry{peer_id, entry.endpoint_key, entry.attempts});
      }
      // Runs after the copying, so a due entry that has used up its attempts still reaches
      // redial_entry, which logs the surrender.
      std::erase_if(
          *queue, [&](const auto& item) { return item.second.attempts >= manager->settings.reconnect_attempt_limit; });
    }
    // The dials of a pass run at once, so dead peers cost one dial limit per pass, not one each.
    std::vector<runtime::JoinHandle<void>> dials;
    dials.reserve(due.size());
    for (DueEntry& entry : due) dials.push_back(runtime::spawn(redial_entry(manager, std::move(entry))));
    // The pass waits for all its dials. Otherwise the next pass could find an entry still due, its
    // time not yet moved on, and dial the same peer twice.
    for (auto& dial : dials) (void)co_await dial.join();
  }
}

asio::awaitable<void> queue_known_members(SpaceSyncManager& m) {
  if (m.space_path.empty() || !m.endpoint || !m.settings.redial_members_at_start) co_return;
  const std::string own_id = m.endpoint->id();
  const MemberSnapshot snapshot = co_await member_snapshot(m, m.space_path);
  const auto& [members, trusted, disconnected] = snapshot;
  std::set<std::string> connected;
  {
    auto connections = co_await m.peers->connections.lock();
    for (const auto& [id, entry] : *connections) connected.insert(id);
  }
  const runtime::Instant now = runtime::now();
  auto queue = co_await m.peers->reconnect_queue.lock();
  for (const std::string& peer_id : members) {
    // A peer queued already keeps its entry, and with it the attempts counted so far.
    if (peer_id == own_id || !trusted.contains(peer_id) || disconnected.contains(peer_id) ||
        connected.contains(peer_id) || queue->contains(peer_id)) {
      continue;
    }
    auto key = peernet::EndpointKey::from_hex(peer_id);
    if (!key) continue;
    log::info("SYNC", "redial_member_at_start", "reconnect_loop: dialling known member " + peer_id + " at start",
              {{"peer", peer_id}});
    // The device with the lower id dials first and the other holds back for the yield. If the
    // first dial succeeds in that time, redial_entry on the waiting side finds the connection and
    // drops its entry; if not, the waiting side dials as well.
    const runtime::Instant first_attempt = own_id < peer_id ? now : now + m.settings.start_redial_yield;
    (*queue)[peer_id] = ReconnectEntry{first_attempt, *key, 0};
  }
}

asio::awaitable<void> run_reconnect_task(std::shared_ptr<SpaceSyncManager> manager,
                                         runtime::watch::Receiver<bool> ready) {
  co_await wait_for_ready(ready);
  // Queued before the loop starts, so its first pass already includes the known members.
  co_await queue_known_members(*manager);
  co_await reconnect_loop(std::move(manager));
}

}  // namespace vorn::sync
