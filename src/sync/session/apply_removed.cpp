// A peer's file deletions and renames.

#include <fstream>
#include <system_error>
#include <vector>

#include "paths.hpp"
#include "platform/files.hpp"
#include "runtime/time.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/local_changes.hpp"
#include "sync/session/local_context.hpp"
#include "sync/session/local_outgoing.hpp"
#include "sync/session/manifest_edit.hpp"
#include "sync/session/opaque.hpp"
#include "sync/session/peer_content.hpp"
#include "sync/session/peer_delete.hpp"
#include "sync/session/store_tier2.hpp"
#include "sync/session/stream_receive.hpp"
#include "sync/wire/protocol.hpp"
#include "util/log.hpp"
#include "watcher/engine.hpp"
#include "workspace/manifest.hpp"
#include "workspace/operations.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

void disk_failure(const LiveSession& s, const std::string& op, const std::string& path, const std::string& error) {
  log::error("SYNC", "peer_change_not_applied", "could not apply a peer change to disk: " + error,
             {{"peer", s.peer_id}, {"path", path}, {"op", op}});
  emit_sync_file_error(s.manager->event_sink, {s.space_id, path, op, error});
}

}  // namespace

// Our copy survives a refused deletion: announce it to every session again, with its history, so
// that the deleting device takes our history instead of seeding a new one from its old state.
asio::awaitable<void> announce_our_copy(const LiveSession& s, const std::string& relative, std::string bytes) {
  auto id_job = [root = s.root, relative] { return manifest_file_id(root, relative); };
  std::optional<std::string> file_id = co_await on_blocking_pool(std::move(id_job), std::optional<std::string>{});
  std::optional<WireBytes> history;
  std::optional<CrdtActorSender> actor;
  {
    auto guard = co_await s.actors().lock();
    auto it = guard->actors.find(relative);
    if (it != guard->actors.end()) actor = it->second.sender();
  }
  if (actor) {
    auto encoded = co_await encode_crdt_history(*actor, s.trace_id);
    if (encoded) history = std::move(*encoded);
  }
  SyncMessage::FileCreated created{relative, WireBytes(bytes.begin(), bytes.end()), file_id, history};
  auto message = std::make_shared<const std::vector<std::uint8_t>>(encode_message(created, s.trace_id));
  SyncDelta delta{"__file_created__" + relative, std::move(message), s.trace_id, std::nullopt, 0, 0};
  (void)record_and_send_delta(s.manager->delta_tx, *s.manager->delta_log, std::move(delta));
  if (history) {
    SyncMessage::FileUpdate update{relative, std::move(*history)};
    auto update_bytes = std::make_shared<const std::vector<std::uint8_t>>(encode_message(update, s.trace_id));
    SyncDelta follow{"__file_update__" + relative, std::move(update_bytes), s.trace_id, std::nullopt, 0, 0};
    (void)record_and_send_delta(s.manager->delta_tx, *s.manager->delta_log, std::move(follow));
  }
}

// The same for a file stored by content: its recorded chunk list, announced again with its lineage.
asio::awaitable<void> announce_our_opaque_copy(const LiveSession& s, const std::string& relative) {
  auto job = [root = s.root, relative]() -> std::optional<SyncMessage::SyncOpaqueUpdate> {
    auto chunks = tier2::read_chunk_manifest(root, relative);
    if (!chunks) return std::nullopt;
    return opaque_update(root, relative, *chunks);
  };
  auto update = co_await on_blocking_pool(std::move(job), std::optional<SyncMessage::SyncOpaqueUpdate>{});
  if (!update) co_return;
  auto message = std::make_shared<const std::vector<std::uint8_t>>(encode_message(*update, s.trace_id));
  SyncDelta delta{std::string(kOpaqueUpdateKeyPrefix) + relative, std::move(message), s.trace_id, std::nullopt, 0, 0};
  (void)record_and_send_delta(s.manager->delta_tx, *s.manager->delta_log, std::move(delta));
}

