#pragma once

// The command layer: `VornCore`, the one core object of a console process; `CommandTransport`,
// the one operation every front end executes requests through; and `LocalTransport`, which
// carries a request out in this process against the core.
//
// Locks: the sync slot and the current space are fair asynchronous read-write locks. StartSync
// and StopSync hold the slot for writing across the start or stop, every other handler that needs
// the manager holds it for reading until it is done with it; no handler takes the slot while it
// holds a current-space lock. The manager's own tables are locked only under the slot's read lock.
//
// Current space: each `LocalTransport` has its own (one per control-channel connection, one for
// the leader's own front end), so one follower's SetCurrentSpace never redirects another's
// commands; StartSync and StopSync also set the core's, which a transport without a space of its
// own falls back to.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/messages.hpp"
#include "runtime/sync.hpp"
#include "sync/sync.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/registry.hpp"

namespace vorn::sync {
struct SpaceSyncManager;
}

namespace vorn::core {

// What StartSync hands to the sync manager's start.
struct SyncStartParams {
  std::string space_id;
  std::string space_name;
  std::string space_path;  // empty: no space folder
  std::optional<std::string> relay_url;
  std::string device_label;
  std::filesystem::path data_dir;
  sync::EventSink event_sink;
  std::shared_ptr<workspace::AntiLoop> anti_loop;
};

// The manager's `SyncStatus`.
struct SyncServiceStatus {
  bool active = false;
  std::uint64_t peer_count = 0;
  std::optional<std::string> space_id;
  std::optional<std::string> space_name;
  std::optional<std::string> endpoint_id;
};

// A running sync manager as the executor holds it in the sync slot.
class SyncService {
 public:
  virtual ~SyncService() = default;
  // The manager's tables, space folder and data directory.
  virtual std::shared_ptr<sync::SpaceSyncManager> manager() const = 0;
  virtual asio::awaitable<SyncServiceStatus> status() = 0;
  // Closes the endpoint, waits for it to become idle and ends the manager's tasks.
  virtual asio::awaitable<std::expected<void, std::string>> stop() = 0;
};

// Starts a sync manager (the manager's start failure is its text).
using SyncStarter =
    std::function<asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>>(SyncStartParams)>;

// The starter this build offers; empty while the library has no sync manager start of its own
// (StartSync then answers that sync is not available in this build yet).
SyncStarter default_sync_starter();

using CurrentSpaceSlot = runtime::RwLock<std::optional<std::string>>;

struct VornCore {
  VornCore(std::filesystem::path data_dir, workspace::SpacesRegistry registry, sync::EventSink event_sink);

  // The mounted spaces as "spaces-registry.json" listed them at start-up (read only).
  std::vector<workspace::MountEntry> mounted;
  // The data directory (it holds the lock and owner files, the identity and the registry).
  std::filesystem::path data_dir;
  // The running sync manager, if any.
  runtime::RwLock<std::shared_ptr<SyncService>> sync_slot;
  // The anti-loop credits shared with the running manager.
  std::shared_ptr<workspace::AntiLoop> anti_loop;
  // The space StartSync chose (transports without a space of their own use it).
  CurrentSpaceSlot current_space;
  sync::EventSink event_sink;
  SyncStarter start_sync;
  // The relay address the running sync was started with (kept for a switch to another space);
  // changed only with the sync slot held for writing.
  std::optional<std::string> sync_relay_url;
  // Lines for the person that arrive outside any answer (a background connect that failed).
  // Standard output unless the program routes them elsewhere.
  std::function<void(const std::string&)> notice;
};

// Shares one core for the life of the process.
std::shared_ptr<VornCore> make_vorn_core(std::filesystem::path data_dir, workspace::SpacesRegistry registry,
                                         sync::EventSink event_sink);

// Switches the running sync to a space folder that arrived from a peer, as the desktop front-end
// does on "sync-space-acquired" (mount and switch): the folder is registered in the data
// directory's "spaces-registry.json", the running manager is stopped and a new one is started for
// the folder with the relay address of the running one, and the folder becomes the core's current
// space. Trusted peers stay trusted (the device's trusted set); the new manager dials the space's
// members. Nothing is done when sync is not running or already serves the folder; a folder without
// a readable space configuration leaves the running sync as it is. The error text otherwise.
asio::awaitable<std::expected<void, std::string>> switch_sync_to_space(std::shared_ptr<VornCore> core,
                                                                       std::string folder);
// `inner` with the switch above: every event goes on to `inner`; "sync-space-acquired" with a
// non-empty "space_path" then starts `switch_sync_to_space` in a task of its own (the event comes
// from the session of the manager being replaced), and a successful switch is told through the
// core's notice hook.
sync::EventSink space_acquired_hook(std::weak_ptr<VornCore> core, sync::EventSink inner);

using CommandResult = std::expected<CommandResponse, CoreError>;

class CommandTransport {
 public:
  virtual ~CommandTransport() = default;
  // Carries one request out. Nothing runs until the result is awaited; the computation owns the
  // request and releases every lock it took when it ends or is dropped.
  virtual asio::awaitable<CommandResult> execute(CommandRequest request) = 0;
};

class LocalTransport final : public CommandTransport {
 public:
  explicit LocalTransport(std::shared_ptr<VornCore> core);
  asio::awaitable<CommandResult> execute(CommandRequest request) override;

  const std::shared_ptr<VornCore>& core() const { return core_; }

 private:
  std::shared_ptr<VornCore> core_;
  std::shared_ptr<CurrentSpaceSlot> space_;
};

std::shared_ptr<CommandTransport> make_local_transport(std::shared_ptr<VornCore> core);

// The "vorn://" link of a core app for a path (each byte but A-Z a-z 0-9 - . _ ~ percent-encoded).
std::string core_app_link(std::string_view app, std::string_view path);

}  // namespace vorn::core
