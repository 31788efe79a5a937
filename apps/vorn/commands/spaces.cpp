// The space commands (list, create, adopt, register, forget, browse, search, rename) and the
// local user's identity.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "agents/agents.hpp"
#include "app.hpp"
#include "commands/common.hpp"
#include "paths.hpp"
#include "platform/system.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"
#include "watcher/reconciler.hpp"
#include "workspace/identity.hpp"
#include "workspace/registry.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::desktop::commands {

namespace {

constexpr std::string_view kFolderEmoji = "\xF0\x9F\x93\x81";
// Written to .vorn/.gitignore, so both patterns apply below .vorn and not to the user's own files.
constexpr std::string_view kGitignore = "states/\ntrusted_peers.json\n";
// Bounds the walk itself, before sorting: when more names match, the rows returned are those the
// directory iteration met first, not the first by name.
constexpr std::size_t kSearchLimit = 200;

workspace::AppDataResolver resolver() {
  return [] { return app_data_dir_or_error(); };
}

// The current user's id; empty when there is no identity or it cannot be read.
std::string current_user_id() {
  auto identity = workspace::load_user_identity(resolver());
  // Two layers: the outer one says whether the read worked, the inner one whether an identity
  // exists. Both failures collapse to an empty id here, while the identity commands below keep
  // them apart.
  if (!identity || !*identity) return {};
  return (**identity).user_id;
}

// Tests only that the file exists, not that it loads. Callers that need the contents must still
// handle a failed load.
bool has_config(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(workspace::workspace_config_path(folder), ec);
}

util::Json summary_json(const workspace::WorkspaceConfig& config, const std::string& path, std::uint64_t file_count,
                        bool is_linked, std::uint64_t paired_count) {
  util::Json s = util::Json::object();
  s["id"] = config.id;
  s["name"] = config.name;
  s["icon"] = config.icon;
  s["path"] = path;
  s["file_count"] = file_count;
  s["is_linked"] = is_linked;
  s["paired_count"] = paired_count;
  return s;
}

// Counts the files by listing the space on each call, so the cost grows with the tree. A space is
// "linked" when its owner is not the current user; with no identity `user_id` is empty, so a space
// with a recorded owner shows as linked.
util::Json space_summary_for_entry(const workspace::WorkspaceConfig& config, const std::string& path,
                                   const std::string& user_id) {
  const std::uint64_t files = watcher::list_space_files(path).files.size();
  const std::uint64_t paired = config.sync ? config.sync->trusted_peers.size() : 0;
  return summary_json(config, path, files, config.owner_user_id != user_id, paired);
}

// Listing also prunes: an entry whose folder is gone, or whose configuration is missing or does
// not load, is left out of the answer and out of the registry. The registry is written only when
// something was dropped.
CommandResult list_spaces() {
  auto data = app_data_dir_or_error();
  if (!data) return std::unexpected(data.error());
  auto registry = workspace::SpacesRegistry::load(*data);
  const std::string user = current_user_id();
  util::Json out = util::Json::array();
  std::vector<workspace::MountEntry> kept;
  bool changed = false;
  for (const auto& entry : registry.mounted) {
    std::error_code ec;
    std::optional<workspace::WorkspaceConfig> config;
    if (fs::exists(entry.path, ec) && has_config(entry.path)) {
      if (auto loaded = workspace::WorkspaceConfig::load(entry.path)) config = std::move(*loaded);
    }
    if (!config) {
      changed = true;
      continue;
    }
    out.push_back(space_summary_for_entry(*config, entry.path, user));
    kept.push_back(entry);
  }
  // A failed save does not fail the listing: the stale entries stay registered and the next call
  // drops them again.
  if (changed) (void)workspace::SpacesRegistry::save(*data, kept);
  return out;
}

// Steps 2 to 6 of a new space: id, identity, configuration, "states", ".gitignore".
std::expected<workspace::WorkspaceConfig, std::string> initialise_space(const fs::path& folder,
                                                                        const std::string& name) {
  // The identity is checked before the first write, so a missing one leaves no configuration
  // behind. Once the configuration is saved, has_config reports the folder as a space, even if a
  // later step fails.
  workspace::WorkspaceConfig config;
  config.id = platform::uuid_v4();
  auto identity = workspace::load_user_identity(resolver());
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return std::unexpected(std::string("User identity not initialized"));
  config.name = name;
  config.icon = std::string(kFolderEmoji);
  config.created_at = workspace::utc_now_rfc3339();
  config.owner_user_id = (**identity).user_id;
  config.owner_label = (**identity).label;
  if (auto saved = workspace::WorkspaceConfig::save(folder, config); !saved) return std::unexpected(saved.error());
  std::error_code ec;
  // An existing directory is not an error for create_directories, so a "states" folder left from
  // earlier is kept.
  fs::create_directories(paths::vorn_dir(folder) / "states", ec);
  if (ec) return std::unexpected("Failed to create states dir: " + os_error(ec));
  const fs::path gitignore = paths::vorn_dir(folder) / ".gitignore";
  if (auto written = platform::atomic_write(gitignore, kGitignore); !written) {
    return std::unexpected("Failed to write .gitignore: " + written.error());
  }
  return config;
}

CommandResult mount_space(const std::string& folder) {
  // Checked before the registry is touched, so a plain folder is refused without being registered.
  if (!has_config(folder)) {
    return std::unexpected("Folder is not an Vorn workspace (missing .vorn/workspace.json): " + folder);
  }
  auto data = app_data_dir_or_error();
  if (!data) return std::unexpected(data.error());
  if (auto mounted = workspace::mount_space_in_registry(*data, folder); !mounted) {
    return std::unexpected(mounted.error());
  }
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::unexpected("Folder does not exist: " + folder);
  auto config = workspace::WorkspaceConfig::load(folder);
  if (!config) return std::unexpected(config.error());
  return space_summary_for_entry(*config, folder, current_user_id());
}

// A name that can stand as one folder below the parent.
bool is_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it and a name with an embedded NUL would pass.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Registration comes last, so a failure while the folder or its configuration is being made leaves
// no registry entry. The name is checked before it is joined, which keeps the new folder directly
// below the parent.
CommandResult create_space(const std::string& parent, const std::string& name) {
  if (!is_folder_name(name)) return std::unexpected("\"" + name + "\" is not a folder name");
  if (auto refused = refuse_nul(parent)) return std::unexpected(*refused);
  // Avoids a doubled slash: "/srv" and "/srv/" with "Notes" both give "/srv/Notes". An empty
  // parent gives the relative path "Notes".
  const std::string folder = parent.empty() || parent.back() == '/' ? parent + name : parent + "/" + name;
  // A folder that already holds a space is adopted as it is; its configuration stays.
  if (has_config(folder)) return mount_space(folder);
  std::error_code ec;
  // Makes missing parents as well, and accepts a folder that already exists without a
  // configuration.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to create folder " + folder + ": " + os_error(ec));
  auto config = initialise_space(folder, name);
  if (!config) return std::unexpected(config.error());
  (void)agents::install_project_skills(folder);
  auto data = app_data_dir_or_error();
  if (!data) return std::unexpected(data.error());
  if (auto mounted = workspace::mount_space_in_registry(*data, folder); !mounted) {
    return std::unexpected(mounted.error());
  }
  // Not linked and without peers, because initialise_space has just written the local user as the
  // owner into a fresh configuration.
  return summary_json(*config, lossy(folder), 0, false, 0);
}

// Unlike create_space, this neither makes the folder nor registers it. A folder that already has a
// configuration is a success, and `name` is then ignored.
CommandResult init_workspace(const std::string& folder, const std::string& name) {
  std::error_code ec;
  if (!fs::exists(fs::status(folder, ec))) return std::unexpected("Folder does not exist: " + folder);
  if (has_config(folder)) return nullptr;
  auto config = initialise_space(folder, name);
  if (!config) return std::unexpected(config.error());
  return nullptr;
}

// The id is read from each mounted folder's configuration, and all entries that carry it are
// dropped. Only the registry changes; the space's folder and its .vorn data stay on disk.
CommandResult unmount_space(const std::string& space_id) {
  auto data = app_data_dir_or_error();
  if (!data) return std::unexpected(data.error());
  auto registry = workspace::SpacesRegistry::load(*data);
  std::vector<workspace::MountEntry> kept;
  bool removed = false;
  for (const auto& entry : registry.mounted) {
    auto config = workspace::WorkspaceConfig::load(entry.path);
    if (config && config->id == space_id) {
      removed = true;
      continue;
    }
    // An entry whose configuration does not load cannot be matched and is kept, where list_spaces
    // would drop it.
    kept.push_back(entry);
  }
  if (!removed) return std::unexpected("Space '" + space_id + "' not found in registry");
  if (auto saved = workspace::SpacesRegistry::save(*data, kept); !saved) return std::unexpected(saved.error());
  return nullptr;
}

std::expected<std::string, std::string> space_folder(const std::string& space_id) {
  auto data = app_data_dir_or_error();
  if (!data) return std::unexpected(data.error());
  auto found = find_space_path(*data, space_id);
  if (!found) return std::unexpected("Space '" + space_id + "' not found");
  return *found;
}

// Keeps the lowercased name beside the finished JSON, so that sorting neither converts the name
// again for each comparison nor reads it back out of the entry.
struct Row {
  std::string lower;
  bool is_dir = false;
  util::Json entry;
};

// A time before 1970 becomes 0; cast directly, -1 would wrap to 18446744073709551615.
std::uint64_t mtime_secs(const struct stat& st) { return st.st_mtime < 0 ? 0 : std::uint64_t(st.st_mtime); }

// Lists one level only and leaves out names that start with a dot, which hides .vorn. Failing to
// open the folder is an error; a failure during the iteration returns the rows read so far.
CommandResult get_space_files(const std::string& space_id) {
  auto folder = space_folder(space_id);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return std::unexpected("Failed to read directory: " + os_error(ec));
  std::vector<Row> rows;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = lossy(it->path().filename().string());
    if (!name.empty() && name.front() == '.') continue;
    struct stat st {};
    // lstat describes the link itself, so a link to a folder is listed as a non-directory, while
    // the search below treats it as a folder. An entry that vanished since it was read is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    rows.push_back({paths::unicode_lower(name), dir,
                    dir_entry_json(name, lossy(it->path().string()), dir, std::uint64_t(st.st_size), mtime_secs(st))});
  }
  // Sorting on the lowercased name puts "apple" before "Zoo", which plain byte order would
  // reverse. Names that differ only in case keep the order in which they were read.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.lower < b.lower; });
  util::Json out = util::Json::array();
  for (auto& r : rows) out.push_back(std::move(r.entry));
  return out;
}

