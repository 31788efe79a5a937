// Starting, stopping and reading the sync session; the peer commands; the relay commands and the
// chunk store command.

#include <algorithm>

#include "common.hpp"
#include "core/sync_service.hpp"
#include "crdt/device.hpp"
#include "peernet/address_lookup.hpp"
#include "peernet/quic.hpp"
#include "sync/sync.hpp"
#include "workspace/identity.hpp"

namespace vorn::desktop::commands {

namespace {

// The device label: the stored identity's label when it is not empty, else the host name.
std::string device_label_for_sync() {
  // The tests strip off a failed load, then an absent identity, then an empty label. Each of these
  // falls through to the host name, so a failed load is never reported to the caller.
  auto identity = workspace::load_user_identity(workspace::desktop_app_data_dir);
  if (identity && *identity && !(*identity)->label.empty()) return (*identity)->label;
  return crdt::host_device_name();
}

// The endpoint from VORN_LISTEN, and the peers of VORN_PEERS published to the endpoint's address
// lookup (in place of the LAN lookup) so that they can be dialled by id.
void apply_endpoint_settings(sync::StartOptions& options, const core::EndpointSettings& settings) {
  // The executor is taken now, while a runtime is current on this thread. The factory below keeps
  // its own copy and so does not need a current runtime when it is called.
  auto executor = runtime::Handle::current().executor();
  // The QUIC settings are copied into the closure because `settings` refers to a local of
  // start_space_sync, which may be gone when the factory runs.
  options.make_endpoint = [executor, quic = settings.quic](const peernet::SecretKey& secret,
                                                           std::vector<std::string> protocols) {
    return peernet::make_quic_endpoint(executor, secret, std::move(protocols), quic);
  };
  // With no configured peers `lan_lookup` is left untouched, so the default of StartOptions stays
  // in force.
  if (settings.peers.empty()) return;
  // The peer list is copied for the same lifetime reason as the QUIC settings. The returned
  // pointer gives the caller ownership of the source.
  options.lan_lookup = [peers = settings.peers](peernet::AddressLookup& lookup, const peernet::EndpointKey&)
      -> std::expected<std::unique_ptr<peernet::AddressSource>, std::string> {
    auto source = lookup.add_source("static");
    for (const core::StaticPeer& peer : peers) source->publish(peer.key, {peernet::PeerAddress{peer.address}});
    return source;
  };
}

// The slot's lock is held from the "already active" test until the slot is filled, so two starts
// cannot both find it empty. Every early return leaves the slot empty, and a later start can try
// again.
asio::awaitable<CommandResult> start_space_sync(App& app, Args args) {
  auto state = sync_state(app);
  auto slot = co_await state->manager.lock();
  if (*slot) co_return std::unexpected(std::string("Sync already active. Stop current sync first."));
  auto data_dir = workspace::desktop_app_data_dir();
  if (!data_dir) co_return std::unexpected("Failed to resolve app data dir: " + data_dir.error());
  auto settings = core::endpoint_settings_from_environment();
  if (!settings) co_return std::unexpected(settings.error());
  // Loading the identity goes through the blocking pool, so the thread running this coroutine does
  // not wait for it.
  std::string label = co_await sync::on_blocking_pool(device_label_for_sync, crdt::host_device_name());

  sync::StartOptions options;
  // Missing id, name or path arguments become empty strings, while the relay URL stays an
  // optional. An empty `space_path` has a meaning elsewhere: crdt_step in vnss.cpp then treats no
  // file as belonging to the session.
  options.space_id = args.opt(0).value_or("");
  options.space_name = args.opt(1).value_or("");
  options.space_path = args.opt(2).value_or("");
  options.device_name = std::move(label);
  options.relay_url = args.opt(3);
  options.data_dir = *data_dir;
  options.event_sink = app_sink(app);
  // Both shared services are optional. A blob store is handed over only when it has a collector
  // trigger; otherwise the option keeps its default.
  if (auto core = app.states().get<core::VornCore>()) options.anti_loop = core->anti_loop;
  if (auto blob = app.states().get<BlobStore>(); blob && blob->collector_trigger) options.blob_store = *blob;
  apply_endpoint_settings(options, *settings);
  auto starting = sync::SpaceSyncManager::start(std::move(options));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  std::shared_ptr<sync::SpaceSyncManager> manager = std::move(*started);
  // Configured peers are entered in the discovered table by hand, keyed by the hex form of their
  // key, so get_discovered_peers lists them like found ones. Assigning through the index replaces
  // an existing entry instead of duplicating it. The table's guard ends with this block, before
  // the status is read.
  if (!settings->peers.empty()) {
    auto discovered = co_await manager->peers->discovered.lock();
    for (const core::StaticPeer& peer : settings->peers) (*discovered)[peer.key.to_hex()] = peer.key;
  }
  // The status is read before the session is published in the slot. The slot then receives a copy
  // of the pointer, because the manager's event sink is still needed for the event that follows.
  sync::SyncStatus status = co_await sync::sync_status(*manager);
  *slot = manager;
  sync::emit_sync_status_changed(manager->event_sink, status);
  co_return done();
}

// The manager is taken out under the lock but stopped after the lock is released. Commands that
// arrive during the shutdown find an empty slot instead of waiting for it, and a second stop gets
// the no-session answer.
asio::awaitable<CommandResult> stop_sync(App& app, Args) {
  auto state = sync_state(app);
  std::shared_ptr<sync::SpaceSyncManager> manager;
  {
    auto slot = co_await state->manager.lock();
    manager = std::move(*slot);
    slot->reset();
  }
  if (!manager) co_return no_session();
  co_await manager->stop();
  // Sent only after stop() has finished, and through the app's own sink because the manager is on
  // its way out.
  sync::emit_sync_status_changed(app_sink(app), sync::SyncStatus::inactive());
  co_return done();
}

// Having no session is a normal answer here, not an error: the inactive status is returned.
asio::awaitable<CommandResult> get_sync_status(App& app, Args) {
  auto manager = co_await running_manager(app);  // the session's lock is not kept while its tables are read
  sync::SyncStatus status = sync::SyncStatus::inactive();
  if (manager) status = co_await sync::sync_status(*manager);
  co_return status.to_json();
}

// Locks are taken in a fixed order: session slot, discovered, device names, user labels. Code that
// needs several of them should keep that order, since two holders waiting on each other would
// never finish. Without a session the reply is an empty array.
asio::awaitable<CommandResult> get_discovered_peers(App& app, Args) {
  auto state = sync_state(app);
  auto slot = co_await state->manager.lock();
  util::Json out = util::Json::array();
  if (!*slot) co_return out;
  // This is a plain reference into the session; the slot's guard keeps the manager from being
  // removed while the tables are read.
  sync::PeerTables& peers = *(*slot)->peers;
  auto discovered = co_await peers.discovered.lock();
  auto names = co_await peers.device_names.lock();
  auto labels = co_await peers.user_labels.lock();
  for (const auto& [id, key] : *discovered) {
    util::Json peer = util::Json::object();
    peer["peer_id"] = id;
    peer["short_name"] = sync::short_peer_name(id);
    auto name = names->find(id);
    // A peer without a known name gets JSON null rather than losing the key, so every row has the
    // same shape.
    peer["device_name"] = name == names->end() ? util::Json(nullptr) : util::Json(name->second);
    auto label = labels->find(id);
    peer["user_label"] = label == labels->end() ? util::Json(nullptr) : util::Json(label->second);
    peer["user_handle"] = nullptr;
    peer["user_name"] = nullptr;
    out.push_back(std::move(peer));
  }
  co_return out;
}

// The session state is passed instead of a manager, so the case without a session is decided
// inside the sync call.
asio::awaitable<CommandResult> get_connected_peers(App& app, Args) {
  auto ids = co_await sync::get_connected_peers(sync_state(app));
  util::Json out = util::Json::array();
  for (auto& id : ids) out.push_back(std::move(id));
  co_return out;
}

asio::awaitable<CommandResult> connect_to_peer(App& app, Args args) {
  // This local shared pointer keeps the manager alive across the awaits below, even if stop_sync
  // empties the slot meanwhile.
  auto manager = co_await running_manager(app);
  if (!manager) co_return no_session();
  // `isTrusted` is read by the argument check only: pairing follows the trusted set.
  std::string peer_id = args.str(0);
  auto connecting = sync::connect_to_peer(manager, std::move(peer_id));
  auto connected = co_await std::move(connecting);
  co_return from_void(connected);
}

// There is no no_session() test here, unlike in connect_to_peer: the manager is passed on even
// when null, and the reply comes from sync::respond_to_pin.
asio::awaitable<CommandResult> respond_to_pin(App& app, Args args) {
  auto manager = co_await running_manager(app);
  std::string peer_id = args.str(0);
  auto responding = sync::respond_to_pin(manager, std::move(peer_id), args.boolean(1));
  auto responded = co_await std::move(responding);
  co_return from_void(responded);
}

asio::awaitable<CommandResult> respond_to_space_offer(App& app, Args args) {
  auto manager = co_await running_manager(app);
  if (!manager) co_return no_session();
  std::string peer_id = args.str(0);
  // Stays empty when the argument is absent, so the sync layer can tell "no target given" from a
  // given one.
  std::optional<std::string> target = args.opt(2);
  auto answering = sync::respond_to_space_offer(manager, std::move(peer_id), args.boolean(1), std::move(target));
  auto answered = co_await std::move(answering);
  co_return from_void(answered);
}

asio::awaitable<CommandResult> revoke_trusted_peer(App& app, Args args) {
  auto manager = co_await running_manager(app);
  if (!manager) co_return no_session();
  std::string peer_id = args.str(0);
  co_await sync::revoke_trusted_peer(manager, std::move(peer_id));
  co_return done();
}

// The outcome of the disconnect is discarded, so the caller sees success whenever a session was
// running.
asio::awaitable<CommandResult> disconnect_peer(App& app, Args args) {
  auto manager = co_await running_manager(app);
  if (!manager) co_return no_session();
  std::string peer_id = args.str(0);
  (void)co_await sync::disconnect_peer(manager, std::move(peer_id));
  co_return done();
}

// Needs no session and leaves the app alone, so a relay can be tried before sync is started.
asio::awaitable<CommandResult> test_relay_connection(App&, Args args) {
  std::string url = args.str(0);
  auto testing = sync::relay::test_relay_connection(std::move(url));
  auto tested = co_await std::move(testing);
  if (!tested) co_return std::unexpected(tested.error());
  co_return util::Json(*tested);
}

asio::awaitable<CommandResult> set_custom_relay_url(App& app, Args args) {
  // Without a session there is no router to tell: nothing happens.
  auto manager = co_await running_manager(app);
  std::optional<std::string> url = args.opt(0);
  co_await sync::relay::set_custom_relay_url(manager, std::move(url));
  co_return done();
}

// Only a failure is passed on; the value of a successful fetch is dropped and the caller gets the
// plain success answer.
asio::awaitable<CommandResult> sync_fetch_relay_blobs(App& app, Args args) {
  auto manager = co_await running_manager(app);
  std::optional<std::string> url = args.opt(0);
  auto fetching = sync::relay::sync_fetch_relay_blobs(manager, std::move(url));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return done();
}

asio::awaitable<CommandResult> store_tier_2_file(App& app, Args args) {
  auto manager = co_await running_manager(app);
  auto blob = app.states().get<BlobStore>();
  // Without a registered store a default-constructed one is passed, so the call is made either
  // way, as it also is with a null manager.
  sync::tier2::BlobStore store = blob ? *blob : sync::tier2::BlobStore{};
  std::string relative = args.str(0);
  std::string absolute = args.str(1);
  std::optional<std::string> trace = args.opt(2);
  auto storing =
      sync::store_tier_2_file(manager, std::move(store), std::move(relative), std::move(absolute), std::move(trace));
  auto stored = co_await std::move(storing);
  co_return from_void(stored);
}

}  // namespace

// The names given here must match the entries in sync_body_names() in sync_bodies.cpp, which is
// kept by hand. Every handler is a coroutine, hence AsyncBody throughout.
void register_sync_session_bodies() {
  register_body("start_space_sync", AsyncBody(start_space_sync));
  register_body("stop_sync", AsyncBody(stop_sync));
  register_body("get_sync_status", AsyncBody(get_sync_status));
  register_body("get_discovered_peers", AsyncBody(get_discovered_peers));
  register_body("get_connected_peers", AsyncBody(get_connected_peers));
  register_body("connect_to_peer", AsyncBody(connect_to_peer));
  register_body("respond_to_pin", AsyncBody(respond_to_pin));
  register_body("respond_to_space_offer", AsyncBody(respond_to_space_offer));
  register_body("revoke_trusted_peer", AsyncBody(revoke_trusted_peer));
  register_body("disconnect_peer", AsyncBody(disconnect_peer));
  register_body("test_relay_connection", AsyncBody(test_relay_connection));
  register_body("set_custom_relay_url", AsyncBody(set_custom_relay_url));
  register_body("sync_fetch_relay_blobs", AsyncBody(sync_fetch_relay_blobs));
  register_body("store_tier_2_file", AsyncBody(store_tier_2_file));
}

}  // namespace vorn::desktop::commands
