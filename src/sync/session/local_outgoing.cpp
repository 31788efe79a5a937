/*
 * Turns a change made on this device into messages for the peer sessions and events for the sink.
 * An edit goes through the path's CRDT actor, which returns the update bytes to broadcast.
 * Creations, deletions and renames deal with the actor first, bring the space's manifest up to
 * date on the blocking pool, and broadcast last. The operations share the actor table and its
 * lock, the change broadcast with its log, and a process-wide memory of manifests already read,
 * which saves loading an unchanged manifest for new files.
 */
#include "sync/session/local_outgoing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "crdt/bridge.hpp"
#include "crdt/content_hash.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/abort_guard.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/local_changes.hpp"
#include "sync/session/peer_delete.hpp"
#include "sync/wire/protocol_core.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"
#include "workspace/operations.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;
using R = CrdtActorRequest;

namespace {

WireBytes to_wire(std::string_view bytes) { return WireBytes(bytes.begin(), bytes.end()); }

// Without a delta log nothing is encoded or sent. The key is a prefix plus the path, as in
// "__file_renamed__a.md", which sets it apart from the key of a plain edit, the bare path.
void broadcast(const SyncContext& ctx, std::string key, const SyncMessage& message, const TraceId& trace_id) {
  if (!ctx.delta_log) return;
  broadcast_local_delta(ctx.delta_tx, *ctx.delta_log, std::move(key), encode_message(message, trace_id), trace_id);
}

// `spawned` tells the caller that the actor has just read the file, so its text needs no refresh
// from the disk.
struct EnsuredActor {
  CrdtActorSender sender;
  bool spawned = false;
};

// The file's actor, started and loaded from `absolute_path` when the table has none; tells which.
asio::awaitable<std::expected<EnsuredActor, std::string>> ensure_actor(SharedManagerState& table,
                                                                       const std::string& relative_path,
                                                                       const std::string& absolute_path,
                                                                       const TraceId& trace_id) {
  // The reply is awaited after the table's lock is released: loading one file must not hold up the
  // work on other paths.
  auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
  CrdtActorSender sender;
  {
    auto guard = co_await table.lock();
    auto it = guard->actors.find(relative_path);
    if (it != guard->actors.end()) co_return EnsuredActor{it->second.sender(), false};
    auto handle = spawn_crdt_actor();
    if (!handle) co_return std::unexpected(handle.error());
    // The load request is sent before the handle enters the table, so whoever finds the actor
    // there sends after it. The lock spans the look-up and the insertion, which keeps two callers
    // from starting two actors for one path.
    R::LoadFile load{absolute_path, std::nullopt, false, std::move(tx)};
    if (auto sent = send_to_crdt_actor(handle->sender(), std::move(load), trace_id); !sent)
      co_return std::unexpected(sent.error());
    sender = handle->sender();
    guard->actors.insert_or_assign(relative_path, std::move(*handle));
  }
  // Two failures are told apart: no reply, when the actor ended without answering, and a reply
  // that carries the load's error.
  auto reply = co_await rx.recv();
  if (reply && *reply) co_return EnsuredActor{std::move(sender), true};
  std::string error = reply ? reply->error() : std::string("actor died while loading");
  std::optional<CrdtActorHandle> dropped;
  {
    auto guard = co_await table.lock();
    // The sender says which actor to drop: while the load ran unlocked, the path's entry may have
    // come to hold another one.
    dropped = take_actor_if(*guard, relative_path, sender);
  }
  dropped.reset();  // ending the actor joins its thread: done after the table is released
  co_return std::unexpected(std::move(error));
}

// ---- deletion records, without loading an unchanged manifest again ----

struct FileIdentity {
  // Together these stand for one version of a file: a replaced file normally shows in the inode, a
  // rewritten one in its size or time.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2'000'000'005.
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// The paths that had a deletion record in one version of the manifest; of use only while the file
// still has that identity.
struct SeenManifest {
  FileIdentity identity;
  std::set<std::string> deleted;
};

// `by_root` is read and written under `mutex`, since the jobs that use it may run on different
// threads.
struct SeenManifests {
  std::mutex mutex;
  std::map<std::string, SeenManifest> by_root;
};

SeenManifests& seen_manifests() {
  // Made on first use, which C++ guards against racing threads, and kept until the process ends.
  static SeenManifests table;
  return table;
}

// The hex text of a 32-byte hash, as bytes; nullopt for anything else.
std::optional<WireBytes> parse_hash(std::string_view hex) {
  auto bytes = util::from_hex(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::move(*bytes);
}

// The last content hash this device knew of the path: its deletion record, else its manifest
// entry. Empty when neither holds one.
WireBytes last_known_hash(const fs::path& root, const std::string& relative_path) {
  auto loaded = workspace::SpaceManifest::load(root);
  // A manifest that cannot be loaded and one that does not exist both count as no hash known.
  if (!loaded || !*loaded) return {};
  const auto& manifest = **loaded;
  if (auto d = manifest.deleted.find(relative_path); d != manifest.deleted.end()) {
    // A record whose hash does not parse to 32 bytes is passed over, and the manifest entry gets
    // its turn.
    if (auto hash = parse_hash(d->second.content_hash)) return std::move(*hash);
  }
  if (auto f = manifest.files.find(relative_path); f != manifest.files.end()) {
    if (auto hash = parse_hash(f->second.content_hash)) return std::move(*hash);
  }
  return {};
}

struct MovedEntry {
  // nullopt when the manifest has no entry to move or the entry has no id.
  std::optional<std::string> file_id;
};

// Loads the manifest under its lock and saves it when `change` (which edits it) returns true.
template <class Change>
std::expected<void, std::string> change_locked_manifest(const fs::path& root, std::string_view space_id,
                                                        Change change) {
  if (auto made = paths::ensure_states_dir(root); !made) return std::unexpected(made.error().message);
  auto lock = workspace::ManifestLock::acquire(root);
  if (!lock) return std::unexpected(lock.error().message);
  auto manifest = workspace::SpaceManifest::load_or_new(root, space_id);
  if (!manifest) return std::unexpected(workspace::manifest_read_error(manifest.error()).message);
  // False from `change` is a success without a write, so the file keeps its identity and the
  // remembered deletion records stay usable.
  if (!change(*manifest)) return {};
  if (auto saved = manifest->save(root); !saved) return std::unexpected(saved.error().message);
  return {};
}

// Moves the manifest entry of `from` to `to` under the manifest lock, with its RenameRecord, and
// drops `to`'s deletion record. An entry already under `to` (the desktop's rename moved it before
// the announcement) keeps its place and gets the RenameRecord when it lacks it. The crdt id of the
// moved entry, when it has one.
std::expected<MovedEntry, std::string> move_manifest_entry(const fs::path& root, std::string_view space_id,
                                                           const std::string& from, const std::string& to) {
  // Filled in by the lambda through its reference, as change_locked_manifest hands back only
  // success or an error.
  MovedEntry moved;
  auto changed = change_locked_manifest(root, space_id, [&](workspace::SpaceManifest& manifest) {
    const std::uint64_t now = runtime::current_clock().unix_secs();
    if (manifest.files.contains(from)) {
      moved.file_id = workspace::move_entry_recorded(manifest, from, to, now);
      return true;
    }
    bool edited = manifest.deleted.erase(to) > 0;
    if (auto there = manifest.files.find(to); there != manifest.files.end() && !there->second.crdt_id.empty()) {
      moved.file_id = there->second.crdt_id;
      // A rename is recorded against an id, so an entry without one gets no record. `|=` keeps an
      // edit already noted above; when neither step changed anything the manifest is not saved,
      // but the id is still returned.
      edited |= workspace::note_rename(manifest, there->second.crdt_id, from, to, now);
    }
    return edited;
  });
  if (!changed) return std::unexpected(changed.error());
  return moved;
}

}  // namespace

// Leaves no RenameRecord, unlike move_manifest_entry, and replaces an entry already under `to`.
// When `from` has no entry, the deletion record of `to` is still cleared.
std::expected<void, std::string> move_unannounced_entry(const fs::path& root, std::string_view space_id,
                                                        const std::string& from, const std::string& to) {
  return change_locked_manifest(root, space_id, [&](workspace::SpaceManifest& manifest) {
    bool changed = manifest.deleted.erase(to) > 0;
    auto node = manifest.files.extract(from);
    if (!node.empty()) {
      manifest.files.insert_or_assign(to, std::move(node.mapped()));
      changed = true;
    }
    return changed;
  });
}

// Does the work of clear_deletion_records, but skips the lock and the load when the manifest is
// the version last seen and lists none of the paths. With {"a.md"} remembered, clearing "b.md"
// returns at once, while clearing "a.md" takes the slow way and leaves an empty set behind.
void clear_deletion_records_cached(const fs::path& space_root, std::string_view space_id,
                                   const std::vector<std::string>& relative_paths) {
  if (relative_paths.empty()) return;
  auto& seen = seen_manifests();
  const std::string key = space_root.string();
  const fs::path manifest_file = workspace::manifest_path(space_root);
  // One stat and a look-up are the whole cost of the quick way. The mutex is let go with this
  // block, before the manifest lock is waited for, so a slow load in one space does not hold up
  // the look-ups of another.
  if (auto identity = identity_of(manifest_file)) {
    std::lock_guard guard(seen.mutex);
    auto it = seen.by_root.find(key);
    if (it != seen.by_root.end() && it->second.identity == *identity &&
        std::none_of(relative_paths.begin(), relative_paths.end(),
                     [&](const std::string& p) { return it->second.deleted.contains(p); }))
      return;
  }
  auto fail = [&](const std::string& error) {
    log::error("SYNC", "deletion_record_not_cleared",
               "wrote " + std::to_string(relative_paths.size()) +
                   " file(s) but could not clear the record of their earlier deletion; once Stage 2 lands those "
                   "files may not reach peers: " +
                   error,
               {{"count", std::to_string(relative_paths.size())}, {"space", space_root.string()}});
  };
  auto lock = workspace::ManifestLock::acquire(space_root);
  if (!lock) return fail(lock.error().message);
  auto manifest = workspace::SpaceManifest::load_or_new(space_root, space_id);
  if (!manifest) return fail(workspace::manifest_read_error(manifest.error()).message);
  std::size_t erased = 0;
  for (const auto& path : relative_paths) erased += manifest->deleted.erase(path);
  if (erased > 0) {
    if (auto saved = manifest->save(space_root); !saved) return fail(saved.error().message);
  }
  // Still under the lock: the file as it stands now is the one whose records were just read.
  auto identity = identity_of(manifest_file);
  // Taken while the manifest lock is held. The reverse order does not occur in these functions and
  // must not be added, or two threads could wait for each other.
  std::lock_guard guard(seen.mutex);
  // This happens when the space has no manifest file yet and nothing was erased. There is no
  // identity to remember, so the next call loads again.
  if (!identity) {
    seen.by_root.erase(key);
    return;
  }
  SeenManifest record{*identity, {}};
  // The whole set is kept, not just the paths asked about, so that a later call for other paths
  // can be answered from it.
  for (const auto& [path, deletion] : manifest->deleted) record.deleted.insert(path);
  seen.by_root.insert_or_assign(key, std::move(record));
}

void clear_deletion_record_cached(const fs::path& space_root, std::string_view space_id,
                                  const std::string& relative_path) {
  clear_deletion_records_cached(space_root, space_id, std::vector<std::string>{relative_path});
}

namespace {

// `content` of nullopt: the file's text on disk, read under the table's lock.
asio::awaitable<LocalResult> propagate_change(SyncContext ctx, std::string relative_path,
                                              std::optional<std::string> given, TraceId trace_id, bool emit_event) {
  // Outlives the locked block: the event and the broadcast go out after the table is released.
  Bytes update;
  const bool from_disk = !given.has_value();
  {
    // Kept until the actor has answered, so that a local rename or deletion, which needs this lock
    // too, cannot take the actor away halfway. Other users of the table wait just as long.
    auto guard = co_await ctx.crdt_actors->lock();
    auto it = guard->actors.find(relative_path);
    // An edit needs an actor already in the table; none is started for it, unlike for a creation.
    if (it == guard->actors.end()) co_return std::unexpected("No CRDT actor for file: " + relative_path);
    std::string content;
    if (given) content = std::move(*given);
    auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
    // From the disk, the actor reads the file itself: after any peer's merge it wrote, never before.
    R::LocalChange change{std::move(content), std::move(tx), from_disk, from_disk};
    if (auto sent = send_to_crdt_actor(it->second.sender(), std::move(change), trace_id); !sent)
      co_return std::unexpected(sent.error());
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string("Actor reply channel closed"));
    if (!*reply) co_return std::unexpected(reply->error());
    update = std::move(**reply);
  }
  // An empty update holds nothing for a peer to apply, so the call succeeds without an event or a
  // broadcast.
  if (update.empty()) co_return LocalResult{};
  if (emit_event)
    emit_sync_crdt_update(ctx.event_sink, SyncCrdtUpdate{ctx.space_id, relative_path, update, std::nullopt});
  // The event above copied the bytes, so they can be moved here; in the reverse order it would
  // carry a moved-from buffer. What goes out is the raw update, not an encoded SyncMessage as for
  // creations, deletions and renames.
  if (ctx.delta_log) broadcast_local_delta(ctx.delta_tx, *ctx.delta_log, relative_path, std::move(update), trace_id);
  co_return LocalResult{};
}

}  // namespace

// The text is wrapped in an optional, so even an empty string counts as given: a file that was
// emptied is sent as empty and not read from the disk.
asio::awaitable<LocalResult> propagate_local_change(SyncContext ctx, std::string relative_path, std::string content,
                                                    TraceId trace_id, bool emit_event) {
  std::optional<std::string> given(std::move(content));
  co_return co_await propagate_change(std::move(ctx), std::move(relative_path), std::move(given), std::move(trace_id),
                                      emit_event);
}

// Passes no text, which makes propagate_change ask the actor to read the file itself.
asio::awaitable<LocalResult> propagate_disk_change(SyncContext ctx, std::string relative_path, TraceId trace_id,
                                                   bool emit_event) {
  std::optional<std::string> from_disk;
  co_return co_await propagate_change(std::move(ctx), std::move(relative_path), std::move(from_disk),
                                      std::move(trace_id), emit_event);
}

namespace {

// A creation on its way out: what steps 1-3 and 5-7 found, for steps 8-10.
struct CreationWork {
  CrdtActorSender sender;
  std::optional<std::string> file_id;
  std::string bytes;
  // Empty when the path has no actor by then or its history could not be encoded; the creation is
  // then announced without it.
  std::optional<Bytes> history;
};

using CreationStep = std::expected<CreationWork, std::string>;

// 1-3: the actor (an existing one takes the disk's text first) and the file's id.
asio::awaitable<CreationStep> creation_actor(SyncContext ctx, std::string relative_path, std::string absolute_path,
                                             TraceId trace_id) {
  auto ensured = co_await ensure_actor(*ctx.crdt_actors, relative_path, absolute_path, trace_id);
  if (!ensured) co_return std::unexpected(ensured.error());
  // A new actor has just loaded the file; one that was already there may hold older text.
  if (!ensured->spawned) {
    auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
    R::LocalChange change{std::string(), std::move(tx), true, true};
    if (auto sent = send_to_crdt_actor(ensured->sender, std::move(change), trace_id); !sent)
      co_return std::unexpected(std::string("CRDT actor shut down"));
    // Only success matters here. The update in the reply is dropped, because the history is
    // encoded later, in 5-7, and goes out whole.
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string("Reply channel closed"));
    if (!*reply) co_return std::unexpected(reply->error());
  }
  CreationWork work;
  work.file_id = co_await get_crdt_id(ensured->sender, trace_id);
  work.sender = std::move(ensured->sender);
  co_return work;
}

// 5-7: the bytes as on disk and the whole history of the actor the table holds now.
asio::awaitable<CreationStep> creation_contents(SyncContext ctx, std::string relative_path, std::string absolute_path,
                                                CreationWork work, TraceId trace_id) {
  auto bytes = platform::read_file(absolute_path);
  if (!bytes) co_return std::unexpected("Failed to read file: " + bytes.error().message);
  work.bytes = std::move(*bytes);
  // Looked up anew, because the deletion record was cleared in between and a rename or deletion
  // may have moved the path's actor meanwhile. The lock covers the look-up alone, not the
  // encoding.
  std::optional<CrdtActorSender> actor;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    if (auto it = guard->actors.find(relative_path); it != guard->actors.end()) actor = it->second.sender();
  }
  if (actor) {
    auto encoded = co_await encode_crdt_history(*actor, trace_id);
    if (encoded) {
      work.history = std::move(*encoded);
    } else {
      log::error("SYNC", "history_broadcast_failed",
                 "created " + relative_path +
                     " but could not send its CRDT history; the peer will seed its own and stop applying edits: " +
                     encoded.error(),
                 {{"path", relative_path}});
    }
  }
  co_return work;
}

