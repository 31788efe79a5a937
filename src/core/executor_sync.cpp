// The local executor: starting and stopping sync, and the peers of the running manager
// (discovery, connecting, pairing, offers, trust, disconnecting).

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/events.hpp"
#include "core/executor_internal.hpp"
#include "crdt/device.hpp"
#include "sync/sync.hpp"
#include "util/log.hpp"
#include "workspace/identity.hpp"
#include "workspace/registry.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::core {

using namespace detail;

namespace {

constexpr const char* kSyncNotStarted = "Sync not started. Run 'use <space-path>' first.";

// An id shorter than n comes back whole, so a short id typed by the user can be passed in as it
// is.
std::string first_chars(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

// The label this device shows its peers: the identity's label, else the host name.
std::string device_label(const fs::path& data_dir) {
  // A missing file, one that does not parse and an empty label all lead to the host name, so none
  // of them keeps sync from starting. It reads from disk, so start_into_slot() runs it on the
  // blocking pool.
  std::ifstream in(data_dir / workspace::kUserIdentityFile, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto identity = workspace::UserIdentity::from_json(ss.str()); identity && !identity->label.empty()) {
      return identity->label;
    }
  }
  return crdt::host_device_name();
}

// Registers a space folder in the data directory's "spaces-registry.json", so that the device's
// chunk collector counts its chunk manifests as live; a failure is logged (sync runs all the same).
asio::awaitable<void> register_space(const fs::path& data_dir, const std::string& folder) {
  // The job captures copies of both arguments. The coroutine itself holds only references to them,
  // which stay valid because the caller awaits it at once.
  auto mount = [dir = data_dir, folder]() -> CoreExpected<bool> {
    auto mounted = workspace::mount_space_in_registry(dir, folder);
    if (!mounted) return err(CoreError::workspace(mounted.error()));
    return true;
  };
  auto mounted = co_await joined(runtime::spawn_blocking(std::move(mount)));
  if (!mounted) {
    log::warn("CORE", "space_register_failed",
              "could not register the space; the chunk collector may not see its chunks: " + mounted.error().display(),
              {{"space", folder}});
  }
}

// With the sync slot held for writing and empty: starts the manager for `folder` (none: the
// network side only) and stores it in the slot.
asio::awaitable<CoreExpected<void>> start_into_slot(VornCore& core, std::shared_ptr<SyncService>& slot,
                                                    const std::optional<std::string>& folder,
                                                    const std::optional<std::string>& relay_url) {
  SyncStartParams params;
  // Without a folder the space fields keep their defaults. With one, its configuration must load,
  // and a failure ends the start before anything is registered or started.
  if (folder) {
    auto load = [f = *folder]() -> CoreExpected<workspace::WorkspaceConfig> {
      auto config = workspace::WorkspaceConfig::load(f);
      if (!config) return err(CoreError::sync(config.error()));
      return *config;
    };
    auto config = co_await joined(runtime::spawn_blocking(std::move(load)));
    if (!config) co_return err(config.error());
    params.space_id = config->id;
    params.space_name = config->name;
    params.space_path = *folder;
    co_await register_space(core.data_dir, *folder);
  }
  auto label = [dir = core.data_dir]() -> CoreExpected<std::string> { return device_label(dir); };
  auto device = co_await joined(runtime::spawn_blocking(std::move(label)));
  if (!device) co_return err(device.error());
  params.device_label = std::move(*device);
  params.relay_url = relay_url;
  params.data_dir = core.data_dir;
  params.event_sink = core.event_sink;
  params.anti_loop = core.anti_loop;
  // The starter is a replaceable hook that may be empty, and calling an empty std::function would
  // throw; this turns that case into an ordinary error.
  if (!core.start_sync) co_return err(CoreError::command("sync is not available in this build yet"));
  auto started = co_await core.start_sync(std::move(params));
  if (!started) co_return err(CoreError::sync(started.error()));
  // The slot is filled only after the start has succeeded, so on every error path above it stays
  // empty and another start can be tried.
  slot = std::move(*started);
  // Remembered so that switch_sync_to_space(), which receives no relay of its own, can start the
  // next manager with the same one.
  core.sync_relay_url = relay_url;
  co_return CoreExpected<void>{};
}

asio::awaitable<CoreExpected<CommandResponse>> start_sync(const Ctx& ctx, CommandRequest::StartSync req) {
  std::optional<std::string> folder;
  // Three cases: "." is the working directory, an empty path leaves the folder unset and starts
  // the network side only, and another path is resolved from the working directory and must exist.
  if (req.space_path == ".") {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) co_return err(CoreError::from_io(IoFailure::from(ec)));
    folder = cwd.string();
  } else if (!req.space_path.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) co_return err(CoreError::from_io(IoFailure::from(ec)));
    fs::path canonical = fs::canonical(cwd / req.space_path, ec);
    if (ec) co_return err(CoreError::from_io(IoFailure::from(ec)));
    folder = canonical.string();
  }
  {
    // The write lock covers both the test and the start, so two requests at once cannot both find
    // the slot empty. It is released at the end of this block, because the read lock taken further
    // down could not be had while it is held.
    auto slot = co_await ctx.core->sync_slot.write();
    if (*slot) co_return err(CoreError::sync("Sync already initialized"));
    auto started = co_await start_into_slot(*ctx.core, *slot, folder, req.relay_url);
    if (!started) co_return err(started.error());
  }
  {
    // The shared space is set for transports that have not chosen one, and the own slot below for
    // this caller, whose earlier choice would otherwise still win. After a start without a folder
    // both are cleared.
    auto shared = co_await ctx.core->current_space.write();
    *shared = folder;
  }
  {
    auto own = co_await ctx.space->write();
    *own = folder;
  }
  auto slot = co_await ctx.core->sync_slot.read();
  // The slot was unlocked in between, so another caller may have stopped sync by now.
  if (!*slot) co_return err(CoreError::sync("Sync manager not available after start"));
  const SyncServiceStatus status = co_await (*slot)->status();
  co_return CommandResponse::Success{"Sync started for '" + status.space_name.value_or("unknown") +
                                     "' — endpoint: " + status.endpoint_id.value_or("none")};
}