// `query` must already be lowercase, as it is compared with lowercased names. It is matched
// against each entry's own name, not its path or contents. `found` is shared by all levels of the
// recursion; a folder that cannot be opened adds nothing and does not fail the search.
void search_space_tree(const fs::path& folder, const std::string& query, std::vector<Row>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = lossy(it->path().filename().string());
    if (!name.empty() && name.front() == '.') continue;
    struct stat st {};
    const bool have = ::stat(it->path().c_str(), &st) == 0;  // links followed
    const bool dir = have && S_ISDIR(st.st_mode);
    const std::string lower = paths::unicode_lower(name);
    if (lower.find(query) != std::string::npos) {
      // Covers a dangling link, where stat fails: the row then shows the link's own size and time.
      // If both calls fail the match is still kept, with zeros.
      struct stat own {};
      const bool own_ok = ::lstat(it->path().c_str(), &own) == 0;
      const struct stat& s = have ? st : own;
      found.push_back(
          {lower, dir,
           dir_entry_json(name, lossy(it->path().string()), dir, (have || own_ok) ? std::uint64_t(s.st_size) : 0,
                          (have || own_ok) ? mtime_secs(s) : 0)});
    }
    // Descends whether or not the folder's own name matched, since a match may lie deeper.
    if (dir) search_space_tree(it->path(), query, found);
    // Tested after the recursion as well, so a limit exceeded in a subfolder stops each level
    // above it in turn.
    if (found.size() > kSearchLimit) return;
  }
}

