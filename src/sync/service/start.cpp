#include "sync/service/start.hpp"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <system_error>

#include "crdt/device.hpp"
#include "crdt/endpoint_key.hpp"
#include "crdt/file_lookup.hpp"
#include "crdt/state_file.hpp"
#include "peernet/quic.hpp"
#include "platform/files.hpp"
#include "sync/blobs/collector.hpp"
#include "sync/blobs/file_manifest.hpp"
#include "sync/service/background.hpp"
#include "sync/service/forwarder.hpp"
#include "sync/service/lan_lookup.hpp"
#include "sync/service/probe.hpp"
#include "sync/service/relay_router.hpp"
#include "sync/service/watcher_loop.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/pairing.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

// The manager, once made, for the LAN lookup's trust question (the lookup starts first). Weak, so
// that the lookup the manager holds does not keep the manager alive.
class ManagerSlot {
 public:
  void set(const std::shared_ptr<SpaceSyncManager>& m) {
    std::lock_guard lock(mutex_);
    manager_ = m;
  }
  std::shared_ptr<SpaceSyncManager> get() const {
    std::lock_guard lock(mutex_);
    return manager_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<SpaceSyncManager> manager_;
};

std::vector<std::string> endpoint_protocols() {
  return {std::string(peernet::kSyncProtocol), std::string(peernet::kProbeProtocol),
          std::string(peernet::kTier2Protocol)};
}

// The ids of the files of a walk (those missing minted in one update of the manifest, not one
// per file), and for each whether its state file was written after the file last changed.
struct StartFiles {
  std::vector<std::string> relative;
  std::expected<std::vector<std::string>, std::string> ids = std::unexpected(std::string("not run"));
  std::vector<bool> state_current;
};

long long ctime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec;
}

// A file changed after its state was written (edited while sync was not running, or never
// loaded) is loaded at start, which takes the edit in; the others wait for their first request.
// The change time, which no program sets back, and not the modification time.
bool state_is_current(const fs::path& file, const std::optional<fs::path>& state_file) {
  if (!state_file) return false;
  struct stat f {};
  struct stat s {};
  if (::stat(file.c_str(), &f) != 0 || ::stat(state_file->c_str(), &s) != 0) return false;
  return ctime_ns(f) <= ctime_ns(s);
}

StartFiles settle_start_files(const fs::path& root, std::vector<std::string> relative) {
  StartFiles out;
  out.relative = std::move(relative);
  out.ids = crdt::file_ids_for_paths(root, out.relative);
  out.state_current.assign(out.relative.size(), false);
  if (!out.ids) return out;
  for (std::size_t i = 0; i < out.relative.size(); ++i) {
    auto state_file = crdt::sidecar_path(root, (*out.ids)[i]);
    if (state_file) out.state_current[i] = state_is_current(root / out.relative[i], *state_file);
  }
  return out;
}

// Puts every file of the manifest walk in the actor table, under the table's lock. A file whose
// state file is current gets an actor that reads its document on its first request; the others
// are loaded a window at a time with their state files written unflushed (flushed at once at the
// end), and let their documents go again until a request comes.
asio::awaitable<void> load_space_files(SpaceSyncManager& m) {
  auto walk = co_await schedule_file_manifest_walk(m.space_path);
  if (!walk) co_return;  // a failed walk loads nothing
  std::vector<std::string> relative;
  for (const auto& entry : *walk)
    if (!entry.relative_path.ends_with('/')) relative.push_back(entry.relative_path);
  walk = std::vector<FileManifestEntry>{};  // its hashes are not needed here
  auto settle = [root = fs::path(m.space_path), relative = std::move(relative)]() mutable {
    return settle_start_files(root, std::move(relative));
  };
  StartFiles not_run;  // named: a temporary in the co_await would be destroyed twice (g++ 12)
  StartFiles files = co_await on_blocking_pool(std::move(settle), std::move(not_run));
  if (!files.ids) {
    // Each actor settles its file's id itself.
    log::error("CRDT", "manifest_save_failed", "could not persist the space manifest: " + files.ids.error(),
               {{"root", m.space_path}});
  }
  struct Loading {
    const std::string* relative;
    CrdtActorHandle handle;
    runtime::oneshot::Receiver<std::expected<Bytes, std::string>> reply;
  };
  constexpr std::size_t kWindow = 256;
  std::deque<Loading> loading;
  bool loaded_any = false;
  auto guard = co_await m.crdt_actors->lock();
  std::size_t index = 0;
  while (index < files.relative.size() || !loading.empty()) {
    if (index < files.relative.size() && loading.size() < kWindow) {
      const std::string& relative = files.relative[index];
      std::optional<std::string> id;
      if (files.ids && !(*files.ids)[index].empty()) id = (*files.ids)[index];
      ++index;
      std::string path = (fs::path(m.space_path) / relative).string();
      // Every document is read at the start, current state file or not: a start that deferred
      // them left a restarted device taking no peer edit now and then. Documents still go once idle.
      auto handle = spawn_crdt_actor();
      if (!handle) {
        log::warn("", "actor_start_failed", "Failed to load file " + relative + ": " + handle.error());
        continue;
      }
      auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
      CrdtActorRequest::LoadFile load{std::move(path), id, false, std::move(tx)};
      load.id_recorded = id.has_value();
      load.defer_flush = true;
      (void)send_to_crdt_actor(handle->sender(), std::move(load));
      loading.push_back(Loading{&relative, std::move(*handle), std::move(rx)});
      loaded_any = true;
      continue;
    }
    Loading next = std::move(loading.front());
    loading.pop_front();
    auto reply = co_await next.reply.recv();
    std::string error;
    if (!reply) error = "Actor reply channel closed";
    else if (!*reply) error = reply->error();
    if (!error.empty()) {
      log::warn("", "file_load_failed", "Failed to load file " + *next.relative + ": " + error);
      continue;  // dropping the handle shuts that actor down
    }
    // Nobody asked for the document yet: it goes until a request comes.
    (void)send_to_crdt_actor(next.handle.sender(), CrdtActorRequest::Release{});
    guard->actors.insert_or_assign(*next.relative, std::move(next.handle));
  }
  if (!loaded_any) co_return;
  auto flush = [root = fs::path(m.space_path)] { (void)platform::sync_file_system(root); };
  co_await on_blocking_pool(std::move(flush));
}