asio::awaitable<CoreExpected<CommandResponse>> stop_sync(const Ctx& ctx) {
  std::shared_ptr<SyncService> service;
  {
    // Waits until commands that hold the slot for reading, a connection attempt included, are
    // done. The lock is kept while the service stops, so no new start overlaps with the old one's
    // shutdown.
    auto slot = co_await ctx.core->sync_slot.write();
    // The service is taken out of the slot before it is stopped, so the slot is empty whether or
    // not stop() reports an error. The local pointer keeps it alive until the stop has finished.
    service = std::move(*slot);
    slot->reset();
    if (!service) co_return err(CoreError::sync("No active sync session"));
    auto stopped = co_await service->stop();
    if (!stopped) co_return err(CoreError::sync(stopped.error()));
  }
  {
    auto shared = co_await ctx.core->current_space.write();
    shared->reset();
  }
  {
    auto own = co_await ctx.space->write();
    own->reset();
  }
  service.reset();
  co_return CommandResponse::Success{"Sync stopped."};
}

asio::awaitable<CoreExpected<CommandResponse>> sync_status(const Ctx& ctx) {
  auto slot = co_await ctx.core->sync_slot.read();
  // Being stopped is a normal answer here, not an error as in the commands that need the manager.
  if (!*slot) co_return CommandResponse::SyncStatus{"not started", 0};
  const SyncServiceStatus status = co_await (*slot)->status();
  std::string text =
      status.active ? "active — space: " + status.space_name.value_or("?") + " (" + status.space_id.value_or("?") + ")"
                    : "inactive";
  co_return CommandResponse::SyncStatus{std::move(text), status.peer_count};
}

// The running manager under the slot's read lock, or "Sync not started".
struct ManagerRead {
  // The guard travels with the pointer, so a handler keeps sync from being stopped for as long as
  // it holds this value. Members are destroyed in reverse order, which lets go of the manager
  // before the lock.
  runtime::ReadGuard<std::shared_ptr<SyncService>> guard;
  std::shared_ptr<sync::SpaceSyncManager> manager;
};

asio::awaitable<CoreExpected<ManagerRead>> read_manager(const Ctx& ctx) {
  auto guard = co_await ctx.core->sync_slot.read();
  std::shared_ptr<sync::SpaceSyncManager> manager = *guard ? (*guard)->manager() : nullptr;
  // Covers both an empty slot and a service that has no manager. The guard is released when the
  // coroutine returns the error.
  if (!manager) co_return err(CoreError::sync(kSyncNotStarted));
  co_return ManagerRead{std::move(guard), std::move(manager)};
}

