// A peer's content changes (`Delta`, `FileUpdate`), applied through the file's actor and written
// under an anti-loop credit; plus the shared routines of identity lookup, history adoption and
// keeping local bytes that a peer's content would replace.

#include <algorithm>
#include <system_error>

#include "paths.hpp"
#include "platform/files.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/manifest_edit.hpp"
#include "sync/session/peer_content.hpp"
#include "sync/session/stream_receive.hpp"
#include "trash.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

asio::awaitable<std::optional<CrdtActorSender>> actor_of(SharedManagerState& actors, const std::string& path) {
  auto guard = co_await actors.lock();
  auto it = guard->actors.find(path);
  if (it == guard->actors.end()) co_return std::nullopt;
  co_return it->second.sender();
}

asio::awaitable<std::optional<Bytes>> state_vector(CrdtActorSender actor, std::optional<std::string> trace_id) {
  auto sv = co_await get_crdt_state_vector(std::move(actor), std::move(trace_id));
  if (!sv) co_return std::nullopt;
  co_return std::move(*sv);
}

bool moved_forward(const std::optional<Bytes>& before, const std::optional<Bytes>& after) {
  if (!before && !after) return false;
  if (before && after && *before == *after) return false;
  return true;
}

asio::awaitable<std::expected<void, std::string>> settle_text(const LiveSession& s, const std::string& relative,
                                                              const fs::path& absolute, std::string text) {
  auto job = [space_id = s.space_id, relative, anti_loop = s.manager->anti_loop, path = absolute.string(),
              text = std::move(text), events = s.manager->event_sink]() {
    return settle_peer_write(space_id, relative, *anti_loop, path, text, events);
  };
  co_return co_await on_blocking_pool(
      std::move(job), std::expected<void, std::string>(std::unexpected(std::string("the write did not run"))));
}

}  // namespace

std::optional<std::string> find_path_by_file_id(const fs::path& space_root, const std::string& file_id) {
  if (file_id.empty()) return std::nullopt;
  auto loaded = workspace::SpaceManifest::load(space_root);
  if (!loaded || !*loaded) return std::nullopt;
  for (const auto& [path, meta] : (*loaded)->files)
    if (meta.crdt_id == file_id) return path;
  return std::nullopt;
}

std::expected<void, std::string> keep_replaced_bytes(const LiveSession& s, const std::string& relative,
                                                     const fs::path& absolute,
                                                     const std::optional<WireBytes>& incoming) {
  std::error_code ec;
  auto st = fs::symlink_status(absolute, ec);
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (st.type() == fs::file_type::directory) return std::unexpected(std::string("a folder of that name is in the way"));
  if (st.type() == fs::file_type::regular && incoming) {
    auto bytes = platform::read_file(absolute);
    if (bytes && bytes->size() == incoming->size() && std::equal(bytes->begin(), bytes->end(), incoming->begin()))
      return {};
  }
  trash::MoveDetails details;
  details.by = trash::DeletedBy{s.peer_id, std::nullopt};
  auto moved = trash::move_to_trash(s.root, relative, trash::TrashCause::PeerDelete, details);
  if (!moved && moved.error().kind != trash::TrashMoveError::Kind::NotThere)
    return std::unexpected(moved.error().display());
  if (moved) {
    log::info("SYNC", "kept_local_copy", "a peer's change replaces bytes this device had; ours went to the trash first",
              {{"peer", s.peer_id}, {"path", relative}, {"trash_id", moved->id}});
  }
  return {};
}

asio::awaitable<std::expected<bool, std::string>> adopt_remote_history(const LiveSession& s, CrdtActorSender actor,
                                                                       const WireBytes& history,
                                                                       const std::string& relative_path,
                                                                       const fs::path& absolute_path) {
  const std::optional<Bytes> before = co_await state_vector(actor, s.trace_id);
  auto adopted = co_await adopt_peer_history(actor, history, s.trace_id);
  if (!adopted) co_return std::unexpected(adopted.error());
  auto& [text, outcome] = *adopted;
  if (outcome == crdt::AdoptOutcome::Keep) co_return false;
  std::optional<std::string> replaced_with;
  if (outcome != crdt::AdoptOutcome::Merge) replaced_with = text;
  SyncCrdtUpdate event{s.space_id, relative_path, history, std::move(replaced_with)};
  emit_sync_crdt_update(s.manager->event_sink, event);
  auto written = co_await settle_text(s, relative_path, absolute_path, text);
  if (!written)
    log::warn("", "adopted_write_failed", "Failed to write synced file after history adopt: " + written.error());
  const std::optional<Bytes> after = co_await state_vector(actor, s.trace_id);
  co_return moved_forward(before, after);
}

