/*
 * Prepares the desktop program at start: it takes in the launch paths, finds the console program,
 * tidies extension folders of older layouts and puts the shared state objects into the App.
 * setup_app runs these steps in a fixed order, since later ones build on earlier ones. Values
 * meant to be settled once per process live in `g_values` and are written under `g_values_mutex`,
 * where the first value stays. The migration steps pass over folders they cannot read or move, so
 * one bad folder does not stop the start.
 */
#include "app.hpp"

#include <cstdlib>

#include "agents/agents.hpp"
#include "core/events.hpp"
#include "core/transport.hpp"
#include "crdt/client_id.hpp"
#include "extensions/builtin_seed.hpp"
#include "paths.hpp"
#include "platform/known_folders.hpp"
#include "runtime/time.hpp"
#include "sync/sync.hpp"
#include "trash.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "workspace/registry.hpp"

namespace vorn::desktop {

namespace {

std::mutex g_values_mutex;
StartupValues g_values;

// The form with an error code is used so that an unreadable path counts as "no" instead of
// throwing; is_dir does the same.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Either file marks a folder as a package of its own, which unnest_packages then leaves alone.
bool has_manifest(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "manifest.json", ec) || fs::exists(folder / "package.json", ec);
}

// VORN_DATA_DIR counts as set when it holds valid UTF-8, whatever the value (also empty).
bool data_dir_overridden() {
  const char* v = std::getenv("VORN_DATA_DIR");
  return v != nullptr && util::is_valid_utf8(v);
}

// Phase A: the older locations' entries move into `current` unless their name is taken there.
void migrate_legacy_folder(const fs::path& legacy, const fs::path& current) {
  std::error_code ec;
  if (legacy == current || !is_dir(legacy)) return;
  fs::directory_iterator it(legacy, ec);
  if (ec) return;
  // The folders are collected first and moved afterwards, because whether a running listing sees
  // changes to its folder is unspecified. Plain files are left where they are.
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    const fs::path target = current / entry.filename();
    std::error_code e;
    // Asks about the name itself without following a link, so even a link that leads nowhere
    // counts as taken.
    if (fs::exists(fs::symlink_status(target, e))) continue;
    // Created only when there is something to move, so a start without older folders leaves no
    // empty one behind.
    fs::create_directories(current, e);
    if (e) continue;
    // A failed move, for instance to another volume, leaves the entry in its old place, where the
    // next start finds it again.
    fs::rename(entry, target, e);
  }
}

// The last-write time of a folder; nullopt when it cannot be read (counts as the oldest).
std::optional<fs::file_time_type> write_time(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// Phase B: a folder without a manifest that holds packages one level down is replaced by the
// newest of them.
void unnest_packages(const fs::path& current) {
  // A folder "foo" without a manifest that holds foo/1.0 and foo/1.1, each with a manifest.json,
  // becomes the later written of the two under the name "foo".
  std::error_code ec;
  fs::directory_iterator it(current, ec);
  if (ec) return;
  std::vector<fs::path> outer;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) outer.push_back(it->path());
  }
  for (const auto& folder : outer) {
    if (has_manifest(folder)) continue;
    std::optional<fs::path> chosen;
    std::optional<fs::file_time_type> chosen_time;
    std::error_code e;
    for (fs::directory_iterator sub(folder, e), end; !e && sub != end; sub.increment(e)) {
      std::error_code type_ec;
      if (!sub->is_directory(type_ec)) continue;
      std::error_code m;
      // Narrower than has_manifest: a package.json alone does not make an inner folder a
      // candidate.
      if (!fs::exists(sub->path() / "manifest.json", m)) continue;
      auto t = write_time(sub->path());
      // Among equal times the one listed last wins; an unreadable time counts as the oldest.
      const bool take = !chosen || (!t && !chosen_time) || (t && (!chosen_time || *t >= *chosen_time));
      if (take) {
        chosen = sub->path();
        chosen_time = t;
      }
    }
    // Without a candidate the folder is left untouched, whatever else it holds.
    if (!chosen) continue;
    const fs::path migrating = current / (folder.filename().string() + ".migrating");
    std::error_code r;
    // A leftover of this name would make the rename below fail, as a folder cannot be renamed onto
    // one that has entries.
    fs::remove_all(migrating, r);
    r.clear();
    // The chosen package lies inside the folder that is about to be deleted, so it has to be moved
    // out first. If that fails, the outer folder stays as it is.
    fs::rename(*chosen, migrating, r);
    if (r) continue;
    fs::remove_all(folder, r);
    r.clear();
    fs::rename(migrating, folder, r);
  }
}

}  // namespace