asio::awaitable<CoreExpected<CommandResponse>> discover_peers(const Ctx& ctx) {
  auto held = co_await read_manager(ctx);
  if (!held) co_return err(held.error());
  auto& peers = *held->manager->peers;
  std::vector<DiscoveredPeerInfo> out;
  {
    auto discovered = co_await peers.discovered.lock();
    auto devices = co_await peers.device_names.lock();
    auto labels = co_await peers.user_labels.lock();
    for (const auto& [id, key] : *discovered) {
      DiscoveredPeerInfo info;
      info.peer_id = id;
      info.short_name = first_chars(id, 8);
      // The name stays unset when the device is not in the table; the short id is sent in either
      // case, so a peer can be shown without a name.
      if (auto it = devices->find(id); it != devices->end()) info.device_name = it->second;
      out.push_back(std::move(info));
    }
    labels.unlock();
    devices.unlock();
    discovered.unlock();
  }
  co_return CommandResponse::DiscoveredPeersList{std::move(out)};
}

// The background attempt of ConnectToPeer: holds the slot for reading throughout, so that a stop
// waits for it; a failure is told through the core's notice hook.
asio::awaitable<void> connect_task(std::shared_ptr<VornCore> core, std::string typed) {
  // Both arguments are taken by value because the task is spawned, not awaited: the request that
  // started it may be finished and gone while the task still runs.
  auto slot = co_await core->sync_slot.read();
  std::shared_ptr<sync::SpaceSyncManager> manager = *slot ? (*slot)->manager() : nullptr;
  // Sync may have been stopped between the answer to the command and the start of this task; there
  // is then nothing to connect and nothing is reported.
  if (!manager) co_return;
  auto connected = co_await sync::connect_to_peer(manager, typed);
  if (!connected && core->notice) {
    core->notice("\nConnection to " + first_chars(typed, 8) + " failed: " + connected.error() + "\n" + prompt_line());
  }
}

asio::awaitable<CoreExpected<CommandResponse>> connect_peer(const Ctx& ctx, CommandRequest::ConnectToPeer req) {
  {
    auto held = co_await read_manager(ctx);
    if (!held) co_return err(held.error());
    // A peer that is not in the discovered list cannot be dialled: say so now rather than
    // announcing a PIN that will never come.
    {
      // The table is locked only for this lookup. The guard ends with the inner block, before the
      // task that does the connecting is spawned.
      auto discovered = co_await held->manager->peers->discovered.lock();
      std::size_t count = 0;
      // A failed lookup is told apart by the count: 0 means that no discovered peer fits, another
      // value that the typed id fits several.
      if (!sync::resolve_peer_key(*discovered, req.peer_id, count)) {
        if (count == 0) {
          co_return err(CoreError::sync("Peer " + req.peer_id +
                                        " not found in discovered list; run 'discover' to see the peers this device "
                                        "can reach"));
        }
        co_return err(CoreError::sync("Ambiguous peer ID '" + req.peer_id + "' matches " + std::to_string(count) +
                                      " peers. Use the full endpoint ID."));
      }
    }
    // The task takes its own read lock, since the one held here ends with this block. The answer
    // below goes out without waiting for the connection, so a later failure can reach the user
    // only through the notice hook.
    runtime::spawn(connect_task(ctx.core, std::move(req.peer_id)));
  }
  co_return CommandResponse::Success{
      "Connecting… PIN code will appear shortly. Then type:\n  pin <peer-id> accept\n  pin <peer-id> reject"};
}

asio::awaitable<CoreExpected<CommandResponse>> connected_peers(const Ctx& ctx) {
  auto held = co_await read_manager(ctx);
  if (!held) co_return err(held.error());
  std::vector<PeerInfo> out;
  {
    // A peer is named by its device name once an identity probe learnt it, else by its short id.
    // The names are copied first: the two tables are never held at once.
    std::map<std::string, std::string> devices;
    {
      auto names = co_await held->manager->peers->device_names.lock();
      devices = *names;
    }
    auto connections = co_await held->manager->peers->connections.lock();
    for (const auto& [id, entry] : *connections) {
      auto device = devices.find(id);
      // An empty stored name counts as no name; otherwise the peer would be listed with a blank
      // instead of its first 8 characters.
      const bool named = device != devices.end() && !device->second.empty();
      out.push_back(PeerInfo{id, named ? device->second : first_chars(id, 8), true});
    }
  }
  co_return CommandResponse::PeersList{std::move(out)};
}