// 8-10: FileCreated, FileUpdate with the history, "sync-file-created".
void announce_creation(const SyncContext& ctx, const std::string& relative_path, const std::string& absolute_path,
                       CreationWork& work, const TraceId& trace_id) {
  // Copies the history, because the FileUpdate below still needs it and takes it by move. That
  // leaves `work` without its history, so a creation can be announced only once.
  SyncMessage::FileCreated created{relative_path, to_wire(work.bytes), work.file_id, work.history};
  broadcast(ctx, "__file_created__" + relative_path, created, trace_id);
  if (work.history) {
    SyncMessage::FileUpdate whole{relative_path, std::move(*work.history)};
    broadcast(ctx, "__file_update__" + relative_path, whole, trace_id);
  }
  const fs::path abs(absolute_path);
  // A path that ends in "/" has no last component, so the relative path stands in. The name is
  // made valid UTF-8 because one invalid value drops the whole event.
  const std::string filename = abs.has_filename() ? paths::lossy_utf8(abs.filename().string()) : relative_path;
  emit_sync_file_created(ctx.event_sink, ctx.space_id, relative_path, filename);
}

// Waits, for at most two seconds, until the change broadcast's slowest reader is less than half
// its capacity behind: a run of creations sent at once would otherwise overwrite what the
// session writers have not sent yet, which ends their sessions.
asio::awaitable<void> room_on_broadcast(const SyncContext& ctx) {
  if (!ctx.delta_log) co_return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Were the capacity 100, 51 unread messages would wait and 50 would go on. The steady clock
  // keeps the two seconds right when the wall clock is set; once they are up, the caller sends
  // regardless.
  while (ctx.delta_tx.unread() > kDeltaChannelCapacity / 2 && std::chrono::steady_clock::now() < give_up)
    co_await runtime::sleep(std::chrono::milliseconds(1));
}

}  // namespace

