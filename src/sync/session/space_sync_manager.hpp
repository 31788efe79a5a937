#pragma once

// The running sync service of one space, as far as the peer sessions need it: the shared peer
// tables (each behind its own asynchronous lock, taken one at a time and never across a network
// wait, a file walk or a person's answer), the space's identity, the QUIC endpoint, the change
// broadcast, the CRDT actor table, the anti-loop credits and the event sink, plus the connection
// map's registration operations with their process-wide generation counter.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "peernet/peernet.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/wire/awareness.hpp"
#include "workspace/anti_loop.hpp"

namespace vorn::sync {

using workspace::AntiLoop;

using namespace std::chrono_literals;

// The label every device keys the pairing PIN's HMAC with (11 ASCII bytes); all devices that
// pair must hold the same one.
inline constexpr std::string_view kDefaultPairingLabel = "vorn-pair/1";

// Time limits of dialling, the sessions and pairing. `peer_idle` is the connection's idle
// time-out: the bound of every wait on the peer that has no limit of its own.
struct SyncSettings {
  std::string pairing_label{kDefaultPairingLabel};
  runtime::Duration dial_timeout = 7s;
  runtime::Duration stream_timeout = 10s;
  runtime::Duration offer_timeout = 120s;
  runtime::Duration pin_timeout = 60s;
  runtime::Duration peer_idle = 30s;
  runtime::Duration session_start_pause = 100ms;
  runtime::Duration redial_delay = 1s;
  // Pauses before the further attempts of a tier-2 pull that lost chunks to the connection.
  std::vector<runtime::Duration> tier2_retry_delays{2s, 10s, 30s, 60s, 120s};
  // Identity probes: the dial limit and the longest payload read.
  runtime::Duration probe_dial_timeout = 8s;
  std::size_t probe_read_limit = 512;
  // The reconnect loop: the time between passes, the dial limit, the attempts before a peer is
  // given up and the longest pause between two attempts.
  runtime::Duration reconnect_pass = 1s;
  runtime::Duration reconnect_dial_timeout = 8s;
  std::uint32_t reconnect_attempt_limit = 10;
  runtime::Duration reconnect_backoff_cap = 60s;
  // A started manager dials the trusted members of its space (queue_known_members); off where a
  // test stands for members that are offline. A member whose id sorts before ours dials us itself,
  // so ours waits `start_redial_yield` first and is dropped when that dial or discovery comes.
  bool redial_members_at_start = true;
  runtime::Duration start_redial_yield = 5s;
  // Answering PIN flows that may wait for a person at once; a further untrusted sync connection
  // meanwhile is closed.
  std::uint32_t max_pin_flows = 1;
};

// The person's answer to a space offer.
struct SpaceOfferAnswer {
  bool accepted = false;
  std::optional<std::string> target_path;  // empty text counts as absent
};

struct ReconnectEntry {
  runtime::Instant next_attempt{};
  peernet::EndpointKey endpoint_key;
  std::uint32_t attempts = 0;
};

// A session of a peer that a newer one replaced in the connection map while it still runs.
struct EarlierSession {
  std::uint64_t generation = 0;
  std::optional<runtime::AbortHandle> task;
  std::weak_ptr<peernet::Connection> connection{};
};

// One live peer session in the connection map: the newest, and the earlier ones of the same peer
// that still run (two devices that dial each other at once have two), so that the map holds a
// peer for as long as any session of it runs.
struct ConnectionEntry {
  std::string peer_id;
  std::optional<runtime::AbortHandle> task;  // none until the session task is attached
  std::uint64_t generation = 0;
  // The session's connection, closed when the user ends the session; not kept alive by the entry.
  std::weak_ptr<peernet::Connection> connection{};
  std::vector<EarlierSession> earlier = {};
};

// The active-space record: the space this device took over from a peer's offer.
struct ActiveSpace {
  std::string space_id;
  std::string folder;
};

struct PeerTables {
  runtime::Mutex<std::map<std::string, peernet::EndpointKey>> discovered;
  runtime::Mutex<std::map<std::string, std::string>> device_names;
  runtime::Mutex<std::map<std::string, std::string>> user_labels;
  runtime::Mutex<std::string> device_name;
  runtime::Mutex<std::map<std::string, ConnectionEntry>> connections;
  runtime::Mutex<std::map<std::string, runtime::oneshot::Sender<bool>>> pending_pins;
  // Peers whose PIN prompt timed out unanswered: a late answer is told so, and trusts nothing.
  runtime::Mutex<std::set<std::string>> expired_pins;
  runtime::Mutex<std::map<std::string, runtime::oneshot::Sender<SpaceOfferAnswer>>> pending_offers;
  runtime::Mutex<std::set<std::string>> trusted;
  runtime::Mutex<std::map<std::string, ReconnectEntry>> reconnect_queue;
  runtime::Mutex<std::optional<ActiveSpace>> acquired_space;
  runtime::Mutex<std::set<std::string>> declined_offers;
  runtime::Mutex<std::set<std::string>> explicitly_disconnected;
  // Answering PIN flows running now (bounded by `SyncSettings::max_pin_flows`).
  std::atomic<std::uint32_t> pin_flows{0};
};

struct StartOptions;
struct ManagerRunning;

// Tasks a manager starts and nobody awaits (tier-2 pulls): aborted when the manager stops. A task
// added after the stop is aborted at once.
class DetachedTasks {
 public:
  void add(runtime::AbortHandle task);
  void abort_all();