asio::awaitable<CoreExpected<CommandResponse>> respond_pin(const Ctx& ctx, CommandRequest::RespondToPin req) {
  auto held = co_await read_manager(ctx);
  if (!held) co_return err(held.error());
  // The read lock from read_manager() is held while the answer is processed, so sync cannot be
  // stopped halfway through it.
  auto answered = co_await sync::respond_to_pin(held->manager, req.peer_id, req.accepted);
  if (!answered) co_return err(CoreError::sync(answered.error()));
  co_return CommandResponse::Success{req.accepted ? "PIN accepted." : "PIN rejected."};
}

asio::awaitable<CoreExpected<CommandResponse>> respond_offer(const Ctx& ctx, CommandRequest::RespondToSpaceOffer req) {
  auto held = co_await read_manager(ctx);
  if (!held) co_return err(held.error());
  // Only an accepted offer with a path creates anything on disk. Without a path the step is
  // skipped, and the missing or empty path is passed on as it came.
  if (req.accepted && req.target_path && !req.target_path->empty()) {
    // The folder is made before the offer is looked up.
    auto make = [target = fs::path(*req.target_path)]() -> CoreExpected<bool> {
      std::error_code ec;
      // An existing folder is kept with its contents, and only a missing ".vorn" is added.
      // create_directories() also makes missing parents, whereas the second call needs just one
      // level.
      if (!fs::exists(target, ec)) {
        fs::create_directories(target, ec);
        if (ec) return err(CoreError::sync("Failed to create space directory: " + ec.message()));
      }
      if (!fs::exists(target / ".vorn", ec)) {
        fs::create_directory(target / ".vorn", ec);
        if (ec) return err(CoreError::sync("Failed to create .vorn dir: " + ec.message()));
      }
      return true;
    };
    auto made = co_await joined(runtime::spawn_blocking(std::move(make)));
    if (!made) co_return err(made.error());
  }
  auto answered = co_await sync::respond_to_space_offer(held->manager, req.peer_id, req.accepted, req.target_path);
  if (!answered) co_return err(CoreError::sync(answered.error()));
  co_return CommandResponse::Success{req.accepted ? "Space offer accepted. Downloading space…"
                                                  : "Space offer rejected."};
}

// The one trusted or connected peer that a typed id names: the id itself, else the only such
// peer whose id begins with it (the short ids the other commands show). The command word goes
// into the error texts.
asio::awaitable<CoreExpected<std::string>> resolve_known_peer(sync::SpaceSyncManager& manager,
                                                              const std::string& typed) {
  // Each id begins with the empty text, so an empty one would match every known peer, and would
  // pick one silently if only a single peer were known.
  if (typed.empty()) co_return err(CoreError::command("No peer ID given"));
  // A set, because a peer that is both trusted and connected must count once; listed twice it
  // would look ambiguous with itself. The two tables are copied one after the other, so their
  // locks are not held together.
  std::set<std::string> known;
  {
    auto trusted = co_await manager.peers->trusted.lock();
    known.insert(trusted->begin(), trusted->end());
  }
  {
    auto connections = co_await manager.peers->connections.lock();
    for (const auto& [id, entry] : *connections) known.insert(id);
  }
  // An exact id wins before prefixes are tried. With the ids "ab" and "abc" known, typing "ab"
  // means the first, although both begin with it.
  if (known.count(typed)) co_return typed;
  std::vector<std::string> matches;
  for (const std::string& id : known) {
    // rfind() with position 0 looks at the start of the id only, which makes it a prefix test.
    if (id.rfind(typed, 0) == 0) matches.push_back(id);
  }
  if (matches.empty()) co_return err(CoreError::sync("No trusted or connected peer with ID '" + typed + "'"));
  if (matches.size() > 1) {
    co_return err(CoreError::sync("Ambiguous peer ID '" + typed + "' matches " + std::to_string(matches.size()) +
                                  " peers. Use more of the endpoint ID."));
  }
  co_return matches.front();
}

