#include "sync/service/watcher_loop.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "crdt/bridge.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/service/local_opaque_out.hpp"
#include "sync/service/local_tree_changes.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/local_outgoing.hpp"
#include "sync/session/manifest_edit.hpp"
#include "util/log.hpp"
#include "workspace/hasher.hpp"
#include "workspace/ignore.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;
using watcher::WorkspaceEvent;

namespace {

std::string absolute(const SyncContext& ctx, const std::string& relative_path) {
  return (fs::path(ctx.space_path) / relative_path).string();
}

void ignored(const std::string& what) { log::debug("WATCHER", "event_ignored", "ignored by .vornignore: " + what); }

// A file found new or changed that does not go out by content: a content hash the reconcile pass
// left to the chunking is taken by the next pass instead.
void no_chunking(const SyncContext& ctx, const std::string& abs) {
  if (ctx.anti_loop) ctx.anti_loop->settle_content_hash(abs);
}

asio::awaitable<void> send_opaque(const SyncContext& ctx, const std::string& path, const std::string& abs,
                                  bool created) {
  auto sent = co_await broadcast_local_opaque(std::nullopt, ctx, path, abs, created);
  if (!sent) log::warn("WATCHER", "opaque_store_failed", "could not store " + path + " by content: " + sent.error());
  else log::debug("WATCHER", "opaque_sent", "chunk manifest sent for " + path);
}
void suppressed(const std::string& what) {
  log::debug("WATCHER", "event_suppressed", "suppressed (anti-loop): " + what);
}

asio::awaitable<void> handle_modified(const SyncContext& ctx, const std::string& path, std::uint64_t pass) {
  const std::string abs = absolute(ctx, path);
  if (is_path_ignored(ctx.space_path, path)) {
    ignored(path);
    no_chunking(ctx, abs);
    co_return;
  }
  if (workspace::anti_loop_is_echo_of_pass(*ctx.anti_loop, abs, pass)) {
    suppressed(path);
    no_chunking(ctx, abs);
    co_return;
  }
  log::info("WATCHER", "file_modified", "file modified: " + path);
  const bool opaque = co_await takes_opaque_road_async(abs);
  if (opaque) {
    co_await send_opaque(ctx, path, abs, false);
    co_return;
  }
  no_chunking(ctx, abs);
  // Documents hold LF text: a CRLF file's line ends are restored on write-back, not stored.
  auto text = crdt::read_text_lf(abs);
  if (!text) {
    log::warn("WATCHER", "read_failed", "read failed for " + path + ": " + text.error().message);
    co_return;
  }
  bool has_actor = false;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    has_actor = guard->actors.contains(path);
  }
  if (!has_actor) {
    log::debug("WATCHER", "modify_treated_as_create", "no CRDT actor for " + path + ", treating as create");
    co_await handle_local_create(ctx, path, pass);
    co_return;
  }
  // The text as it stands once the actor table is ours: a peer's merge may have been written since.
  auto sent = co_await propagate_disk_change(ctx, path, std::nullopt, true);
  if (!sent) log::warn("WATCHER", "modify_failed", "modify handling failed for " + path + ": " + sent.error());
  else log::debug("WATCHER", "modify_sent", "delta sent for modified: " + path);
}

asio::awaitable<void> handle_deleted(const SyncContext& ctx, const std::string& path, std::uint64_t pass) {
  if (is_path_ignored(ctx.space_path, path)) {
    ignored(path);
    co_return;
  }
  if (workspace::anti_loop_is_echo_of_pass(*ctx.anti_loop, absolute(ctx, path), pass)) {
    suppressed(path);
    co_await keep_entry_of_rewritten_file(fs::path(ctx.space_path), ctx.space_id, *ctx.crdt_actors, path);
    co_return;
  }
  log::info("WATCHER", "file_deleted", "file deleted: " + path);
  (void)co_await broadcast_local_delete(std::nullopt, ctx, path);
}

// The announced file a rename really moved, when the watcher saw only the last of renames made
// in a row (x -> y -> z, reported as y -> z): a file with an actor that is gone from its place and
// whose last known bytes are those of `to_abs`.
std::optional<std::string> moved_announced_file(const fs::path& root, const std::string& to_abs,
                                                const std::set<std::string>& announced) {
  struct stat st {};
  if (announced.empty() || ::stat(to_abs.c_str(), &st) != 0) return std::nullopt;
  auto manifest = workspace::SpaceManifest::load(root);
  if (!manifest || !*manifest) return std::nullopt;
  auto hash = workspace::fast_hash_of_file(to_abs, static_cast<std::uint64_t>(st.st_size));
  if (!hash || hash->empty()) return std::nullopt;
  for (const auto& [path, meta] : (*manifest)->files) {
    if (meta.last_known_hash != *hash || !announced.contains(path)) continue;
    if (::lstat((root / path).c_str(), &st) == 0) continue;
    return path;
  }
  return std::nullopt;
}

