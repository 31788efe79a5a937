#pragma once

// The desktop application as commands and start-up see it: the managed states, the emitter of
// front-end events, the launch arguments and the task runtime. The windowed shell and the
// windowless test entry both implement `App`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "acl.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sync/sync.hpp"
#include "util/json.hpp"
#include "watcher/engine.hpp"

namespace vorn::sync {
struct SpaceSyncManager;
}
namespace vorn::core {
struct VornCore;
}

namespace vorn::desktop {

namespace fs = std::filesystem;

// Sends front-end events to the whole application; a failure to emit is dropped.
class FrontendEmitter {
 public:
  virtual ~FrontendEmitter() = default;
  virtual void emit(const std::string& event, const util::Json& payload) = 0;
};

// The running watch of each space, by space id.
struct WatcherState {
  runtime::Mutex<std::unordered_map<std::string, watcher::WatchHandle>> watches;
};
// The running sync session, if any (the sync library's slot: commands hold `shared_ptr<SyncState>`,
// which is `sync::SyncState`).
using SyncState = sync::SyncStateSlot;
// The sheet command's state (a shared handle to a lock around a map).
struct VnssState {
  std::shared_ptr<runtime::Mutex<std::unordered_map<std::string, util::Json>>> map =
      std::make_shared<runtime::Mutex<std::unordered_map<std::string, util::Json>>>();
};
// Line indexes of large JSON-lines files, by "<space id>/<relative path>".
struct JsonlIndex {
  // The offset of every 4096th line start (commands/jsonl.hpp), and the count of lines.
  std::vector<std::uint64_t> line_checkpoints{0};
  std::uint64_t rows = 1;
  std::uint64_t file_size = 0;
  std::int64_t modified_ns = 0;
};
struct JsonlCache {
  runtime::RwLock<std::unordered_map<std::string, JsonlIndex>> indexes;
};
using BlobStore = sync::tier2::BlobStore;

// States keyed by their type; each type is managed at most once.
class ManagedStates {
 public:
  // False (and the value is dropped) when a state of that type is managed already.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return states_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class App : public FrontendEmitter {
 public:
  ManagedStates& states() { return states_; }
  // The command-line plugin's matches: {"args": {"paths": {"value": [...], "occurrences": n}}}, or
  // nullopt when they cannot be read.
  virtual std::optional<util::Json> cli_matches() const = 0;
  virtual runtime::Handle runtime() const = 0;
  // The folder holding the running program (also the resource folder on Linux).
  virtual std::optional<fs::path> program_dir() const = 0;
  // The paths the person handed over (picked, dropped, given at launch), read from the
  // application data folder on first use.
  HandedPaths& handed_paths();

 private:
  ManagedStates states_;
  std::once_flag handed_once_;
  std::unique_ptr<HandedPaths> handed_;
};

// The matches of the one "paths" argument for a launch's arguments after the program path:
// every argument that does not begin with "-" (options are not part of the definition).
util::Json cli_matches_for(const std::vector<std::string>& args);

// The three states `run` manages first, in order: WatcherState, SyncState, VnssState.
void manage_initial_states(App& app);

// The process-wide values start-up sets once (a second set keeps the first value).
struct StartupValues {
  std::optional<std::string> cli_path;
  std::optional<fs::path> client_id_dir;
  std::optional<fs::path> retention_file;
};
const StartupValues& startup_values();
void set_retention_file_once(fs::path file);
// Tests: forget the values (they are set once per process otherwise).
void reset_startup_values_for_tests();

// The application data folder (<roaming>/io.vorn.app), or "." when it cannot be resolved.
fs::path app_data_dir();
// The console program's installed name, beside the desktop program.
inline constexpr const char* kConsoleProgramName = "vorn-cli";
// The console program's path: <program folder>/bin/vorn, then <program folder>/vorn-cli, else the
// bare name "vorn-cli" for the program search (always that when APPIMAGE is set).
std::string locate_cli(const std::optional<fs::path>& program_dir);
// Moves extension folders of older layouts into <roaming>/io.vorn.app/extensions and unpacks
// packages nested one level deep. Does nothing when VORN_DATA_DIR is set.
void migrate_extension_folders(const std::optional<fs::path>& roaming);

struct SetupOptions {
  // How long the launch paths wait before "open-paths" is emitted.
  std::chrono::milliseconds open_paths_delay{500};
};

// The setup hook: launch paths, console path, migration, built-in extensions, client id folder,
// retention, core, chunk store, line cache. Always succeeds.
void setup_app(App& app, const SetupOptions& options = {});
// Sleeps, then emits "open-paths" with the paths.
asio::awaitable<void> open_paths_task(FrontendEmitter& app, std::vector<std::string> paths,
                                      std::chrono::milliseconds delay);

// The paths a second launch hands over: its arguments without the program path and without those
// beginning with "-", in order (empty and relative ones as given).
std::vector<std::string> second_launch_paths(const std::vector<std::string>& argv);

}  // namespace vorn::desktop