asio::awaitable<CoreExpected<CommandResponse>> revoke_peer(const Ctx& ctx, CommandRequest::RevokeTrustedPeer req) {
  auto held = co_await read_manager(ctx);
  if (!held) co_return err(held.error());
  // The lookup covers connected peers as well as trusted ones, and accepts a short id. The rest of
  // the handler, its answer included, uses the full id that it returned.
  auto peer = co_await resolve_known_peer(*held->manager, req.peer_id);
  if (!peer) co_return err(peer.error());
  (void)co_await sync::revoke_trusted_peer(held->manager, *peer);
  co_return CommandResponse::Success{"Trust withdrawn from " + *peer + "; it must pair again."};
}

asio::awaitable<CoreExpected<CommandResponse>> disconnect_peer(const Ctx& ctx, CommandRequest::DisconnectPeer req) {
  auto held = co_await read_manager(ctx);
  if (!held) co_return err(held.error());
  // Uses the same lookup as the revocation, so a peer that is trusted but not connected at the
  // moment is accepted here too.
  auto peer = co_await resolve_known_peer(*held->manager, req.peer_id);
  if (!peer) co_return err(peer.error());
  (void)co_await sync::disconnect_peer(held->manager, *peer);
  co_return CommandResponse::Success{"Disconnected from " + *peer + "."};
}

}  // namespace

namespace detail {

// Picks the alternative by type, after run_request() has chosen this handler by number; a new sync
// command must be added in both places. Requests with fields are moved out and must not be read
// again afterwards.
asio::awaitable<CoreExpected<CommandResponse>> handle_sync(const Ctx& ctx, CommandRequest& request) {
  auto& v = request.value;
  if (std::holds_alternative<CommandRequest::GetSyncStatus>(v)) co_return co_await sync_status(ctx);
  if (auto* r = std::get_if<CommandRequest::StartSync>(&v)) co_return co_await start_sync(ctx, std::move(*r));
  if (std::holds_alternative<CommandRequest::StopSync>(v)) co_return co_await stop_sync(ctx);
  if (std::holds_alternative<CommandRequest::DiscoverPeers>(v)) co_return co_await discover_peers(ctx);
  if (auto* r = std::get_if<CommandRequest::ConnectToPeer>(&v)) co_return co_await connect_peer(ctx, std::move(*r));
  if (std::holds_alternative<CommandRequest::GetConnectedPeers>(v)) co_return co_await connected_peers(ctx);
  if (auto* r = std::get_if<CommandRequest::RespondToPin>(&v)) co_return co_await respond_pin(ctx, std::move(*r));
  if (auto* r = std::get_if<CommandRequest::RespondToSpaceOffer>(&v)) {
    co_return co_await respond_offer(ctx, std::move(*r));
  }
  if (auto* r = std::get_if<CommandRequest::RevokeTrustedPeer>(&v)) co_return co_await revoke_peer(ctx, std::move(*r));
  if (auto* r = std::get_if<CommandRequest::DisconnectPeer>(&v)) co_return co_await disconnect_peer(ctx, std::move(*r));
  co_return err(CoreError::command("Command not yet implemented: " + discriminant_text(request.discriminant())));
}

}  // namespace detail