// One creation from end to end, without the wait for room that a batch has. An error in 1-3 or 5-7
// returns before anything is broadcast, whereas a record that cannot be cleared is only logged.
asio::awaitable<LocalResult> broadcast_local_create(TraceId trace_id, SyncContext ctx, std::string relative_path,
                                                    std::string absolute_path) {
  // 1-3.
  auto work = co_await creation_actor(ctx, relative_path, absolute_path, trace_id);
  if (!work) co_return std::unexpected(work.error());
  // 4.
  auto clear_job = [root = fs::path(ctx.space_path), id = ctx.space_id, rel = relative_path] {
    clear_deletion_record_cached(root, id, rel);
  };
  // Waited for before the announcement, so that the manifest has normally stopped calling the file
  // deleted when the peers hear of it.
  co_await on_blocking_pool(std::move(clear_job));
  // 5-7.
  auto gathered = co_await creation_contents(ctx, relative_path, absolute_path, std::move(*work), trace_id);
  if (!gathered) co_return std::unexpected(gathered.error());
  // 8-10.
  announce_creation(ctx, relative_path, absolute_path, *gathered, trace_id);
  co_return LocalResult{};
}

// `results[i]` and `steps[i]` belong to `creations[i]` throughout. A failure sets that file's
// error and empties its step, and the others go on: of three files whose second cannot be read,
// the answers are success, error, success.
asio::awaitable<std::vector<LocalResult>> broadcast_local_creates(SyncContext ctx,
                                                                  std::vector<LocalCreation> creations) {
  std::vector<LocalResult> results(creations.size(), LocalResult{});
  std::vector<std::optional<CreationStep>> steps(creations.size());
  auto fail = [&](std::size_t i, std::string error) {
    results[i] = std::unexpected(std::move(error));
    steps[i].reset();
  };
  // 1-3, every file at once.
  {
    std::vector<runtime::JoinHandle<CreationStep>> running;
    running.reserve(creations.size());
    // Declared after `running`, so it is destroyed first, while the vector it refers to still
    // exists. It is there for the case that this coroutine ends before the tasks are joined.
    AbortOnExit<std::vector<runtime::JoinHandle<CreationStep>>> guard{running};
    for (const auto& c : creations)
      running.push_back(runtime::spawn(creation_actor(ctx, c.relative_path, c.absolute_path, c.trace_id)));
    // Joined in index order; waiting for a slow task does not stop the later ones, which are
    // already running.
    for (std::size_t i = 0; i < running.size(); ++i) {
      auto joined = co_await running[i].join();
      // A failed join means that the task itself ended badly; the next branch is an error that
      // creation_actor returned.
      if (!joined) fail(i, "the creation's task ended: " + joined.error().message);
      else if (!*joined) fail(i, std::move(joined->error()));
      else steps[i] = std::move(*joined);
    }
  }
  // 4, one look at the manifest for all of them.
  std::vector<std::string> clear;
  // Only files that got through 1-3 are cleared, so a failed creation keeps its deletion record.
  // When none is left, the clearing returns at once on the empty list.
  for (std::size_t i = 0; i < creations.size(); ++i)
    if (steps[i]) clear.push_back(creations[i].relative_path);
  auto clear_job = [root = fs::path(ctx.space_path), id = ctx.space_id, paths = std::move(clear)] {
    clear_deletion_records_cached(root, id, paths);
  };
  co_await on_blocking_pool(std::move(clear_job));
  // 5-7, every file at once.
  {
    // The slots are optional so that index i stays the file's index even where 1-3 failed.
    std::vector<std::optional<runtime::JoinHandle<CreationStep>>> running(creations.size());
    AbortOnExit<std::vector<std::optional<runtime::JoinHandle<CreationStep>>>> guard{running};
    for (std::size_t i = 0; i < creations.size(); ++i) {
      if (!steps[i]) continue;
      const auto& c = creations[i];
      // Moves the work out of `steps[i]`, which stays engaged but hollow until the join below
      // replaces it or `fail` resets it.
      running[i] =
          runtime::spawn(creation_contents(ctx, c.relative_path, c.absolute_path, std::move(**steps[i]), c.trace_id));
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (!running[i]) continue;
      auto joined = co_await running[i]->join();
      if (!joined) fail(i, "the creation's task ended: " + joined.error().message);
      else if (!*joined) fail(i, std::move(joined->error()));
      else steps[i] = std::move(*joined);
    }
  }
  // 8-10, in the order the files came.
  for (std::size_t i = 0; i < creations.size(); ++i) {
    if (!steps[i]) continue;
    // Waits before each file, not once for the batch, because each file adds up to two messages to
    // the broadcast.
    co_await room_on_broadcast(ctx);
    announce_creation(ctx, creations[i].relative_path, creations[i].absolute_path, **steps[i], creations[i].trace_id);
  }
  co_return results;
}

