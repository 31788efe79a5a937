#pragma once

// Starting and stopping the sync service of a space: the endpoint from the device key, the LAN
// lookup, one CRDT actor per file, the change broadcast, the peer tables, the long-running tasks,
// the watch engine and the space's sync record. The connection services, the local watcher loop,
// the forwarder and the relay router are plugged in as task bodies; until a body is given, the
// accept task routes sync connections to their sessions, the local watcher loop takes the watch
// events, the forwarder passes on the actors' own writes, the relay router serves the relay
// queue, and the other tasks do nothing.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "peernet/address_lookup.hpp"
#include "peernet/peernet.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "sync/service/lan_lookup.hpp"
#include "sync/service/relay/settings.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "util/crypto.hpp"
#include "watcher/engine.hpp"
#include "watcher/reconciler.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/own_writes.hpp"

namespace vorn::sync {

// An item on the relay router's queue: a file to upload at the next flush, or a new relay
// address (none: the default one).
struct RelayRequest {
  struct Enqueue {
    std::string relative_path;
    CrdtActorSender actor;
  };
  struct SetUrl {
    std::optional<std::string> url;
  };
  std::variant<Enqueue, SetUrl> value;
};
inline constexpr std::size_t kRelayQueueCapacity = 1024;
inline constexpr std::size_t kWatchEventCapacity = 256;

using ManagerPtr = std::shared_ptr<SpaceSyncManager>;
using Readiness = runtime::watch::Receiver<bool>;

struct StartOptions {
  std::string space_id;
  std::string space_name;
  std::string space_path;  // empty: no space, only the network side runs
  std::string device_name;
  std::optional<std::string> relay_url;
  EventSink event_sink;
  std::filesystem::path data_dir;
  std::shared_ptr<AntiLoop> anti_loop;  // default: a new registry
  std::optional<std::filesystem::path> base_folder;
  SyncSettings settings;
  relay::RelaySettings relay;  // the relay router's address, timing and HTTP limits
  // The device's blob store. None: start opens the device's store itself and starts its chunk
  // collector (which ends with the manager).
  std::optional<tier2::BlobStore> blob_store;

  // The endpoint from the device key and the accepted protocols; default QUIC on every address.
  std::function<peernet::Result<std::shared_ptr<peernet::Endpoint>>(const peernet::SecretKey&,
                                                                    std::vector<std::string>)>
      make_endpoint;
  // The LAN lookup for this device, fed into the endpoint's address lookup; default a static
  // source of that lookup. Its error text follows "Failed to create mDNS: ".
  std::function<std::expected<std::unique_ptr<peernet::AddressSource>, std::string>(peernet::AddressLookup&,
                                                                                    const peernet::EndpointKey&)>
      lan_lookup;

  // Task bodies (each optional).
  std::function<asio::awaitable<void>(ManagerPtr, Readiness)> accept_loop;
  std::function<asio::awaitable<void>(ManagerPtr)> discovery_loop;
  std::function<asio::awaitable<void>(ManagerPtr, Readiness)> reconnect_loop;
  std::function<asio::awaitable<void>(ManagerPtr, runtime::broadcast::Receiver<workspace::OwnWrite>)> forwarder;
  std::function<asio::awaitable<void>(ManagerPtr, runtime::mpsc::Receiver<RelayRequest>)> relay_router;
  std::function<asio::awaitable<void>(ManagerPtr, runtime::mpsc::Receiver<watcher::WorkspaceEvent>)> local_watcher;
};

// What a started manager runs; stopped by `SpaceSyncManager::stop`.
struct ManagerRunning {
  StartOptions options;  // keeps the task bodies alive
  std::optional<watcher::WatchHandle> watcher;
  std::unique_ptr<peernet::AddressSource> lan_lookup;
  std::shared_ptr<LanAddressLookup> lan_discovery;  // LAN discovery, when the endpoint is reachable on the LAN
  std::optional<runtime::mpsc::Sender<RelayRequest>> relay_requests;
  // This device's key, for signing relay requests and the relay's payload keys. Never logged.
  std::optional<util::Ed25519KeyPair> device_key;
  std::vector<runtime::JoinHandle<void>> tasks;  // accept, discovery, reconnect, forwarder, relay, local watcher
  bool has_local_watcher = false;
  bool stopped = false;
};

}  // namespace vorn::sync