asio::awaitable<std::expected<void, std::string>> switch_sync_to_space(std::shared_ptr<VornCore> core,
                                                                       std::string folder) {
  {
    // The folder in the form StartSync gives it (the canonical path), so that the registry holds
    // one entry for it whichever way it was named.
    auto canonical = [folder]() -> std::string {
      std::error_code ec;
      fs::path path = fs::canonical(folder, ec);
      // A folder that cannot be resolved keeps the name it came with, and the configuration check
      // further down decides whether it can be served.
      return ec ? folder : path.string();
    };
    auto resolving = runtime::spawn_blocking(std::move(canonical));
    auto resolved = co_await resolving.join();
    if (resolved) folder = std::move(*resolved);
  }
  {
    // Held for writing from the check to the new start, so no other command sees the moment when
    // the slot is empty, and no start or stop can come in between.
    auto slot = co_await core->sync_slot.write();
    if (!*slot) {
      log::info("CORE", "space_switch_skipped", "sync was stopped before the space could be served",
                {{"space", folder}});
      co_return std::unexpected(std::string("sync is not running"));
    }
    {
      // Serving the same folder again succeeds without a restart, which would drop the peers'
      // connections for nothing. The inner lock is taken while the slot is held, so code that
      // needs both must keep this order to avoid a deadlock.
      auto serving = co_await core->current_space.read();
      if (*serving == folder) co_return std::expected<void, std::string>{};
    }
    // The folder must hold a space before the running manager is let go of.
    auto check = [folder]() -> std::expected<void, std::string> {
      auto config = workspace::WorkspaceConfig::load(folder);
      if (!config) return std::unexpected(config.error());
      return {};
    };
    auto checking = runtime::spawn_blocking(std::move(check));
    auto checked = co_await checking.join();
    // There are two layers of failure: the outer one means that the job itself did not finish, the
    // inner one carries the reason why the configuration did not load. Either way the running
    // manager is still in place.
    if (!checked || !*checked) {
      const std::string why = !checked ? std::string("background task failed") : checked->error();
      log::warn("CORE", "space_switch_failed", "the space that arrived cannot be served: " + why, {{"space", folder}});
      co_return std::unexpected(why);
    }
    std::shared_ptr<SyncService> previous = std::move(*slot);
    slot->reset();
    auto stopped = co_await previous->stop();
    // A failed stop is only logged and the switch goes on: the service has already been taken out
    // of the slot, so there is no running state to return to.
    if (!stopped) {
      log::warn("CORE", "space_switch_stop_failed", "the running sync did not stop cleanly: " + stopped.error());
    }
    // Drops this function's reference to the old service before the new one starts, so that it
    // does not outlive its stop from here.
    previous.reset();
    // A copy, because start_into_slot() takes the relay by reference and assigns it to this same
    // field; both attempts below then use the value from before the switch.
    const std::optional<std::string> relay = core->sync_relay_url;
    auto started = co_await start_into_slot(*core, *slot, folder, relay);
    if (!started) {
      log::error("CORE", "space_switch_failed", "sync could not start for the space: " + started.error().display(),
                 {{"space", folder}});
      // The network side comes back as it ran before, so that the device still reaches its peers.
      auto again = co_await start_into_slot(*core, *slot, std::nullopt, relay);
      if (!again) log::error("CORE", "sync_restart_failed", "sync could not start again: " + again.error().display());
      // Even when the network side is running again, the switch itself has failed. The caller gets
      // the reason of the first start, while that of the second is only in the log.
      co_return std::unexpected(started.error().display());
    }
  }
  {
    // Only the shared space changes. A transport that has chosen a space of its own keeps it, as
    // current_space() asks that slot first.
    auto shared = co_await core->current_space.write();
    *shared = folder;
  }
  log::info("CORE", "space_switched", "sync now serves the space that arrived from a peer", {{"space", folder}});
  co_return std::expected<void, std::string>{};
}

// Wraps a sink so that a space arriving from a peer is also served. The core is held weakly,
// because it stores its event sink itself: a strong pointer in here would form a cycle and keep
// the core from being destroyed.
sync::EventSink space_acquired_hook(std::weak_ptr<VornCore> core, sync::EventSink inner) {
  return [core = std::move(core), inner = std::move(inner)](const std::string& name, const util::Json& payload) {
    // The wrapped sink gets every event first, including those ignored below, and sees a space's
    // arrival before the switch to it begins.
    if (inner) inner(name, payload);
    if (name != "sync-space-acquired" || !payload.is_object()) return;
    auto path = payload.find("space_path");
    // The payload is checked step by step, so an event without a usable path is passed on above
    // and otherwise ignored.
    if (path == payload.end() || !path->is_string() || path->get<std::string>().empty()) return;
    // The sink may be called on a thread without a runtime, or after the core is gone. In either
    // case there is nowhere to run the switch, and the event ends here.
    auto runtime = runtime::Handle::try_current();
    std::shared_ptr<VornCore> held = core.lock();
    if (!runtime || !held) return;
    // The lambda captures nothing and gets its values as parameters, which are copied into the
    // coroutine's frame. Captures would belong to the lambda object, which is gone when this call
    // returns, while the task may still be running.
    auto adopt = [](std::shared_ptr<VornCore> c, std::string folder) -> asio::awaitable<void> {
      auto switched = co_await switch_sync_to_space(c, folder);
      if (switched && c->notice) c->notice("\n✓ Now serving the space in " + folder + "\n" + prompt_line());
    };
    // Spawned as a separate task because the sink is a plain function and cannot wait, while the
    // switch has to wait for the slot's write lock and for the running manager to stop.
    runtime->spawn(adopt(std::move(held), path->get<std::string>()));
  };
}

}  // namespace vorn::core