// Arguments that begin with "-" are dropped. From "--x", "a.md" and "b.md" comes a `paths` entry
// with the two names and 2 occurrences; without any name `args` stays an empty object. setup_app
// reads its launch paths from this shape.
util::Json cli_matches_for(const std::vector<std::string>& args) {
  util::Json values = util::Json::array();
  for (const auto& a : args) {
    if (!a.starts_with("-")) values.push_back(a);
  }
  util::Json paths = util::Json::object();
  // Copied and not moved, because `values` is asked for its size and emptiness below.
  paths["value"] = values;
  paths["occurrences"] = values.size();
  util::Json matches = util::Json::object();
  matches["args"] = util::Json::object();
  if (!values.empty()) matches["args"]["paths"] = std::move(paths);
  matches["subcommand"] = nullptr;
  return matches;
}

// These three start out default-made. The states that need folders or an opened store are added
// later by setup_app.
void manage_initial_states(App& app) {
  app.states().manage(std::make_shared<WatcherState>());
  app.states().manage(std::make_shared<SyncState>());
  app.states().manage(std::make_shared<VnssState>());
}

const StartupValues& startup_values() { return g_values; }

// A second call with another file has no effect until the values are reset.
void set_retention_file_once(fs::path file) {
  std::lock_guard lock(g_values_mutex);
  if (!g_values.retention_file) g_values.retention_file = std::move(file);
}

// Clears only the values held here; what setup_app has already passed to the agents and to the
// client id code stays in place.
void reset_startup_values_for_tests() {
  std::lock_guard lock(g_values_mutex);
  g_values = {};
}

HandedPaths& App::handed_paths() {
  // Made at the first use, since its constructor reads the stored list from disk. Threads that
  // come at the same time wait for the one that makes it.
  std::call_once(handed_once_, [this] { handed_ = std::make_unique<HandedPaths>(app_data_dir()); });
  return *handed_;
}

// Without a roaming folder the current folder takes its place, so callers get a usable path in
// either case.
fs::path app_data_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return fs::path(".");
  return *roaming / "io.vorn.app";
}

// Tries bin/vorn below the program folder, then the console's name beside the program, and
// otherwise returns the bare name for the program search. In an AppImage the folder is not
// searched at all.
std::string locate_cli(const std::optional<fs::path>& program_dir) {
  // On this system "vorn" is the desktop program itself, so the name left for the program search
  // is the console's installed name.
  if (std::getenv("APPIMAGE") != nullptr) return kConsoleProgramName;
  if (program_dir) {
    for (const fs::path& candidate : {*program_dir / "bin" / "vorn", *program_dir / kConsoleProgramName}) {
      if (is_file(candidate)) return candidate.string();
    }
  }
  return kConsoleProgramName;
}

void migrate_extension_folders(const std::optional<fs::path>& roaming) {
  // With the data folder set through the environment, nothing in the standard folders is touched.
  if (data_dir_overridden() || !roaming) return;
  const fs::path current = *roaming / "io.vorn.app" / "extensions";
  // The order settles name clashes: what the first older folder brings in keeps its name against
  // the second. The unnesting comes last so that it also covers what was just moved.
  migrate_legacy_folder(*roaming / "vorn" / "extensions", current);
  migrate_legacy_folder(*roaming / "io.vorn.app" / "vorn" / "extensions", current);
  unnest_packages(current);
}

std::vector<std::string> second_launch_paths(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  // Starts at 1 because the first entry is the program's own name, which cli_matches_for does not
  // expect in its arguments.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].starts_with("-")) out.push_back(argv[i]);
  }
  return out;
}