CommandResult search_space_files(const std::string& space_id, const std::string& query) {
  // An empty string is found in every name and would match the whole tree. Returning here also
  // means that an unknown space id gives an empty list, not an error, for an empty query.
  if (query.empty()) return util::Json::array();
  auto folder = space_folder(space_id);
  if (!folder) return std::unexpected(folder.error());
  std::vector<Row> found;
  search_space_tree(*folder, paths::unicode_lower(query), found);
  // Folders come before files, then by name: the folder "zeta" precedes the file "alpha".
  std::stable_sort(found.begin(), found.end(), [](const Row& a, const Row& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower < b.lower;
  });
  util::Json out = util::Json::array();
  for (auto& r : found) out.push_back(std::move(r.entry));
  return out;
}

// An absent argument leaves its field as it was. The name changed is the one in the configuration;
// the folder on disk is not renamed here.
CommandResult update_space(const std::string& space_id, const std::optional<std::string>& name,
                           const std::optional<std::string>& icon) {
  auto folder = space_folder(space_id);
  if (!folder) return std::unexpected(folder.error());
  auto updated = workspace::update_workspace_config(*folder, [&](workspace::WorkspaceConfig& config) {
    if (name) config.name = *name;
    if (icon) config.icon = *icon;
    return true;
  });
  if (!updated) return std::unexpected(updated.error());
  return nullptr;
}

// ---- identity ------------------------------------------------------------------------------

util::Json identity_json(const workspace::UserIdentity& identity) {
  // Goes through the identity's own serialisation, so the field names are defined in one place.
  // Text that does not parse becomes null, which get_user_identity also returns when there is no
  // identity.
  auto parsed = util::parse_json(identity.to_json());
  return parsed ? *parsed : util::Json(nullptr);
}

CommandResult get_user_identity() {
  auto identity = workspace::load_user_identity(resolver());
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return nullptr;
  return identity_json(**identity);
}

