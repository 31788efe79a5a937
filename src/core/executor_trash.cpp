// The local executor: the trash of the current space, extensions, core-app links, CRDT
// statistics and the doctor's fingerprint.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/executor_internal.hpp"
#include "core/fingerprint.hpp"
#include "extensions/installer.hpp"
#include "extensions/manager.hpp"
#include "extensions/plugin_runner.hpp"
#include "paths.hpp"
#include "runtime/time.hpp"
#include "sync/sync.hpp"
#include "trash.hpp"

namespace vorn::core {

using namespace detail;

namespace {

using namespace std::chrono_literals;

// The longest GetPerfStats waits for one actor's answer before it leaves that actor out.
constexpr auto kActorStatsWait = 5s;

// A row is either readable or not. An unreadable one keeps only its id, so it can still be listed
// and named in a purge. That case must be taken first, because the std::get that follows throws
// for any other alternative than Entry.
Listed to_row(const trash::Listed& row) {
  if (const auto* unreadable = std::get_if<trash::Unreadable>(&row)) return UnreadableRow{unreadable->id};
  const auto& e = std::get<trash::Entry>(row);
  TrashRecord r;
  r.version = e.version;
  r.id = e.id;
  r.original = e.original;
  r.kind = e.kind == trash::EntryKind::Folder ? TrashKind::Folder : TrashKind::File;
  r.deleted_at = e.deleted_at;
  // The cause crosses over by number, not by name, so both enums must give the same number to the
  // same cause. Reordering only one of them would still compile and silently change what is
  // reported.
  r.cause = static_cast<TrashRecordCause>(static_cast<std::uint8_t>(e.cause));
  if (e.by) r.by = TrashBy{e.by->peer, e.by->label};
  r.size = e.size;
  r.content_hash = e.content_hash;
  r.file_id = e.file_id;
  return r;
}

// Reads the trash through spawn_blocking, so the coroutine waits for the file work instead of
// doing it. The same pattern serves the other handlers here: find the space, build the job, await
// it, turn the result into a reply.
asio::awaitable<CoreExpected<CommandResponse>> trash_list(const Ctx& ctx) {
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  // The job owns its copy of the root path, so it refers to nothing in the coroutine's frame.
  auto work = [root = *space]() -> CoreExpected<std::vector<Listed>> {
    std::vector<Listed> rows;
    for (const auto& row : trash::list_trash_entries(root)) rows.push_back(to_row(row));
    return rows;
  };
  auto rows = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!rows) co_return err(rows.error());
  co_return CommandResponse::TrashEntries{std::move(*rows)};
}

asio::awaitable<CoreExpected<CommandResponse>> trash_purge(const Ctx& ctx, CommandRequest::TrashPurge req) {
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  // The id is copied, not moved, because the success message still reads req.id after the job has
  // ended.
  auto work = [root = *space, id = req.id]() -> CoreExpected<bool> {
    auto purged = trash::purge_trash_entry(root, id);
    if (!purged) return err(CoreError::command(purged.error()));
    return true;
  };
  auto done = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!done) co_return err(done.error());
  co_return CommandResponse::Success{"Deleted '" + req.id + "' for good"};
}

// The space is looked up before the confirmation is checked, so without an open space the caller
// gets that error even for an unconfirmed request. Nothing is deleted until both checks pass.
asio::awaitable<CoreExpected<CommandResponse>> trash_empty(const Ctx& ctx, CommandRequest::TrashEmpty req) {
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  if (!req.confirmed) {
    co_return err(CoreError::command("emptying the trash deletes everything in it for good; run it again with --yes"));
  }
  auto work = [root = *space]() -> CoreExpected<std::size_t> {
    std::size_t purged = 0;
    // The first failed purge ends the whole job with its error. Entries purged before it stay
    // deleted, the count so far is not reported, and the sweep for stray records is not reached.
    for (const auto& row : trash::list_trash_entries(root)) {
      // The id is taken from the row as listed, readable or not, so entries with unreadable
      // records are purged too.
      auto done = trash::purge_trash_entry(root, trash::listed_id(row));
      if (!done) return err(CoreError::command(done.error()));
      ++purged;
    }
    // Stray records and half-written records whose item is gone.
    const fs::path folder = trash::trash_dir(root);
    // A folder that cannot be opened just means no sweep; the command still succeeds with the
    // number of purged entries. Files removed by the sweep are not added to that number.
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Both endings need a test: "x.json.tmp" does not end with ".json".
        if (!name.ends_with(".json") && !name.ends_with(".json.tmp")) continue;
        const fs::path file = folder / name;
        struct stat st {};
        // lstat looks at the name itself and not at a link's target, so only regular files are
        // unlinked. A link or a folder that happens to end in ".json" stays.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
      }
      ::closedir(dir);
    }
    return purged;
  };
  auto purged = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!purged) co_return err(purged.error());
  co_return CommandResponse::Success{"Emptied the trash: " + std::to_string(*purged) + " item(s) deleted for good"};
}