// The paths are taken by value because the task goes on after its caller has returned. The emitter
// is only referred to and has to outlive the delay.
asio::awaitable<void> open_paths_task(FrontendEmitter& app, std::vector<std::string> paths,
                                      std::chrono::milliseconds delay) {
  co_await runtime::sleep(delay);
  util::Json payload = util::Json::array();
  for (auto& p : paths) payload.push_back(std::move(p));
  app.emit("open-paths", payload);
}

void setup_app(App& app, const SetupOptions& options) {
  // 1. Launch paths.
  if (auto matches = app.cli_matches()) {
    std::vector<std::string> paths;
    // The shape is checked at each level, so matches of another form count as no launch paths
    // instead of throwing.
    if (matches->is_object() && matches->contains("args") && (*matches)["args"].is_object() &&
        (*matches)["args"].contains("paths")) {
      const auto& arg = (*matches)["args"]["paths"];
      if (arg.is_object() && arg.contains("value") && arg["value"].is_array()) {
        for (const auto& v : arg["value"]) {
          if (v.is_string()) paths.push_back(v.get<std::string>());
        }
      }
    }
    if (!paths.empty()) {
      // What the person opened the program with may be read and written from now on.
      app.handed_paths().hand_over_arguments(paths);
      // Moves `paths` away, so the handing over above has to come first. It also means that the
      // paths are covered before the front-end hears of them.
      auto task = open_paths_task(app, std::move(paths), options.open_paths_delay);
      app.runtime().spawn(std::move(task));
    }
  }

  // 2. The console program.
  {
    std::string cli = locate_cli(app.program_dir());
    std::lock_guard lock(g_values_mutex);
    // Only the first setup in a process passes its value on, so the agents and `g_values` agree on
    // the same program.
    if (!g_values.cli_path) {
      g_values.cli_path = cli;
      agents::set_cli_path(cli);
    }
  }

  // 3. Extension folders of older layouts.
  std::optional<fs::path> roaming;
  if (auto r = platform::roaming_app_data_dir()) roaming = *r;
  // Runs before the built-in extensions are put in place, since a name already taken in the
  // current folder keeps an older folder from moving there.
  migrate_extension_folders(roaming);

  // 4. Built-in extensions.
  extensions::seed_builtin_extensions(paths::extensions_dir());

  // 5. The folder of the device key the CRDT client id comes from.
  const fs::path app_data = app_data_dir();
  {
    std::lock_guard lock(g_values_mutex);
    // The stored folder and the one given to crdt::init are the same; a later setup changes
    // neither.
    if (!g_values.client_id_dir) {
      g_values.client_id_dir = app_data;
      crdt::init(app_data);
    }
  }

  // 6. Trash retention.
  const fs::path core_data = app_data / "vorn";
  const fs::path retention_file = core_data / "trash-retention.json";
  set_retention_file_once(retention_file);
  (void)trash::load_retention_file(retention_file);

  // 7. The core object.
  auto core = core::make_vorn_core(core_data, workspace::SpacesRegistry::load(core_data), core::console_event_sink());
  app.states().manage(core);

  // 8. The chunk store and its collector.
  if (auto store = sync::tier2::open_device_blob_store()) {
    auto blob = std::make_shared<BlobStore>();
    blob->store = std::move(*store);
    // The lambda captures nothing and takes its values as parameters, which live in the
    // coroutine's own frame. Captures would belong to the lambda object and be lost with it.
    auto start = [](std::shared_ptr<BlobStore> b, fs::path folder) -> asio::awaitable<void> {
      b->collector_trigger = sync::tier2::start_chunk_collector(b->store, b->in_flight, std::move(folder));
      co_return;
    };
    // Waits until the trigger is set, so whoever fetches the store from the states finds it with
    // its collector started.
    auto started = app.runtime().block_on(start(blob, app_data));
    (void)started;
    app.states().manage(blob);
  } else {
    log::warn("TIER2", "blob_store_unavailable", "chunk store could not be opened; tier-2 storage is off",
              {{"error", store.error()}});
    // A holder without a store is still added, so a lookup by type finds an object also when the
    // storage is off.
    app.states().manage(std::make_shared<BlobStore>());
  }

  // 9. The line cache of large files.
  app.states().manage(std::make_shared<JsonlCache>());
}

}  // namespace vorn::desktop