asio::awaitable<void> handle_renamed(const SyncContext& ctx, const std::string& from, const std::string& to,
                                     std::uint64_t pass) {
  const std::string both = from + " -> " + to;
  if (is_path_ignored(ctx.space_path, from) || is_path_ignored(ctx.space_path, to)) {
    ignored(both);
    co_return;
  }
  // Both paths are always asked: each yes uses up that path's credits.
  const bool old_echo = workspace::anti_loop_is_echo_of_pass(*ctx.anti_loop, absolute(ctx, from), pass);
  const bool new_echo = workspace::anti_loop_is_echo_of_pass(*ctx.anti_loop, absolute(ctx, to), pass);
  if (old_echo || new_echo) {
    suppressed(both);
    co_return;
  }
  // Every file this device announced or received has an actor, under its current name. With none
  // under either name, the file was renamed before its creation went out (a pass that saw the old
  // name reported a creation the rename then made fail): no peer knows the old name, so the rename
  // is the creation of the new one. Only for text, the files that get actors: a file without one
  // for another reason (not UTF-8) keeps the plain rename.
  bool announced = true;
  std::set<std::string> with_actors;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    announced = guard->actors.contains(from) || guard->actors.contains(to);
    if (!announced)
      for (const auto& [path, actor] : guard->actors) with_actors.insert(path);
  }
  struct stat st {};
  const std::string to_abs = absolute(ctx, to);
  const bool regular = ::stat(to_abs.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Renames in a row whose first ones the watcher left to its pass: the file is the announced one
  // that left its place, and it moves on the peers from there.
  if (!announced && regular) {
    auto find_job = [root = fs::path(ctx.space_path), to_abs, with_actors = std::move(with_actors)] {
      return moved_announced_file(root, to_abs, with_actors);
    };
    const auto moved_from = co_await on_blocking_pool(std::move(find_job), std::optional<std::string>{});
    if (moved_from) {
      log::info("WATCHER", "file_renamed", "file renamed: " + *moved_from + " -> " + to, {{"seen_as", both}});
      (void)co_await broadcast_local_rename(std::nullopt, ctx, *moved_from, to);
      co_return;
    }
  }
  // An opaque file is announced once its chunk manifest is recorded (it moves with the file).
  bool opaque = false;
  if (!announced && regular) opaque = co_await takes_opaque_road_async(to_abs);
  if (opaque) {
    auto recorded_job = [root = fs::path(ctx.space_path), from, to] {
      return tier2::read_chunk_manifest(root, from).has_value() || tier2::read_chunk_manifest(root, to).has_value();
    };
    const bool recorded = co_await on_blocking_pool(std::move(recorded_job), true);
    if (!recorded) {
      log::info("WATCHER", "rename_of_unannounced_file",
                "file renamed before its creation went out, announcing it under its new name: " + both);
      auto move_job = [root = fs::path(ctx.space_path), id = ctx.space_id, from, to] {
        return move_unannounced_entry(root, id, from, to);
      };
      std::expected<void, std::string> not_run{};
      (void)co_await on_blocking_pool(std::move(move_job), std::move(not_run));
      co_await send_opaque(ctx, to, to_abs, true);
      co_return;
    }
  } else if (!announced && regular && crdt::read_text_lf(to_abs)) {
    log::info("WATCHER", "rename_of_unannounced_file",
              "file renamed before its creation went out, announcing it under its new name: " + both);
    auto move_job = [root = fs::path(ctx.space_path), id = ctx.space_id, from, to] {
      return move_unannounced_entry(root, id, from, to);
    };
    auto moved = co_await on_blocking_pool(std::move(move_job), std::expected<void, std::string>(std::unexpected(
                                                                    std::string("the manifest step did not run"))));
    if (!moved) log::warn("WATCHER", "manifest_rename_failed", "could not move the manifest entry: " + moved.error());
    auto sent = co_await broadcast_local_create(std::nullopt, ctx, to, to_abs);
    if (!sent) log::warn("WATCHER", "create_failed", "file created handling failed for " + to + ": " + sent.error());
    else log::debug("WATCHER", "create_sent", "file-created broadcast sent: " + to);
    co_return;
  }
  log::info("WATCHER", "file_renamed", "file renamed: " + both);
  (void)co_await broadcast_local_rename(std::nullopt, ctx, from, to);
}