void record_space_as_synced(const std::string& space_path, const std::string& endpoint_id) {
  (void)workspace::update_workspace_config(space_path, [&](workspace::WorkspaceConfig& config) {
    if (config.sync) return false;
    workspace::SyncConfig sync;
    sync.enabled = true;
    sync.origin_device_id = endpoint_id;
    sync.paired_at = workspace::unix_now_secs_string();
    config.sync = std::move(sync);
    return true;
  });
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<SpaceSyncManager>, std::string>> SpaceSyncManager::start(
    StartOptions options) {
  const bool has_space = !options.space_path.empty();
  log::info("SYNC", "manager_starting",
            "SpaceSyncManager::start: space_id='" + options.space_id + "' space_name='" + options.space_name +
                "' has_space=" + (has_space ? "true" : "false"));
  // 2-4. The endpoint from the device key.
  auto key_job = [dir = options.data_dir] { return crdt::load_or_create_endpoint_key(dir); };
  const crdt::EndpointKey device_key = co_await on_blocking_pool(std::move(key_job), crdt::EndpointKey{});
  peernet::SecretKey secret;
  secret.seed = device_key.seed;
  peernet::Result<std::shared_ptr<peernet::Endpoint>> made =
      options.make_endpoint
          ? options.make_endpoint(secret, endpoint_protocols())
          : peernet::make_quic_endpoint(runtime::Handle::current().executor(), secret, endpoint_protocols());
  if (!made) co_return std::unexpected("Failed to bind the endpoint: " + made.error().message);
  std::shared_ptr<peernet::Endpoint> endpoint = std::move(*made);
  // 5-6. The LAN lookup, fed into the endpoint's address lookup.
  auto lookup = endpoint->address_lookup();
  if (!lookup) {
    co_await endpoint->close();
    co_return std::unexpected(std::string("No address lookup on endpoint: the endpoint has none"));
  }
  std::unique_ptr<peernet::AddressSource> lan;
  std::shared_ptr<LanAddressLookup> lan_discovery;
  auto trust_slot = std::make_shared<ManagerSlot>();
  const auto bound = peernet::local_address(*endpoint);
  if (options.lan_lookup) {
    auto created = options.lan_lookup(*lookup, endpoint->key());
    if (!created) {
      co_await endpoint->close();
      co_return std::unexpected("Failed to create mDNS: " + created.error());
    }
    lan = std::move(*created);
  } else if (bound && !bound->address().is_loopback()) {
    // A socket the LAN can reach: announce it by multicast DNS. (An in-memory or loopback
    // endpoint has nothing to announce and gets a plain source.)
    LanLookupOptions lan_options;
    lan_options.bound = *bound;
    lan_options.relay = options.relay_url;
    // The user data any device on the network may read: the short name this device shows before
    // it is trusted. Its identity (device and user names) goes to trusted peers only, by the probe.
    lan_options.user_data = short_peer_name(endpoint->key().to_hex());
    // A trusted peer's LAN record moves only when its key answers at the new address.
    lan_options.is_trusted = [slot = trust_slot](peernet::EndpointKey key) -> asio::awaitable<bool> {
      std::shared_ptr<SpaceSyncManager> m = slot->get();
      // Before the manager's tables exist nothing is known of trust: probe to be safe.
      if (!m) co_return true;
      auto set = co_await m->peers->trusted.lock();
      co_return set->contains(key.to_hex());
    };
    lan_options.probe = [secret, limit = options.settings.probe_dial_timeout](
                            peernet::EndpointKey key, std::vector<peernet::PeerAddress> addresses) {
      return key_answers_at(secret, key, std::move(addresses),
                            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    };
    auto created = lan_address_lookup(runtime::Handle::current(), *lookup, endpoint->key(), std::move(lan_options));
    if (!created) {
      co_await endpoint->close();
      co_return std::unexpected("Failed to create mDNS: " + created.error());
    }
    lan_discovery = std::move(*created);
  } else {
    lan = lookup->add_source("lan");
  }

  // 7, 9, 10, 12. Tables, broadcast and trusted set.
  ManagerConfig config;
  config.data_dir = options.data_dir;
  config.space_id = options.space_id;
  config.space_name = options.space_name;
  config.space_path = options.space_path;
  config.device_name = options.device_name;
  config.base_folder = options.base_folder;
  config.endpoint = endpoint;
  config.anti_loop = options.anti_loop;
  config.event_sink = options.event_sink;
  config.settings = options.settings;
  // The device's blob store: the one given, else opened here with a collector of its own.
  std::optional<runtime::mpsc::Receiver<tier2::CollectorSignal>> collector_triggers;
  if (options.blob_store) {
    config.blob_store = options.blob_store;
  } else if (has_space) {
    auto open_job = [base = options.data_dir] { return tier2::open_blob_store(base); };
    std::expected<tier2::StoreHandle, std::string> not_run =
        std::unexpected(std::string("the blob store could not be opened"));
    auto opened = co_await on_blocking_pool(std::move(open_job), std::move(not_run));
    if (opened) {
      auto [trigger_tx, trigger_rx] = runtime::mpsc::channel<tier2::CollectorSignal>(1);
      config.blob_store = tier2::BlobStore{*opened, std::make_shared<tier2::InFlightSet>(), std::move(trigger_tx)};
      collector_triggers = std::move(trigger_rx);
    } else {
      log::warn("SYNC", "blob_store_unavailable", "could not open the blob store: " + opened.error());
    }
  }
  auto make_job = [config = std::move(config)]() mutable { return make_space_sync_manager(std::move(config)); };
  std::shared_ptr<SpaceSyncManager> manager =
      co_await on_blocking_pool(std::move(make_job), std::shared_ptr<SpaceSyncManager>{});
  if (!manager) {
    co_await endpoint->close();
    co_return std::unexpected(std::string("the sync manager could not be built"));
  }
  trust_slot->set(manager);
  // 8. One actor per file.
  if (has_space) co_await load_space_files(*manager);
  // 11.
  crdt::set_device_name_override(options.device_name);
  // 13.
  auto [ready_tx, ready_rx] = runtime::watch::channel<bool>(!has_space);

  auto running = std::make_shared<ManagerRunning>();
  running->device_key = device_key;
  running->lan_lookup = std::move(lan);
  running->lan_discovery = std::move(lan_discovery);
  manager->running = running;
  if (collector_triggers && manager->blob_store) {
    running->tasks.push_back(runtime::spawn(tier2::run_tier2_gc_daemon(
        manager->blob_store->store, manager->blob_store->in_flight, options.data_dir, std::move(*collector_triggers))));
  }
  // 14. The four tasks; a newly trusted peer is probed again.
  attach_probe_service(*manager);
  if (options.accept_loop) {
    running->tasks.push_back(runtime::spawn(options.accept_loop(manager, ready_rx)));
  } else {
    running->tasks.push_back(runtime::spawn(run_accept_task(manager, ready_rx)));
  }
  if (options.discovery_loop) {
    running->tasks.push_back(runtime::spawn(options.discovery_loop(manager)));
  } else {
    running->tasks.push_back(runtime::spawn(run_discovery_task(manager)));
  }
  if (options.reconnect_loop) {
    running->tasks.push_back(runtime::spawn(options.reconnect_loop(manager, ready_rx)));
  } else {
    running->tasks.push_back(runtime::spawn(run_reconnect_task(manager, ready_rx)));
  }
  {
    // Subscribed before the task starts, so that no record published from here on is missed.
    auto own_writes = workspace::own_writes_channel().subscribe();
    if (options.forwarder) {
      running->tasks.push_back(runtime::spawn(options.forwarder(manager, std::move(own_writes))));
    } else {
      running->tasks.push_back(
          runtime::spawn(forward_conflicts_and_own_writes(make_sync_context(*manager), std::move(own_writes))));
    }
  }
  if (has_space) {
    // 15. The relay queue and its router.
    auto [relay_tx, relay_rx] = runtime::mpsc::channel<RelayRequest>(kRelayQueueCapacity);
    running->relay_requests = std::move(relay_tx);
    if (options.relay_router) {
      running->tasks.push_back(runtime::spawn(options.relay_router(manager, std::move(relay_rx))));
    } else {
      relay::RelayRouterConfig router;
      router.space_id = options.space_id;
      router.space_path = options.space_path;
      router.relay_url = options.relay_url.value_or(options.relay.default_url);
      router.device_key = device_key;
      router.peers = manager->peers;
      router.settings = options.relay;
      running->tasks.push_back(runtime::spawn(relay::run_relay_router(std::move(router), std::move(relay_rx))));
    }
    // 16. The watch engine.
    auto [events_tx, events_rx] = runtime::mpsc::channel<watcher::WorkspaceEvent>(kWatchEventCapacity);
    watcher::WatchEngineOptions engine;
    engine.anti_loop = manager->anti_loop;
    engine.first_pass = std::move(ready_tx);
    engine.runtime = runtime::Handle::current();
    auto watch =
        watcher::start_watch_engine(options.space_path, options.space_id, std::move(events_tx), std::move(engine));
    if (watch) {
      running->watcher = std::move(*watch);
      running->has_local_watcher = true;
      if (options.local_watcher) {
        running->tasks.push_back(runtime::spawn(options.local_watcher(manager, std::move(events_rx))));
      } else {
        running->tasks.push_back(runtime::spawn(run_local_watcher(make_sync_context(*manager), std::move(events_rx))));
      }
      log::info("WATCHER", "watcher_started", "started for space '" + options.space_id + "'");
    } else {
      log::warn("WATCHER", "watcher_start_failed", "failed to start for '" + options.space_id + "': " + watch.error());
    }
    // 17.
    auto record_job = [path = options.space_path, id = endpoint->id()] { record_space_as_synced(path, id); };
    co_await on_blocking_pool(std::move(record_job));
  }
  running->options = std::move(options);
  log::info("SYNC", "endpoint_ready", "SpaceSyncManager::start: endpoint ready, id=" + endpoint->id());
  co_return manager;
}

asio::awaitable<void> SpaceSyncManager::stop() {
  if (running && running->stopped) co_return;
  if (running) running->stopped = true;
  // The endpoint first: its close ends every session (within the networking layer's grace), so no
  // session is left to load a new actor or to write a file once the actors are gone.
  if (endpoint) co_await endpoint->close();
  // The actors, each joined on the blocking pool while the table stays locked (a join waits for
  // the request the actor is working on).
  std::vector<std::string> actor_paths;
  co_await shut_actors_down(actor_paths);
  // The tasks, the pulls nobody awaits and the watch engine.
  detached->abort_all();
  if (running) {
    for (auto& task : running->tasks) task.abort();
    for (auto& task : running->tasks) (void)co_await task.join();
    running->tasks.clear();
    running->watcher.reset();
    running->relay_requests.reset();
    if (running->lan_discovery) running->lan_discovery->close();
  }
  // An actor a task started while the first ones were joined.
  co_await shut_actors_down(actor_paths);
  // Last, once nothing of this session can write any more: the anti-loop keys of the actors'
  // files, so that a credit left by a sync write does not hide the next real edit (of the manager
  // that serves the folder next). A manager without a space wrote into the folder it acquired.
  std::string root = space_path;
  if (root.empty()) {
    auto acquired = co_await peers->acquired_space.lock();
    if (*acquired) root = (*acquired)->folder;
  }
  if (root.empty()) co_return;
  for (const std::string& relative : actor_paths) {
    anti_loop->forget((fs::path(root) / fs::path(relative)).string());
  }
}

asio::awaitable<void> SpaceSyncManager::shut_actors_down(std::vector<std::string>& paths) {
  auto handles = std::make_shared<std::vector<CrdtActorHandle>>();
  {
    auto guard = co_await crdt_actors->lock();
    while (!guard->actors.empty()) {
      auto node = guard->actors.extract(guard->actors.begin());
      paths.push_back(node.key());
      handles->push_back(std::move(node.mapped()));
    }
  }
  // The actors' threads are joined with the table released.
  {
    if (!handles->empty()) {
      auto join_all = [handles] {
        while (!handles->empty()) {
          shutdown_crdt_actor(std::move(handles->back()));
          handles->pop_back();
        }
      };
      co_await on_blocking_pool(std::move(join_all));
    }
  }
}

}  // namespace vorn::sync