// Reports success even when there is no actor and no known hash: the deletion is then announced
// with an empty hash.
asio::awaitable<LocalResult> broadcast_local_delete(TraceId trace_id, SyncContext ctx, std::string relative_path) {
  const fs::path root(ctx.space_path);
  WireBytes hash;
  // 1-3. The text the actor holds, under the table's lock until it is in.
  {
    auto guard = co_await ctx.crdt_actors->lock();
    if (auto it = guard->actors.find(relative_path); it != guard->actors.end()) {
      // Without a digest `hash` stays empty, which tells the manifest job below to look for the
      // last known one.
      if (auto digest = co_await get_crdt_text_hash(it->second.sender())) hash.assign(digest->begin(), digest->end());
    }
  }
  // 4. Ending the actor joins its thread: done after the table is released.
  std::optional<CrdtActorHandle> ended;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    auto node = guard->actors.extract(relative_path);
    if (!node.empty()) ended.emplace(std::move(node.mapped()));
  }
  ended.reset();
  // 5, 6. Without the actor's text, the last hash this device knew, so that a peer's newer edit of
  // the file is not taken for the deleted content.
  auto manifest_job = [root, id = ctx.space_id, rel = relative_path, known = hash]() mutable {
    // The look-up has to come first, because the new deletion record is made with the hash it
    // finds.
    if (known.empty()) known = last_known_hash(root, rel);
    record_deletion(root, id, rel, known);
    remove_chunk_manifest(root, rel);
    return known;
  };
  // The second argument is the answer when the job does not run: the peers then get the actor's
  // hash, or an empty one.
  hash = co_await on_blocking_pool(std::move(manifest_job), hash);
  // 7, 8.
  SyncMessage::FileDeleted deleted{relative_path, std::move(hash)};
  broadcast(ctx, "__file_deleted__" + relative_path, deleted, trace_id);
  // This payload has no "path" member, unlike that of emit_sync_file_deleted. The relative path is
  // checked before sending, as text that is not UTF-8 cannot become JSON.
  util::Json payload = util::Json::object();
  payload["space_id"] = ctx.space_id;
  payload["relative_path"] = relative_path;
  if (paths::is_valid_utf8(relative_path)) events::emit_sync_event(ctx.event_sink, "sync-file-deleted", payload);
  co_return LocalResult{};
}