// An empty folder another program made, or a folder that held no file that another program
// deleted (one holding files reaches peers with its files' creations or deletions): the same road
// as the desktop's folder creation and deletion.
// The echo test is made by the loop before the event's pass lets the holds lapse: see there.
asio::awaitable<void> handle_folder_change(const SyncContext& ctx, const WorkspaceEvent& event, bool ignored_path,
                                           bool echo) {
  const std::string& path = event.path;
  if (ignored_path) {
    ignored(path);
    co_return;
  }
  if (echo) {
    suppressed(path);
    co_return;
  }
  const bool created = event.kind == WorkspaceEvent::Kind::FolderCreated;
  const std::string verb = created ? "created" : "deleted";
  log::info("WATCHER", "folder_" + verb, "folder " + verb + ": " + path);
  LocalResult sent;
  if (created) {
    sent = co_await broadcast_local_folder_create(std::nullopt, ctx, path);
  } else {
    sent = co_await broadcast_local_folder_delete(std::nullopt, ctx, path);
  }
  if (!sent) {
    log::warn("WATCHER", created ? "folder_create_failed" : "folder_delete_failed",
              "folder " + verb + " handling failed for " + path + ": " + sent.error());
  }
}

// A creation that failed because the file was gone by the time it was read went nowhere: the
// actor it may have loaded goes too, so that the rename which moved the file is taken for the
// creation of its new name (see `handle_renamed`).
asio::awaitable<void> forget_unsent_creation(const SyncContext& ctx, const std::string& relative_path) {
  struct stat st {};
  if (::lstat(absolute(ctx, relative_path).c_str(), &st) == 0) co_return;
  std::optional<CrdtActorHandle> dropped;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    auto node = guard->actors.extract(relative_path);
    if (!node.empty()) dropped.emplace(std::move(node.mapped()));
  }
  dropped.reset();  // ending the actor joins its thread: done after the table is released
}

}  // namespace

bool is_path_ignored(const std::string& space_path, const std::string& relative_path) {
  const auto rules = workspace::load_ignore_rules(space_path);
  if (rules.empty()) return false;
  std::string slashed = relative_path;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  struct stat st {};
  const std::string abs = (fs::path(space_path) / relative_path).string();
  const bool is_dir = ::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return workspace::is_ignored(rules, slashed, is_dir);
}

asio::awaitable<void> handle_local_create(const SyncContext& ctx, const std::string& relative_path,
                                          std::uint64_t pass) {
  const std::string abs = absolute(ctx, relative_path);
  if (is_path_ignored(ctx.space_path, relative_path)) {
    ignored(relative_path);
    no_chunking(ctx, abs);
    co_return;
  }
  if (workspace::anti_loop_is_echo_of_pass(*ctx.anti_loop, abs, pass)) {
    suppressed(relative_path);
    no_chunking(ctx, abs);
    co_return;
  }
  log::info("WATCHER", "file_created", "file created: " + relative_path);
  const bool opaque = co_await takes_opaque_road_async(abs);
  if (opaque) {
    co_await send_opaque(ctx, relative_path, abs, true);
    co_return;
  }
  no_chunking(ctx, abs);
  auto sent = co_await broadcast_local_create(std::nullopt, ctx, relative_path, abs);
  if (!sent) {
    log::warn("WATCHER", "create_failed", "file created handling failed for " + relative_path + ": " + sent.error());
    co_await forget_unsent_creation(ctx, relative_path);
  } else {
    log::debug("WATCHER", "create_sent", "file-created broadcast sent: " + relative_path);
  }
}