namespace {

bool has_chunk_manifest(const fs::path& root, const std::string& relative) {
  auto path = tier2::chunk_manifest_path(root, relative);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

// Whether two files hold the same bytes, read side by side a piece at a time (sizes first).
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return false;
  const auto size_b = fs::file_size(b, ec);
  if (ec || size_a != size_b) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  std::vector<char> piece_a(1u << 20), piece_b(1u << 20);
  for (;;) {
    in_a.read(piece_a.data(), static_cast<std::streamsize>(piece_a.size()));
    in_b.read(piece_b.data(), static_cast<std::streamsize>(piece_b.size()));
    const auto got = in_a.gcount();
    if (got != in_b.gcount()) return false;
    if (got == 0) return in_a.eof() && in_b.eof();
    if (!std::equal(piece_a.begin(), piece_a.begin() + got, piece_b.begin())) return false;
  }
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> renamed_away(const fs::path& root, const std::string& relative) {
  auto loaded = workspace::SpaceManifest::load(root);
  if (!loaded || !*loaded) return std::nullopt;
  const workspace::SpaceManifest& manifest = **loaded;
  for (const auto& [id, record] : manifest.renamed) {
    if (record.from != relative || id.empty()) continue;
    auto it = manifest.files.find(record.to);
    if (it != manifest.files.end() && it->second.crdt_id == id) return record.to;
  }
  return std::nullopt;
}

bool has_deletion_record(const fs::path& root, const std::string& relative) {
  auto loaded = workspace::SpaceManifest::load(root);
  return loaded && *loaded && (*loaded)->deleted.contains(relative);
}

}  // namespace

asio::awaitable<void> apply_peer_file_deleted(LiveSession& s, SyncMessage::FileDeleted& m) {
  const std::string relative = stream_table_key(m.relative_path);
  auto admitted = admit_peer_path(s, relative);
  if (!admitted) co_return;
  co_await await_unreported_local_change(s, relative);
  const std::string key = admitted->string();
  PeerDelete request{
      trash::DeletedBy{s.peer_id, std::nullopt}, s.root, s.space_id, relative, key, m.deleted_content_hash};
  auto outcome = co_await apply_peer_delete(std::move(request), s.anti_loop(), s.actors());
  switch (outcome.kind) {
    case PeerDeleteOutcome::Kind::Failed:
      anti_loop_withdraw(s.anti_loop(), key);
      disk_failure(s, "delete", relative, outcome.error);
      break;
    case PeerDeleteOutcome::Kind::Deleted:
      emit_sync_file_deleted(s.manager->event_sink, s.space_id, key, relative);
      relay_change(s, relative);
      break;
    case PeerDeleteOutcome::Kind::NothingToDelete: {
      emit_sync_file_deleted(s.manager->event_sink, s.space_id, key, relative);
      // The peer deleted a file this device renamed at the same moment: the rename wins on both
      // devices. The peer keeps no copy of it, so ours is announced again under its new name.
      struct Kept {
        std::string to;
        std::string bytes;  // none for a file stored by content, which goes by its chunks
        bool by_content = false;
      };
      auto job = [root = s.root, relative]() -> std::optional<Kept> {
        auto to = renamed_away(root, relative);
        if (!to) return std::nullopt;
        if (has_chunk_manifest(root, *to)) return Kept{*to, {}, true};
        auto bytes = platform::read_file(root / *to);
        if (!bytes) return std::nullopt;
        return Kept{*to, std::move(*bytes), false};
      };
      auto kept = co_await on_blocking_pool(std::move(job), std::optional<Kept>{});
      if (kept) {
        log::info("SYNC", "deleted_file_renamed_here",
                  "the peer deleted a file this device renamed at the same time; the renamed file is kept and "
                  "announced again",
                  {{"peer", s.peer_id}, {"path", relative}, {"renamed_to", kept->to}});
        if (kept->by_content) co_await announce_our_opaque_copy(s, kept->to);
        else co_await announce_our_copy(s, kept->to, std::move(kept->bytes));
      }
      break;
    }
    case PeerDeleteOutcome::Kind::Refused:
      if (outcome.by_content) co_await announce_our_opaque_copy(s, relative);
      else co_await announce_our_copy(s, relative, std::move(outcome.current_bytes));
      break;
  }
}

asio::awaitable<void> let_actors_finish(const ManagerState& locked, const std::vector<std::string>& relative_paths) {
  for (const auto& path : relative_paths)
    if (auto it = locked.actors.find(path); it != locked.actors.end())
      (void)co_await get_crdt_id(it->second.sender(), std::nullopt);
}

asio::awaitable<void> take_in_edits_made_before_the_move(const LiveSession& s, const std::vector<std::string>& moved) {
  for (const auto& path : moved) {
    auto sent = co_await propagate_disk_change(make_sync_context(*s.manager), path, std::nullopt, false);
    if (!sent)
      log::warn("SYNC", "moved_file_not_checked",
                "could not check the moved file for an edit made before the move: " + sent.error(), {{"path", path}});
  }
}

namespace {
asio::awaitable<void> apply_peer_rename(LiveSession& s, SyncMessage::FileRenamed& m, int attempt);
}  // namespace

asio::awaitable<void> apply_peer_file_renamed(LiveSession& s, SyncMessage::FileRenamed& m) {
  co_await apply_peer_rename(s, m, 0);
}

namespace {

// `attempt`: how often the file moved here between the look for it and its move.
asio::awaitable<void> apply_peer_rename(LiveSession& s, SyncMessage::FileRenamed& m, int attempt) {
  const std::string old_path = stream_table_key(m.old_relative_path);
  const std::string new_path = stream_table_key(m.new_relative_path);
  co_await await_unreported_local_change(s, old_path);
  // The file may have moved on here since, renamed twice or more: the watcher reports one move at a
  // time, so the manifest can name a middle name that is gone from the disk. Each such name is
  // waited on until the manifest names where the file is now.
  std::string named = old_path;
  for (int step = 0; m.file_id && step < 8; ++step) {
    auto job = [root = s.root, id = *m.file_id] { return find_path_by_file_id(root, id); };
    auto now = co_await on_blocking_pool(std::move(job), std::optional<std::string>{});
    if (!now || *now == named) break;
    named = *now;
    co_await await_unreported_local_change(s, named);
  }
  // The table stays locked from the look for the file by its id to the move of its actor: another
  // session applying a rename of the same file meanwhile has moved it wholly (disk, actor and
  // manifest) or not at all, so the look finds where the file is now.
  auto guard = co_await s.actors().lock();
  std::string source = old_path;
  bool resolved_by_identity = false;
  if (m.file_id) {
    auto job = [root = s.root, id = *m.file_id] { return find_path_by_file_id(root, id); };
    auto ours = co_await on_blocking_pool(std::move(job), std::optional<std::string>{});
    if (ours && *ours != old_path) {
      log::info("SYNC", "rename_resolved_by_identity",
                "the peer renamed a file we keep under a different name; renaming ours",
                {{"sender_path", old_path}, {"our_path", *ours}});
      source = *ours;
      resolved_by_identity = true;
    }
  }
  auto source_abs = admit_peer_path(s, source);
  if (!source_abs) co_return;
  auto new_abs = admit_peer_path(s, new_path);
  if (!new_abs) co_return;
  const bool applied = is_rename_applied(source, new_path, *source_abs, *new_abs);
  // The peer renamed a file this device deleted at the same moment: the rename wins, so our
  // deletion record of the old path goes. The peer, meeting our deletion, announces the file again
  // under its new name with its history (which may have arrived already); the rename goes on to
  // the devices that still hold the file.
  if (applied || !exists_no_follow(*source_abs)) {
    auto job = [root = s.root, space_id = s.space_id, old_path] {
      if (!has_deletion_record(root, old_path)) return false;
      clear_deletion_record(root, space_id, old_path);
      return true;
    };
    const bool deleted_here = co_await on_blocking_pool(job, false);
    if (deleted_here) {
      guard.unlock();
      // The watcher's pass records a deletion before the watcher loop announces it, and the
      // announcement records it again: a record that comes back that way goes as well.
      co_await runtime::sleep(watcher::kSettleWindow);
      (void)co_await on_blocking_pool(job, false);
      log::info("SYNC", "rename_of_deleted_file",
                "the peer renamed a file this device deleted; the rename wins and the file comes back under its new "
                "name",
                {{"peer", s.peer_id}, {"from", old_path}, {"to", new_path}});
      if (!applied) relay_change(s, new_path);
      co_return;
    }
  }
  if (applied) {
    log::debug("SYNC", "rename_already_applied", "", {{"peer", s.peer_id}, {"from", source}, {"to", new_path}});
    co_return;
  }
  // The source is not on the disk here, and the new path is not there either: nothing to rename,
  // and no disk fault to report. Either this device deleted the file a moment ago and the watcher
  // has not reported it yet, even after the wait above (it will announce the deletion, and the
  // peer, meeting it, announces the file again under its new name), or the rename came twice (a
  // rename announced ahead of a pass and again by a pass that had loaded the manifest before).
  if (!exists_no_follow(*source_abs)) {
    auto listed_job = [root = s.root, source] {
      auto loaded = workspace::SpaceManifest::load(root);
      return loaded && *loaded && (*loaded)->files.contains(source);
    };
    if (co_await on_blocking_pool(std::move(listed_job), false)) {
      log::info("SYNC", "rename_of_unreported_deletion",
                "the peer renamed a file this device has just deleted; the deletion goes out once the watcher "
                "reports it",
                {{"peer", s.peer_id}, {"from", source}, {"to", new_path}});
    } else {
      log::debug("SYNC", "rename_source_missing", "the peer renamed a file this device does not hold",
                 {{"peer", s.peer_id}, {"from", source}, {"to", new_path}});
    }
    co_return;
  }
  // Both devices renamed the same file at once: of the two names the one that sorts last wins on
  // both, so they do not swap names.
  if (resolved_by_identity && source.compare(new_path) > 0) {
    log::info("SYNC", "concurrent_rename_kept_ours",
              "the peer renamed a file this device renamed too; keeping our name, which both devices settle on",
              {{"peer", s.peer_id}, {"ours", source}, {"theirs", new_path}});
    co_return;
  }
  const std::string from_key = source_abs->string();
  const std::string to_key = new_abs->string();
  const std::vector<std::string> renaming{source};
  co_await let_actors_finish(*guard, renaming);
  // Still locked from the move on disk to the move of the actors, so no edit lands under a name
  // the file just lost. The manifest is locked from the move on disk to its own update, in one job
  // (the lock belongs to the thread that took it), so that a watcher pass that listed the new name
  // cannot save, in between, a manifest that still names the old one (it would take the file for
  // deleted and created).
  struct Moved {
    std::optional<std::string> rename_error;   // on disk
    std::optional<std::string> listing_error;  // in the manifest
    bool source_gone = false;                  // the file moved or went meanwhile
  };
  auto rename_job = [&s, source, new_path, from = *source_abs, to = *new_abs]() -> Moved {
    const std::string not_run = "the manifest update did not run";
    // A creation written a moment ago that no pass has seen yet: the hash of what was written goes
    // with the file, so that the pass that finds it under its new name knows it for our own write
    // rather than an edit made here. Taken before the credits are issued, since taking it uses up
    // the old path's credits.
    std::optional<std::string> written_hash = s.anti_loop().take_written_hash(from.string());
    auto put_back_hash = [&] {
      if (written_hash) s.anti_loop().record_written_hash(from.string(), *written_hash);
    };
    anti_loop_expect_write(s.anti_loop(), from.string());
    anti_loop_expect_write(s.anti_loop(), to.string());
    auto lock = workspace::ManifestLock::acquire(s.root);
    if (!lock) {
      put_back_hash();
      return {lock.error().message, not_run};
    }
    std::error_code ec;
    (void)make_folders_credited(s.anti_loop(), to.parent_path());  // a failure shows in the rename
    // A file at the new name is kept first unless it holds the moving bytes; the moving file is
    // read only to tell that, when both are there with the same size.
    std::error_code type_ec;
    const bool other_there = fs::symlink_status(to, type_ec).type() == fs::file_type::regular;
    const bool same_there = other_there && same_bytes(from, to);
    if (auto kept =
            same_there ? std::expected<void, std::string>{} : keep_replaced_bytes(s, new_path, to, std::nullopt);
        !kept) {
      put_back_hash();
      return {kept.error(), not_run};
    }
    fs::rename(from, to, ec);
    if (ec) {
      put_back_hash();
      return {ec.message(), not_run, ec == std::errc::no_such_file_or_directory && !exists_no_follow(from)};
    }
    if (written_hash) s.anti_loop().record_written_hash(to.string(), std::move(*written_hash));
    prune_empty_dirs(s.root, from);
    // With the file's rename record, as for a rename made here: a device that deletes the old name
    // meanwhile is sent the file under its new name by whichever device it reaches (the one in the
    // middle of a line too), and a handshake tells the rename on.
    auto listed = edit_locked_manifest(s.root, s.space_id, [&](workspace::SpaceManifest& manifest) {
      (void)workspace::move_entry_recorded(manifest, source, new_path, workspace::unix_now());
    });
    if (listed) {
      // A file stored by content keeps its chunk manifest under its new name.
      auto chunks_from = tier2::chunk_manifest_path(s.root, source);
      auto chunks_to = tier2::chunk_manifest_path(s.root, new_path);
      if (chunks_from && chunks_to && fs::exists(*chunks_from, ec)) {
        fs::create_directories(chunks_to->parent_path(), ec);
        fs::rename(*chunks_from, *chunks_to, ec);
      }
    }
    return {std::nullopt, listed ? std::nullopt : std::optional<std::string>(listed.error())};
  };
  // Made before it is awaited: GCC 12 destroys a temporary of the awaited expression twice.
  auto running = on_blocking_pool(std::move(rename_job), Moved{"the rename did not run", "the rename did not run"});
  const Moved done = co_await std::move(running);
  if (done.rename_error) {
    anti_loop_withdraw(s.anti_loop(), from_key);
    anti_loop_withdraw(s.anti_loop(), to_key);
    // Renamed or deleted here between the look and the move: looked for again once the watcher has
    // recorded it.
    if (done.source_gone && attempt < 3) {
      guard.unlock();
      co_await apply_peer_rename(s, m, attempt + 1);
      co_return;
    }
    disk_failure(s, "rename", new_path, *done.rename_error);
    co_return;
  }
  move_crdt_actor(*guard, source, s.root, new_path);
  const bool has_actor = guard->actors.contains(new_path);
  if (done.listing_error) {
    log::warn("SYNC", "manifest_rename_failed",
              "applied a peer's rename but could not move the manifest entry; a peer on a case-sensitive filesystem "
              "may receive it twice: " +
                  *done.listing_error,
              {{"from", source}, {"to", new_path}});
  }
  // A pass that began before the manifest changed may still report the rename.
  s.anti_loop().hold(from_key);
  s.anti_loop().hold(to_key);
  guard.unlock();
  const std::vector<std::string> renamed{new_path};
  if (has_actor) co_await take_in_edits_made_before_the_move(s, renamed);
  emit_sync_file_renamed(s.manager->event_sink, s.space_id, source, new_path);
  relay_change(s, new_path);
}

}  // namespace

}  // namespace vorn::sync