// Can be called repeatedly: an existing identity is returned unchanged and `input` is ignored, so
// the user id does not change under spaces that name it as owner.
CommandResult register_user_identity(const std::optional<std::string>& input) {
  auto existing = workspace::load_user_identity(resolver());
  // A file that cannot be read is not "no identity": writing over it could destroy one.
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return identity_json(**existing);
  workspace::UserIdentity identity;
  // Trimmed before hashing, so " ana " and "ana" give the same id. Case is kept, so "Ana" is a
  // different user.
  const std::string handle = input ? trim_unicode(*input) : std::string();
  if (!handle.empty()) {
    // The id depends on the handle alone: the same handle entered on another computer yields the
    // same user, and that user's spaces are not shown as linked there.
    identity.user_id = util::to_hex(util::sha256(handle));
    identity.label = handle;
    identity.is_anonymous = false;
  } else {
    // Random, so two anonymous users are not taken for the same person.
    identity.user_id = platform::uuid_v4();
    identity.label = "Anonymous User";
    identity.is_anonymous = true;
  }
  workspace::DeviceEntry device;
  auto host = platform::host_name();
  device.device_name = host && !host->empty() ? *host : "Unknown Device";
  device.device_id = platform::uuid_v4();
  const std::time_t now = std::time(nullptr);
  device.added_at = now < 0 ? 0 : std::uint64_t(now);
  identity.devices.push_back(std::move(device));
  if (auto saved = workspace::save_user_identity(identity, resolver()); !saved) return std::unexpected(saved.error());
  return identity_json(identity);
}

// Having no identity file is a success. Spaces keep the owner id in their own configurations:
// registering the same handle again restores the match, while a new anonymous identity makes them
// show as linked.
CommandResult reset_user_identity() {
  auto path = workspace::user_identity_path(resolver());
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // symlink_status lets a dangling link count as present, and remove then takes the link, not its
  // target.
  if (fs::exists(fs::symlink_status(*path, ec))) {
    fs::remove(*path, ec);
    if (ec) return std::unexpected(os_error(ec));
  }
  return nullptr;
}

CommandResult update_user_identity_label(const std::string& label) {
  auto identity = workspace::load_user_identity(resolver());
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return std::unexpected(std::string("No identity found"));
  workspace::UserIdentity updated = **identity;
  // Only the label changes. user_id stays, so ownership of spaces holds, but it need no longer be
  // the hash of the current label.
  updated.label = trim_unicode(label);
  if (auto saved = workspace::save_user_identity(updated, resolver()); !saved) return std::unexpected(saved.error());
  return identity_json(updated);
}

// Turns a blocking function of the arguments into an asynchronous body. The job owns its copies of
// `f` and the arguments, so the pool thread does not depend on the coroutine's variables.
template <typename F>
AsyncBody async_of(F f) {
  return [f](App&, Args a) -> asio::awaitable<CommandResult> {
    auto job = [f, a = std::move(a)]() -> CommandResult { return f(a); };
    // Held in a named local before it is awaited, for the reason given in in_sync_order in
    // safe_ops.cpp.
    auto running = on_blocking_pool(std::move(job));
    auto done = co_await std::move(running);
    co_return done;
  };
}

}  // namespace

// The argument positions here are the contract with the callers of each command. The space
// commands run directly in their SyncBody, while the identity commands go through async_of to the
// blocking pool.
void register_space_bodies() {
  register_body("list_spaces", SyncBody([](App&, const Args&) { return list_spaces(); }));
  register_body("create_space", SyncBody([](App&, const Args& a) { return create_space(a.str(0), a.str(1)); }));
  register_body("init_workspace", SyncBody([](App&, const Args& a) { return init_workspace(a.str(0), a.str(1)); }));
  register_body("mount_space", SyncBody([](App&, const Args& a) { return mount_space(a.str(0)); }));
  register_body("unmount_space", SyncBody([](App&, const Args& a) { return unmount_space(a.str(0)); }));
  register_body("get_space_files", SyncBody([](App&, const Args& a) { return get_space_files(a.str(0)); }));
  register_body("search_space_files",
                SyncBody([](App&, const Args& a) { return search_space_files(a.str(0), a.str(1)); }));
  // opt passes a missing name or icon on as "absent", which update_space needs to tell it from a
  // new value.
  register_body("update_space",
                SyncBody([](App&, const Args& a) { return update_space(a.str(0), a.opt(1), a.opt(2)); }));
  register_body("get_user_identity", async_of([](const Args&) { return get_user_identity(); }));
  register_body("register_user_identity", async_of([](const Args& a) { return register_user_identity(a.opt(0)); }));
  register_body("reset_user_identity", async_of([](const Args&) { return reset_user_identity(); }));
  register_body("update_user_identity_label",
                async_of([](const Args& a) { return update_user_identity_label(a.str(0)); }));
}

}  // namespace vorn::desktop::commands