namespace {

// At most this many creations already waiting are taken out of the channel and sent as one run.
constexpr std::size_t kCreationRun = 256;

// The ignore and echo tests of one creation, as `handle_local_create` makes them; whether it goes out.
bool creation_goes_out(const SyncContext& ctx, const std::string& relative_path, std::uint64_t pass) {
  if (is_path_ignored(ctx.space_path, relative_path)) {
    ignored(relative_path);
    return false;
  }
  if (workspace::anti_loop_is_echo_of_pass(*ctx.anti_loop, absolute(ctx, relative_path), pass)) {
    suppressed(relative_path);
    return false;
  }
  log::info("WATCHER", "file_created", "file created: " + relative_path);
  return true;
}

// Creations of one pass, distinct paths, in arrival order: tested one by one, then sent as a run.
asio::awaitable<void> handle_local_creates(const SyncContext& ctx, const std::vector<WorkspaceEvent>& run) {
  if (run.size() == 1) {
    co_await handle_local_create(ctx, run.front().path, run.front().pass);
    co_return;
  }
  std::vector<LocalCreation> going;
  for (const auto& event : run) {
    if (creation_goes_out(ctx, event.path, event.pass))
      going.push_back(LocalCreation{event.path, absolute(ctx, event.path), std::nullopt});
    else no_chunking(ctx, absolute(ctx, event.path));
  }
  // The opaque files of the run take their own road, one by one, before the others.
  auto sort_job = [going] {
    std::vector<bool> opaque;
    for (const auto& c : going) opaque.push_back(takes_opaque_road(c.absolute_path));
    return opaque;
  };
  std::vector<bool> none(going.size(), false);
  const std::vector<bool> opaque = co_await on_blocking_pool(std::move(sort_job), std::move(none));
  std::vector<LocalCreation> by_content;
  for (std::size_t i = going.size(); i-- > 0;) {
    if (!opaque[i]) continue;
    by_content.insert(by_content.begin(), std::move(going[i]));
    going.erase(going.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (const auto& c : by_content) co_await send_opaque(ctx, c.relative_path, c.absolute_path, true);
  if (going.empty()) co_return;
  for (const auto& c : going) no_chunking(ctx, c.absolute_path);
  auto results = co_await broadcast_local_creates(ctx, going);
  for (std::size_t i = 0; i < going.size() && i < results.size(); ++i) {
    const std::string& path = going[i].relative_path;
    if (!results[i]) {
      log::warn("WATCHER", "create_failed", "file created handling failed for " + path + ": " + results[i].error());
      co_await forget_unsent_creation(ctx, path);
    } else {
      log::debug("WATCHER", "create_sent", "file-created broadcast sent: " + path);
    }
  }
}

}  // namespace

asio::awaitable<void> run_local_watcher(SyncContext ctx, runtime::mpsc::Receiver<WorkspaceEvent> events) {
  log::info("WATCHER", "watcher_loop_started",
            "event loop started for space '" + ctx.space_id + "' at '" + ctx.space_path + "'");
  const auto credits = workspace::watch_credits(ctx.anti_loop, workspace::AntiLoop::Reader::Sync, ctx.space_path);
  std::optional<WorkspaceEvent> next;  // read ahead while gathering a run of creations
  for (;;) {
    std::optional<WorkspaceEvent> event = std::move(next);
    next.reset();
    if (!event) event = co_await events.recv();
    if (!event) break;
    // A folder's event is told for an echo before the holds lapse. The pass finds new and gone
    // folders against the watcher's own memory of them, which a peer's folder operation does not
    // bring up to date, so the first pass after it reports it even when it began after the
    // operation was done; its credit, which the lapse would retire, is what tells it.
    const bool folder_event =
        event->kind == WorkspaceEvent::Kind::FolderCreated || event->kind == WorkspaceEvent::Kind::FolderDeleted;
    const bool folder_ignored = folder_event && is_path_ignored(ctx.space_path, event->path);
    const bool folder_echo =
        folder_event && !folder_ignored &&
        workspace::anti_loop_is_echo_of_pass(*ctx.anti_loop, absolute(ctx, event->path), event->pass);
    // Events arrive in pass order: holds that no pass from this one on can see lapse.
    ctx.anti_loop->pass_seen(event->pass, ctx.space_path);
    switch (event->kind) {
      case WorkspaceEvent::Kind::Created: {
        // The creations of the same pass already waiting go out as one run; the event that ends
        // the run is handled next, as it would have been.
        std::vector<WorkspaceEvent> run;
        std::set<std::string> paths{event->path};
        run.push_back(std::move(*event));
        while (run.size() < kCreationRun) {
          auto more = events.try_recv();
          if (!more) break;
          if (more->kind != WorkspaceEvent::Kind::Created || more->pass != run.front().pass ||
              !paths.insert(more->path).second) {
            next = std::move(*more);
            break;
          }
          run.push_back(std::move(*more));
        }
        co_await handle_local_creates(ctx, run);
        break;
      }
      case WorkspaceEvent::Kind::Modified: co_await handle_modified(ctx, event->path, event->pass); break;
      case WorkspaceEvent::Kind::Deleted: co_await handle_deleted(ctx, event->path, event->pass); break;
      case WorkspaceEvent::Kind::Renamed: co_await handle_renamed(ctx, event->from, event->to, event->pass); break;
      case WorkspaceEvent::Kind::FolderCreated:
      case WorkspaceEvent::Kind::FolderDeleted:
        co_await handle_folder_change(ctx, *event, folder_ignored, folder_echo);
        break;
      case WorkspaceEvent::Kind::TrashChanged: break;
    }
  }
  log::info("WATCHER", "watcher_loop_ended", "event loop ended for space '" + ctx.space_id + "'");
}

}  // namespace vorn::sync