// The reply names the place that the restore returned, since the request's id alone does not tell
// the user where the item went.
asio::awaitable<CoreExpected<CommandResponse>> trash_restore(const Ctx& ctx, CommandRequest::TrashRestore req) {
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  auto work = [root = *space, id = req.id]() -> CoreExpected<std::string> {
    auto restored = trash::restore_trash_entry(root, id);
    if (!restored) return err(CoreError::command(restored.error()));
    return *restored;
  };
  auto restored = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!restored) co_return err(restored.error());
  co_return CommandResponse::Success{"Restored to '" + *restored + "'"};
}

// Adds up the counters of the running CRDT actors and derives the averages from the sums. It needs
// no open space: without a sync manager or its actors, the reply is the untouched default
// statistics.
asio::awaitable<CoreExpected<CommandResponse>> perf_stats(const Ctx& ctx) {
  CommandResponse::PerfStats stats;
  auto slot = co_await ctx.core->sync_slot.read();
  // The slot may be empty, so it is tested before use. The shared pointer keeps the manager alive
  // for the rest of the function.
  std::shared_ptr<sync::SpaceSyncManager> manager = *slot ? (*slot)->manager() : nullptr;
  if (!manager || !manager->crdt_actors) co_return stats;
  std::uint64_t apply_ms = 0;
  std::uint64_t encode_ms = 0;
  {
    auto actors = co_await manager->crdt_actors->lock();
    // Actors are asked one after another and each gets its own wait, so three silent actors take
    // up to 15 seconds in all.
    for (auto& [path, handle] : actors->actors) {
      auto [reply, answer] = runtime::oneshot::channel<sync::CrdtActorStats>();
      // A request that cannot be sent skips the actor at once, without spending the wait on an
      // answer that cannot come.
      if (!sync::send_to_crdt_actor(handle.sender(), sync::CrdtActorRequest::GetStats{std::move(reply)})) continue;
      auto got = co_await runtime::timeout(kActorStatsWait, answer.recv());
      if (!got || !*got) continue;  // stopped, closed without an answer, or too slow
      const sync::CrdtActorStats& s = **got;
      // Counts and total times are summed, not averages, so busy actors weigh more. With 10
      // applies in 20 ms and 2 applies in 16 ms the result is 36 / 12 = 3 ms, where the mean of
      // the two averages, 2 and 8, would be 5.
      stats.crdt_apply_count += s.apply_count;
      apply_ms += s.apply_ms_total;
      stats.crdt_encode_count += s.encode_count;
      encode_ms += s.encode_ms_total;
    }
  }
  // With no applies the average is reported as 0, because 0.0 / 0.0 would give NaN. The encode
  // average follows the same rule.
  stats.crdt_apply_avg_ms =
      stats.crdt_apply_count == 0 ? 0.0 : static_cast<double>(apply_ms) / static_cast<double>(stats.crdt_apply_count);
  stats.crdt_encode_avg_ms = stats.crdt_encode_count == 0
                                 ? 0.0
                                 : static_cast<double>(encode_ms) / static_cast<double>(stats.crdt_encode_count);
  co_return stats;
}

// Hashing reads the files of the whole space, so both the fingerprint and its text are made inside
// the blocking job. A file that cannot be read becomes a row of the report, not an error of this
// command.
asio::awaitable<CoreExpected<CommandResponse>> fingerprint_space(const Ctx& ctx) {
  auto space = co_await require_current_space(ctx);
  if (!space) co_return err(space.error());
  auto report = [root = fs::path(*space)]() -> CoreExpected<std::string> {
    return fingerprint_report(space_fingerprint(root));
  };
  auto text = co_await joined(runtime::spawn_blocking(std::move(report)));
  if (!text) co_return err(text.error());
  co_return CommandResponse::Success{std::move(*text)};
}

