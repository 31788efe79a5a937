// The trash of a space as the front-end sees it, and the process-wide retention setting.

#include "app.hpp"
#include "commands/common.hpp"
#include "trash.hpp"

namespace vorn::desktop::commands {

namespace {

// Shared by the reading and the setting command, so both answer with the same two keys.
util::Json retention_json(const trash::Retention& r) {
  util::Json out = util::Json::object();
  out["max_age_days"] = r.max_age_days;
  out["max_bytes"] = r.max_bytes;
  return out;
}

// Records left without an entry folder, interrupted record writes, and the temporary siblings
// of our own record writes (".<id>.json.tmp-<hex>").
bool is_stray_record(const std::string& name) {
  if (name.ends_with(".json") || name.ends_with(".json.tmp")) return true;
  // The leading dot is required too: ".a.json.tmp-1f" counts as ours, while "a.json.tmp-1f" does
  // not and is kept.
  return name.starts_with(".") && name.find(".json.tmp-") != std::string::npos;
}

// Entries are purged one by one and the first failure ends the command. Entries purged before it
// stay deleted, their count is not returned, and the sweep for stray records is not reached.
CommandResult trash_empty(const std::string& space_path) {
  const fs::path root(space_path);
  std::uint64_t deleted = 0;
  for (const auto& row : trash::list_trash_entries(root)) {
    auto purged = trash::purge_trash_entry(root, trash::listed_id(row));
    if (!purged) return std::unexpected(purged.error());
    ++deleted;
  }
  // The sweep must come after the purge: with every listed entry gone, a record file still lying
  // here can be taken as left over. It is best effort, so errors while opening, walking or
  // removing are ignored.
  std::error_code ec;
  const fs::path folder = trash::trash_dir(root);
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // is_regular_file follows links, so a link to a regular file would pass it; the second test
      // keeps such links out of the sweep.
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      if (is_stray_record(it->path().filename().string())) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
  }
  // Counts purged entries only, not the stray files swept afterwards.
  return deleted;
}

}  // namespace

void register_trash_bodies() {
  // The file work runs as a job on the blocking pool, and the job owns copies of its strings. The
  // coroutine lambda itself captures nothing, which matters because captures live in the lambda
  // object and not in the coroutine's frame. The next two bodies follow the same pattern.
  register_body("trash_list", AsyncBody([](App&, Args a) -> asio::awaitable<CommandResult> {
                  auto job = [path = a.str(0)]() -> CommandResult {
                    util::Json out = util::Json::array();
                    for (const auto& row : trash::list_trash_entries(path)) out.push_back(trash::listed_to_json(row));
                    return out;
                  };
                  auto running = on_blocking_pool(std::move(job));
                  auto done = co_await std::move(running);
                  co_return done;
                }));
  register_body("trash_purge", AsyncBody([](App&, Args a) -> asio::awaitable<CommandResult> {
                  auto job = [path = a.str(0), id = a.str(1)]() -> CommandResult {
                    auto purged = trash::purge_trash_entry(path, id);
                    if (!purged) return std::unexpected(purged.error());
                    return nullptr;
                  };
                  auto running = on_blocking_pool(std::move(job));
                  auto done = co_await std::move(running);
                  co_return done;
                }));
  register_body("trash_empty", AsyncBody([](App&, Args a) -> asio::awaitable<CommandResult> {
                  auto job = [path = a.str(0)]() -> CommandResult { return trash_empty(path); };
                  auto running = on_blocking_pool(std::move(job));
                  auto done = co_await std::move(running);
                  co_return done;
                }));
  register_body("trash_retention", SyncBody([](App&, const Args&) -> CommandResult {
                  return retention_json(trash::current_retention());
                }));
  // The order is validate, save, then activate. A rejected value or a failed save returns before
  // store_retention, so the setting in force and the reported one do not change. Without a
  // configured file only the running process takes the new value.
  register_body("set_trash_retention", SyncBody([](App&, const Args& a) -> CommandResult {
                  const trash::Retention& r = a.retention(0);
                  if (auto valid = trash::validate_retention(r); !valid) return std::unexpected(valid.error());
                  if (const auto& file = startup_values().retention_file) {
                    if (auto saved = trash::save_retention_file(*file, r); !saved) {
                      return std::unexpected("could not save the setting: " + saved.error());
                    }
                  }
                  trash::store_retention(r);
                  return retention_json(r);
                }));
}

}  // namespace vorn::desktop::commands
