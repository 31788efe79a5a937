// Where a space's folder goes on this computer, and what this computer is called.

#include <filesystem>

#include "common.hpp"
#include "paths.hpp"
#include "platform/known_folders.hpp"
#include "platform/system.hpp"
#include "sync/sync.hpp"
#include "util/utf8.hpp"
#include "workspace/identity.hpp"
#include "workspace/registry.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::desktop::commands {

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) { return paths::lossy_utf8(p.string()); }

// A configuration that is missing or does not load counts as "not this space", so the search
// passes over such a folder instead of failing.
bool holds_space(const fs::path& folder, const std::string& space_id) {
  auto config = workspace::WorkspaceConfig::load(folder);
  return config && config->id == space_id;
}

// Joins the name to the base without looking at the disk, so the path may already be taken;
// sync_space_path is the one that searches for a usable folder.
CommandResult default_space_path(const std::string& name) {
  auto base = new_space_base();
  if (!base) return std::unexpected(base.error());
  return util::Json(text_of(*base / name));
}

// A mounted space keeps its folder: the registry is searched first, and a match there wins over
// `preferred`. Otherwise the result is the first name below the base that is free or already holds
// this space. Nothing is created here.
CommandResult sync_space_path(const std::string& space_id, const std::string& space_name,
                              const std::optional<std::string>& preferred) {
  auto data = workspace::desktop_app_data_dir();
  if (!data) return std::unexpected("Failed to get app data dir: " + data.error());
  for (const auto& entry : workspace::SpacesRegistry::load(*data).mounted) {
    if (holds_space(entry.path, space_id)) return util::Json(entry.path);
  }
  fs::path base;
  if (preferred) {
    base = *preferred;
  } else {
    auto found = new_space_base();
    if (!found) return std::unexpected(found.error());
    base = *found;
  }
  // The peer chose the name: only a plain folder name below the base is used.
  const std::string folder = sync::safe_space_folder_name(space_name);
  fs::path candidate = base / folder;
  // The plain name is tried first, so numbering starts at 2: when other content holds "Notes" and
  // "Notes 2", the result is "Notes 3".
  for (std::uint64_t counter = 2;; ++counter) {
    std::error_code ec;
    const auto status = fs::symlink_status(candidate, ec);
    // symlink_status does not follow links, so a dangling link counts as taken. An error ends the
    // loop too, since each further name could fail the same way and the counting would not stop.
    if (ec || status.type() == fs::file_type::not_found) return util::Json(text_of(candidate));
    if (holds_space(candidate, space_id)) return util::Json(text_of(candidate));
    candidate = base / (folder + " " + std::to_string(counter));
  }
}

asio::awaitable<CommandResult> get_device_name(App&, Args) {
  auto name = platform::host_name();
  if (!name) co_return std::unexpected("Failed to get hostname: " + name.error());
  co_return util::Json(*name);
}

asio::awaitable<CommandResult> get_default_space_path(App&, Args args) { co_return default_space_path(args.str(0)); }

asio::awaitable<CommandResult> resolve_sync_space_path(App&, Args args) {
  auto job = [id = args.str(0), name = args.str(1), preferred = args.opt(2)] {
    return sync_space_path(id, name, preferred);
  };
  CommandResult failed = std::unexpected(std::string("Could not determine a suitable storage directory"));
  co_return co_await sync::on_blocking_pool(std::move(job), std::move(failed));
}

}  // namespace

// Falls back to the app data directory when there is no documents folder, and fails only when both
// lookups fail. The path is composed, not created.
std::expected<fs::path, std::string> new_space_base() {
  constexpr std::string_view kProductFolder = "Vorn";
  if (auto documents = platform::documents_dir()) return *documents / kProductFolder;
  if (auto data = workspace::desktop_app_data_dir()) return *data / kProductFolder;
  return std::unexpected(std::string("Could not determine a suitable storage directory"));
}

void register_space_path_bodies() {
  register_body("get_device_name", AsyncBody(get_device_name));
  register_body("get_default_space_path", AsyncBody(get_default_space_path));
  register_body("resolve_sync_space_path", AsyncBody(resolve_sync_space_path));
}

}  // namespace vorn::desktop::commands