// Runs an installed extension's backend as a plug-in, with the current space as "/workspace".
asio::awaitable<CoreExpected<CommandResponse>> execute_wasm(const Ctx& ctx, CommandRequest::ExecuteWasm req) {
  // The id rule comes first: an id never reaches a path unchecked.
  const std::string not_found = "Extension not found: " + req.ext_id;
  if (!extensions::is_valid_extension_id(req.ext_id)) co_return err(CoreError::command(not_found));
  const fs::path module = paths::extensions_dir() / req.ext_id / "backend.wasm";
  struct stat st {};
  // A missing module gives the same message as an invalid id, so the reply does not tell the two
  // apart.
  if (::stat(module.c_str(), &st) != 0) co_return err(CoreError::command(not_found));
  // Uses current_space and not require_current_space: an extension may run with no space open, and
  // then the backend gets an empty folder.
  std::optional<std::string> space = co_await current_space(ctx);
  // The request is moved into the job, so nothing after this line may read it. The module path and
  // the error text were built from it earlier.
  auto work = [module, req = std::move(req), space]() -> CoreExpected<std::string> {
    std::optional<fs::path> folder;
    if (space) folder = fs::path(*space);
    auto out = extensions::run_wasm_backend(module, req.action, req.payload, folder);
    if (!out) return err(CoreError::command(out.error()));
    return paths::lossy_utf8(*out);
  };
  auto out = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!out) co_return err(out.error());
  co_return CommandResponse::WasmExecutionResult{std::move(*out)};
}

// Takes no context because the package goes into the common extensions folder, not into a space.
asio::awaitable<CoreExpected<CommandResponse>> install_extension(CommandRequest::InstallExtension req) {
  auto work = [path = std::move(req.archive_path)]() -> CoreExpected<std::string> {
    std::error_code ec;
    // The path is checked first so that the user gets a plain reason. A folder yields "it is not a
    // file", a mistyped path "no such file". The error_code overloads keep a failed lookup from
    // throwing.
    if (!fs::is_regular_file(fs::path(path), ec)) {
      const bool missing = !fs::exists(fs::path(path), ec);
      return err(CoreError::command("Cannot install the extension package '" + path +
                                    "': " + (missing ? "no such file" : "it is not a file")));
    }
    auto id = extensions::install_extension_file(fs::path(path), paths::extensions_dir());
    if (!id) return err(CoreError::command(id.error()));
    return "Extension '" + *id + "' installed successfully.";
  };
  auto done = co_await joined(runtime::spawn_blocking(std::move(work)));
  if (!done) co_return err(done.error());
  co_return CommandResponse::Success{std::move(*done)};
}

}  // namespace

namespace detail {

// Tries the request against each command handled here and passes it on. Payloads are moved out of
// the caller's request, so after a match the caller must not rely on its contents. Handlers take
// them by value, which keeps them in the coroutine's frame across suspensions.
asio::awaitable<CoreExpected<CommandResponse>> handle_trash_and_more(const Ctx& ctx, CommandRequest& request) {
  auto& v = request.value;
  if (std::holds_alternative<CommandRequest::TrashList>(v)) co_return co_await trash_list(ctx);
  if (auto* r = std::get_if<CommandRequest::TrashRestore>(&v)) co_return co_await trash_restore(ctx, std::move(*r));
  if (auto* r = std::get_if<CommandRequest::TrashPurge>(&v)) co_return co_await trash_purge(ctx, std::move(*r));
  if (auto* r = std::get_if<CommandRequest::TrashEmpty>(&v)) co_return co_await trash_empty(ctx, std::move(*r));
  if (std::holds_alternative<CommandRequest::GetPerfStats>(v)) co_return co_await perf_stats(ctx);
  if (std::holds_alternative<CommandRequest::FingerprintSpace>(v)) co_return co_await fingerprint_space(ctx);
  // Answered on the spot: the link is built from the app and path alone, with no space lookup and
  // no blocking job.
  if (auto* r = std::get_if<CommandRequest::LaunchCoreApp>(&v)) {
    co_return CommandResponse::Success{core_app_link(r->app, r->path)};
  }
  if (auto* r = std::get_if<CommandRequest::ExecuteWasm>(&v)) co_return co_await execute_wasm(ctx, std::move(*r));
  if (auto* r = std::get_if<CommandRequest::InstallExtension>(&v)) co_return co_await install_extension(std::move(*r));
  // Reached only when no branch matched, so the request is still whole and its discriminant can be
  // named in the error.
  co_return err(CoreError::command("Command not yet implemented: " + discriminant_text(request.discriminant())));
}

}  // namespace detail
}  // namespace vorn::core