 private:
  std::mutex mutex_;
  std::vector<runtime::AbortHandle> tasks_;
  bool closed_ = false;
};

struct SpaceSyncManager {
  // Builds and starts everything (the endpoint, the actors of the space's files, the tasks, the
  // watch engine); the error texts of a bind, "Failed to create mDNS: ..." or "No address lookup
  // on endpoint: ...". Runs on the task runtime.
  static asio::awaitable<std::expected<std::shared_ptr<SpaceSyncManager>, std::string>> start(StartOptions options);
  // Closes the endpoint (every session ends), shuts every actor down, aborts the tasks (tier-2
  // pulls too), then forgets the anti-loop keys of every actor's file. A second call does nothing.
  asio::awaitable<void> stop();
  // Empties the actor table, joining each actor on the blocking pool with the table locked, and
  // adds the relative paths it held to `paths`.
  asio::awaitable<void> shut_actors_down(std::vector<std::string>& paths);

  std::filesystem::path data_dir;
  std::string space_id;  // the cached identity of the space
  std::string space_name;
  std::string space_path;  // empty: this device has no space to offer
  // Parent of the default folder of an accepted offer when the system reports no Documents
  // folder, and the base of the file-system blob store.
  std::filesystem::path base_folder;
  std::shared_ptr<peernet::Endpoint> endpoint;
  std::shared_ptr<SharedManagerState> crdt_actors;
  std::shared_ptr<AntiLoop> anti_loop;
  EventSink event_sink;
  DeltaSender delta_tx;
  std::shared_ptr<SharedDeltaLog> delta_log;
  std::shared_ptr<PeerTables> peers;
  SyncSettings settings;
  // The device's one blob store (its handle and in-flight set): the chunk server serves from it,
  // pulls fill it. None when it could not be opened.
  std::optional<tier2::BlobStore> blob_store;
  // Started by `grant_trust` for a newly trusted peer that discovery knows: the identity probe
  // that exchanges names. Empty while no probe service is attached.
  std::function<void(const std::string& peer_id, const peernet::EndpointKey& key)> start_probe;
  // Started as a peer's delta stream begins: the probe that learns its name unless it is held
  // already (`learn_peer_name`). Empty while no probe service is attached.
  std::function<void(const std::string& peer_id, const peernet::EndpointKey& key)> learn_name;
  // The tasks, watcher and relay queue of a manager made by `start`; none otherwise.
  std::shared_ptr<ManagerRunning> running;
  std::shared_ptr<DetachedTasks> detached = std::make_shared<DetachedTasks>();
  // Whose presence each client id of the space's awareness updates is.
  std::shared_ptr<AwarenessOwners> awareness_owners = std::make_shared<AwarenessOwners>();
};

struct ManagerConfig {
  std::filesystem::path data_dir;
  std::string space_id;
  std::string space_name;
  std::string space_path;
  std::string device_name;
  std::optional<std::filesystem::path> base_folder;  // default: the data directory
  std::shared_ptr<peernet::Endpoint> endpoint;
  std::shared_ptr<AntiLoop> anti_loop;  // default: a new registry
  EventSink event_sink;
  SyncSettings settings;
  std::optional<tier2::BlobStore> blob_store;  // the device's; none: tier-2 transfers are off
};

// Builds the manager's shared state: empty tables except the trusted set (read from
// "trusted-peers.json") and the device name, an empty actor table, the change broadcast and its
// log. Blocking (it reads the trusted-peer file).
std::shared_ptr<SpaceSyncManager> make_space_sync_manager(ManagerConfig config);

// The next number of the process-wide connection counter (the first is 1).
std::uint64_t next_connection_generation();

// Puts a fresh entry for the peer (no task yet) into the connection map and returns its
// generation; the session it replaces keeps running and is kept among the entry's earlier ones.
asio::awaitable<std::uint64_t> register_connection(PeerTables& peers, std::string peer_id,
                                                   std::shared_ptr<peernet::Connection> connection = nullptr);

// Stores the session task's abort handle in the peer's entry (as its newest session or among the
// earlier ones, by `generation`); otherwise lets the handle go.
asio::awaitable<void> attach_connection_task(PeerTables& peers, std::string peer_id, std::uint64_t generation,
                                             runtime::AbortHandle task);

}  // namespace vorn::sync