asio::awaitable<void> apply_peer_delta(LiveSession& s, SyncMessage::Delta& m) {
  const std::string sender_path = stream_table_key(m.relative_path);
  std::string working = sender_path;
  // The actor table is held only to look an actor up: the round trips, the merge and the write
  // run with it free, so that local edits and status are not held up by a peer's change. The
  // actor does the file's disk work in its own order (it reads the file for a local edit seen on
  // disk, and writes a merge over the file only as it last read it), and its path follows a
  // rename, so nothing needs the table across them.
  bool known = false;
  {
    auto guard = co_await s.actors().lock();
    known = guard->actors.contains(sender_path);
  }
  if (!known && m.file_id) {
    auto job = [root = s.root, id = *m.file_id] { return find_path_by_file_id(root, id); };
    auto ours = co_await on_blocking_pool(std::move(job), std::optional<std::string>{});
    if (ours && *ours != sender_path) {
      log::info("SYNC", "delta_resolved_by_identity",
                "the peer edited a file we keep under a different name; applying it to ours instead of discarding it",
                {{"sender_path", sender_path}, {"our_path", *ours}});
      working = *ours;
    }
  }
  // A file this device renamed a moment ago, whose actor has moved but whose manifest entry has
  // not yet: the edit goes to the actor under its new name.
  {
    auto guard = co_await s.actors().lock();
    if (!guard->actors.contains(working)) {
      if (auto moved = find_moved_actor(*guard, working)) {
        log::info("SYNC", "delta_followed_move", "the peer edited a file we renamed a moment ago; applying it there",
                  {{"sender_path", working}, {"our_path", moved->first}});
        working = moved->first;
      }
    }
  }
  auto absolute = admit_peer_path(s, working);
  if (!absolute) co_return;
  ++s.deltas_recv;
  if (m.update.empty()) co_return;
  auto found = co_await actor_of(s.actors(), working);
  if (!found) {
    log::error("SYNC", "peer_edit_discarded",
               "discarded a peer's edit: no CRDT actor for this file, so the update could not be applied and the edit "
               "is lost",
               {{"path", working}, {"bytes", std::to_string(m.update.size())}});
    co_return;
  }
  const CrdtActorSender actor = std::move(*found);
  const std::optional<Bytes> before = co_await state_vector(actor, s.trace_id);
  // The actor writes a changed text itself; the credit covers that write.
  const std::string absolute_text = absolute->string();
  const PeerWriteCredit credit = begin_peer_write(*s.manager->anti_loop, absolute_text);
  auto applied = co_await apply_crdt_update(actor, m.update, true, s.trace_id);
  if (!applied) {
    workspace::anti_loop_withdraw(*s.manager->anti_loop, absolute_text);
    log::warn("", "remote_delta_failed", "Failed to apply remote delta: " + applied.error());
    co_return;
  }
  SyncCrdtUpdate event{s.space_id, working, m.update, std::nullopt};
  emit_sync_crdt_update(s.manager->event_sink, event);
  if (applied->changed && applied->file_write) {
    auto written = finish_peer_write(credit, s.space_id, working, *s.manager->anti_loop, absolute_text, applied->text,
                                     *applied->file_write, s.manager->event_sink);
    if (!written) log::warn("", "synced_write_failed", "Failed to write synced file: " + written.error());
    // The file was missing when the write began: a deletion here that the watcher may already
    // have recorded, and the peer's edit brought the file back.
    else if (!credit.existed) co_await keep_entry_of_rewritten_file(s.root, s.space_id, s.actors(), working);
  } else {
    workspace::anti_loop_withdraw(*s.manager->anti_loop, absolute_text);
  }
  const std::optional<Bytes> after = co_await state_vector(actor, s.trace_id);
  if (moved_forward(before, after)) relay_change(s, working);
}

asio::awaitable<void> apply_peer_file_update(LiveSession& s, SyncMessage::FileUpdate& m) {
  std::string relative = stream_table_key(m.relative_path);
  if (auto taken = s.histories_taken.extract(relative); !taken.empty() && *taken.mapped() == m.update) {
    log::debug("SYNC", "history_already_taken", "the history that followed a creation came with it",
               {{"peer", s.peer_id}, {"path", relative}});
    co_return;
  }
  auto actor = co_await actor_of(s.actors(), relative);
  if (auto it = s.held_elsewhere.find(relative); it != s.held_elsewhere.end()) {
    // The history of a file the peer created that we hold under another name: it goes to ours.
    if (!actor) {
      std::string ours = it->second;
      actor = co_await actor_of(s.actors(), ours);
      if (actor) {
        log::info("SYNC", "history_for_our_renamed_file",
                  "the peer sent the history of a file we hold under a different name; taking it there",
                  {{"sender_path", relative}, {"our_path", ours}});
        relative = std::move(ours);
      }
    }
    s.held_elsewhere.erase(it);
  }
  if (!actor) {
    log::warn("SYNC", "file_update_no_actor", "history for a file with no CRDT actor; it will not converge",
              {{"peer", s.peer_id}, {"path", paths::lossy_utf8(m.relative_path)}});
    co_return;
  }
  auto absolute = admit_peer_path(s, relative);
  if (!absolute) co_return;
  if (s.declined_histories.erase(relative) > 0) {
    log::debug("SYNC", "concurrent_create_history_declined", "", {{"peer", s.peer_id}, {"path", relative}});
    co_return;
  }
  auto changed = co_await adopt_remote_history(s, *actor, m.update, relative, *absolute);
  if (!changed) {
    log::error("SYNC", "adopt_remote_history_failed", "could not take on a peer's history: " + changed.error(),
               {{"peer", s.peer_id}, {"path", relative}});
    emit_sync_file_error(s.manager->event_sink, {s.space_id, relative, "adopt history", changed.error()});
    co_return;
  }
  if (*changed) relay_change(s, relative);
}

}  // namespace vorn::sync