asio::awaitable<LocalResult> broadcast_local_rename(TraceId trace_id, SyncContext ctx, std::string old_relative_path,
                                                    std::string new_relative_path) {
  const fs::path root(ctx.space_path);
  // 1.
  {
    auto guard = co_await ctx.crdt_actors->lock();
    // The running actor moves along instead of being ended and loaded again, so later edits find
    // it under the new path.
    move_crdt_actor(*guard, old_relative_path, root, new_relative_path);
  }
  // 2-4. The deletion record of the new path goes in the same load-modify-save as the entry's move.
  auto manifest_job = [root, id = ctx.space_id, from = old_relative_path,
                       to = new_relative_path]() -> std::expected<MovedEntry, std::string> {
    auto old_chunks = tier2::chunk_manifest_path(root, from);
    auto new_chunks = tier2::chunk_manifest_path(root, to);
    std::error_code ec;
    // `ec` keeps these calls from throwing, and its value is not looked at: the manifest entry is
    // moved whatever becomes of the chunk manifest.
    if (old_chunks && new_chunks && fs::exists(*old_chunks, ec)) fs::rename(*old_chunks, *new_chunks, ec);
    return move_manifest_entry(root, id, from, to);
  };
  // The answer when the pool does not run the job; it takes the same branch below as a manifest
  // error.
  std::expected<MovedEntry, std::string> not_run = std::unexpected(std::string("the manifest step did not run"));
  auto moved = co_await on_blocking_pool(std::move(manifest_job), std::move(not_run));
  // 5.
  std::optional<std::string> file_id;
  // The file already has its new name, so the rename is announced even when the manifest step
  // failed, then without a file id.
  if (moved) {
    file_id = moved->file_id;
  } else {
    log::warn("SYNC", "manifest_rename_failed",
              "renamed the file but could not move its manifest entry; a peer on a case-sensitive filesystem may "
              "receive it twice: " +
                  moved.error(),
              {{"from", old_relative_path}, {"to", new_relative_path}});
  }
  // 6, 7.
  SyncMessage::FileRenamed renamed{old_relative_path, new_relative_path, file_id};
  broadcast(ctx, "__file_renamed__" + old_relative_path, renamed, trace_id);
  emit_sync_file_renamed(ctx.event_sink, ctx.space_id, old_relative_path, new_relative_path);
  co_return LocalResult{};
}

}  // namespace vorn::sync
