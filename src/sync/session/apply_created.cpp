// A peer's file creation: our file under another name (nothing created), a file this device holds
// taking the peer's history through our actor, or the peer's bytes written with a new actor.

#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "crdt/adopt.hpp"
#include "crdt/bridge.hpp"
#include "crdt/device.hpp"
#include "crdt/state_file.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "sync/session/abort_guard.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/local_changes.hpp"
#include "sync/session/manifest_edit.hpp"
#include "sync/session/manifest_exchange.hpp"
#include "sync/session/peer_content.hpp"
#include "sync/session/peer_delete.hpp"
#include "sync/session/stream_receive.hpp"
#include "util/log.hpp"
#include "workspace/hasher.hpp"
#include "workspace/manifest.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool is_plain_regular(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

// Writes the peer's bytes atomically under a credit; different bytes of ours go to the trash
// first. On failure the credit stays only when the failure changed whether the file exists.
// A file that holds the peer's bytes already is left as it is: rewritten, an edit made here
// between the look and the replacing rename would be lost with the old file.
std::expected<void, std::string> write_created_file(const LiveSession& s, const std::string& relative,
                                                    const fs::path& absolute, const WireBytes& content) {
  if (is_plain_regular(absolute)) {
    auto bytes = platform::read_file(absolute);
    if (bytes && bytes->size() == content.size() && std::equal(bytes->begin(), bytes->end(), content.begin()))
      return {};
  }
  (void)make_folders_credited(s.anti_loop(), absolute.parent_path());  // a failure surfaces in the write
  const std::string key = absolute.string();
  const bool existed = exists_no_follow(absolute);
  anti_loop_expect_write(s.anti_loop(), key);
  std::expected<void, std::string> ok = keep_replaced_bytes(s, relative, absolute, content);
  if (ok) {
    ok = platform::atomic_write(absolute,
                                std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  }
  if (!ok && exists_no_follow(absolute) == existed) anti_loop_withdraw(s.anti_loop(), key);
  // A pass that finds the file already in the manifest reports nothing, which would leave the
  // credit outstanding for the next local edit; the written hash lets that pass retire it.
  if (ok) s.anti_loop().record_written_hash(key, workspace::fast_hash(content.size(), content));
  return ok;
}

// A written creation is done once the manifest lists the file. A pass that began before then may
// still report the file as new, which its credit covers; a pass that began after finds it listed,
// and when such a pass reports the path at all (the file was deleted before any pass saw it), that
// is a change made here. The hold retires the credit once such a pass is handled.
void hold_written_file(const LiveSession& s, const std::string& relative) {
  if (auto absolute = admissible_peer_path(s.root, relative)) s.anti_loop().hold(absolute->string());
}

// The actor of `relative`, started and loaded from disk when there is none; the table is held.
asio::awaitable<std::expected<CrdtActorSender, std::string>> ensure_actor_locked(ManagerState& table,
                                                                                 const std::string& relative,
                                                                                 const fs::path& absolute) {
  if (auto it = table.actors.find(relative); it != table.actors.end()) co_return it->second.sender();
  auto handle = spawn_crdt_actor();
  if (!handle) co_return std::unexpected(handle.error());
  auto loaded = co_await load_file_into_actor(handle->sender(), absolute.string());
  if (!loaded) co_return std::unexpected(loaded.error());
  CrdtActorSender sender = handle->sender();
  table.actors.insert_or_assign(relative, std::move(*handle));
  co_return sender;
}

}  // namespace

std::expected<void, std::string> record_created_files(const fs::path& root, std::string_view space_id,
                                                      const std::vector<CreatedFileId>& files) {
  if (files.empty()) return {};
  std::vector<std::string> replaced;
  auto edited = edit_manifest(root, space_id, [&](workspace::SpaceManifest& manifest) {
    for (const auto& f : files) {
      auto& meta = manifest.files[f.relative];
      if (meta.crdt_id != f.id && (meta.crdt_id.empty() || f.replace)) {
        if (!meta.crdt_id.empty() && f.replaced_is_the_pass_id) replaced.push_back(meta.crdt_id);
        meta.crdt_id = f.id;
      }
      manifest.deleted.erase(f.relative);
    }
  });
  if (!edited) return edited;
  // A pass that listed a new file before its id was recorded seeded a state file of its own for it.
  for (const auto& id : replaced) {
    auto state_file = crdt::sidecar_path(root, id);
    std::error_code ec;
    if (state_file && *state_file) fs::remove(**state_file, ec);
  }
  return {};
}

asio::awaitable<void> prepare_peer_creations(LiveSession& s,
                                             const std::vector<const SyncMessage::FileCreated*>& created) {
  struct Fresh {
    std::string relative;
    std::string id;
  };
  std::vector<Fresh> fresh;
  std::set<std::string> ids;
  for (const auto* m : created) {
    if (!m->file_id || !is_plain_file_id(*m->file_id) || !ids.insert(*m->file_id).second) continue;
    fresh.push_back(Fresh{stream_table_key(m->relative_path), *m->file_id});
  }
  using Prepared = std::map<std::string, LiveSession::PreparedCreation>;
  auto job = [root = s.root, fresh = std::move(fresh)]() -> Prepared {
    Prepared out;
    std::vector<const Fresh*> absent;
    for (const auto& f : fresh) {
      auto absolute = admissible_peer_path(root, f.relative);
      if (absolute && !exists_no_follow(*absolute)) absent.push_back(&f);
    }
    if (absent.empty()) return out;
    auto loaded = workspace::SpaceManifest::load(root);
    if (!loaded) {
      log::warn("SYNC", "creations_not_prepared",
                "could not read the manifest to look at a peer's creations at once; each is handled on its own: " +
                    workspace::manifest_read_error(loaded.error()).message,
                {{"files", std::to_string(absent.size())}});
      return out;
    }
    static const workspace::SpaceManifest kEmpty;
    const workspace::SpaceManifest& manifest = *loaded ? **loaded : kEmpty;
    std::map<std::string, std::string> path_of_id;
    for (const auto& [path, meta] : manifest.files)
      if (!meta.crdt_id.empty()) path_of_id.emplace(meta.crdt_id, path);
    for (const Fresh* f : absent) {
      // Our file under another name: its handler says so and creates nothing.
      if (auto it = path_of_id.find(f->id); it != path_of_id.end() && it->second != f->relative) continue;
      // An id already recorded for the path stays.
      auto entry = manifest.files.find(f->relative);
      const bool recorded = entry != manifest.files.end() && !entry->second.crdt_id.empty();
      const std::string id = recorded ? entry->second.crdt_id : f->id;
      out.insert_or_assign(f->relative, LiveSession::PreparedCreation{id, !recorded});
      path_of_id.emplace(id, f->relative);
    }
    return out;
  };
  Prepared nothing;
  s.prepared = co_await on_blocking_pool(std::move(job), std::move(nothing));
}

namespace {

struct MadeAhead {
  std::string relative;
  std::optional<std::string> write_error;
  std::optional<CrdtActorHandle> actor;
  bool skipped = false;  // the path was taken meanwhile: left to its handler
};

// The first half of a prepared creation made ahead: the bytes written under a credit.
asio::awaitable<MadeAhead> write_creation_ahead(std::shared_ptr<AntiLoop> anti_loop, std::string relative,
                                                fs::path absolute, WireBytes content) {
  MadeAhead out;
  out.relative = std::move(relative);
  using Written = std::expected<bool, std::string>;
  auto write_job = [anti_loop, absolute, &content]() -> Written {
    if (exists_no_follow(absolute)) return false;                     // made here meanwhile
    (void)make_folders_credited(*anti_loop, absolute.parent_path());  // a failure surfaces in the write
    const std::string key = absolute.string();
    anti_loop_expect_write(*anti_loop, key);
    auto ok = platform::atomic_write(absolute,
                                     std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    if (!ok) {
      if (!exists_no_follow(absolute)) anti_loop_withdraw(*anti_loop, key);
      return std::unexpected(ok.error());
    }
    anti_loop->record_written_hash(key, workspace::fast_hash(content.size(), content));
    return true;
  };
  Written not_run = std::unexpected(std::string("the write did not run"));
  auto written = co_await on_blocking_pool(std::move(write_job), std::move(not_run));
  if (!written) out.write_error = written.error();
  else if (!*written) out.skipped = true;
  co_return out;
}

// The second half, once the id is in the manifest: a new actor loaded with it, the peer's
// history taken on. Touches nothing of the session.
struct LoadedAhead {
  std::optional<CrdtActorHandle> actor;
  bool history_taken = false;
};

asio::awaitable<LoadedAhead> load_creation_ahead(std::string peer_id, std::string relative, fs::path absolute,
                                                 std::string id, bool id_recorded, std::optional<WireBytes> history,
                                                 std::optional<std::string> trace_id) {
  auto handle = spawn_crdt_actor();
  std::string load_error;
  if (!handle) {
    load_error = handle.error();
  } else if (id_recorded) {
    auto loaded = co_await load_file_with_recorded_id(handle->sender(), absolute.string(), id, std::nullopt);
    if (!loaded) load_error = loaded.error();
  } else {
    auto loaded = co_await load_file_for_peer(handle->sender(), absolute.string(), id, std::nullopt);
    if (!loaded) load_error = loaded.error();
  }
  if (!load_error.empty()) {
    log::warn("", "created_actor_load_failed", "Failed to load new CRDT actor: " + load_error);
    co_return LoadedAhead{};  // dropping the handle shuts the actor down
  }
  LoadedAhead out;
  if (history) {
    auto adopted = co_await adopt_peer_history(handle->sender(), *history, trace_id);
    if (!adopted) {
      log::error("SYNC", "create_history_not_taken",
                 "a peer's create carried its history and this device could not take it on; the file will not "
                 "converge until the next handshake: " +
                     adopted.error(),
                 {{"peer", peer_id}, {"path", relative}});
    } else {
      out.history_taken = true;
      log::debug("SYNC", "create_carried_its_history", "",
                 {{"peer", peer_id},
                  {"path", relative},
                  {"changed", adopted->second == crdt::AdoptOutcome::Keep ? "false" : "true"}});
    }
  }
  out.actor = std::move(*handle);
  co_return out;
}

// The handler's part of a creation made ahead: the write's failure, or the events and the relay.
void report_creation_made_ahead(LiveSession& s, const SyncMessage::FileCreated& m, const std::string& relative,
                                const std::optional<std::string>& write_error) {
  s.declined_histories.erase(relative);
  if (write_error) {
    log::error("SYNC", "peer_file_write_failed", "could not write a file received from a peer: " + *write_error,
               {{"peer", s.peer_id}, {"path", relative}});
    emit_sync_file_error(s.manager->event_sink, {s.space_id, relative, "write", *write_error});
    return;
  }
  hold_written_file(s, relative);
  const std::string text =
      paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(m.content.data()), m.content.size()));
  emit_sync_file_updated(s.manager->event_sink, s.space_id, relative, text);
  emit_sync_file_created(s.manager->event_sink, s.space_id, relative, last_path_component(relative));
  relay_change(s, relative);
}

}  // namespace

asio::awaitable<void> make_peer_creations_ahead(LiveSession& s, const std::vector<RunCreation>& creations) {
  s.made_ahead.clear();
  if (creations.size() < 2) co_return;
  // A run that writes the ignore rules changes what the later creations are admitted as.
  for (const auto& c : creations)
    if (stream_table_key(c.message->relative_path) == ".vornignore") co_return;
  auto guard = co_await s.actors().lock();
  struct Going {
    const RunCreation* creation;
    fs::path absolute;
  };
  std::vector<Going> going;
  for (const auto& c : creations) {
    const std::string relative = stream_table_key(c.message->relative_path);
    if (!s.prepared.contains(relative) || guard->actors.contains(relative)) continue;
    auto absolute = admissible_peer_path(s.root, relative);
    if (!absolute || exists_no_follow(*absolute)) continue;
    going.push_back(Going{&c, *absolute});
  }
  // 1. Every file written.
  std::vector<MadeAhead> made;
  {
    std::vector<runtime::JoinHandle<MadeAhead>> running;
    AbortOnExit<decltype(running)> abort_running{running};
    for (const auto& g : going)
      running.push_back(runtime::spawn(write_creation_ahead(s.manager->anti_loop,
                                                            stream_table_key(g.creation->message->relative_path),
                                                            g.absolute, g.creation->message->content)));
    for (auto& task : running) {
      auto joined = co_await task.join();
      made.push_back(joined ? std::move(*joined) : MadeAhead{{}, std::string("the write did not run"), {}, true});
    }
  }
  // 2. Their ids recorded and their deletion records dropped, in one load-modify-save. Only once
  // the files are there: recorded before, a watcher pass that listed the folder in between would
  // take each entry for a file deleted here. Before the actors load, whose saves look the id up.
  std::vector<CreatedFileId> written;
  for (const auto& one : made) {
    if (one.skipped || one.write_error) continue;
    const auto& prepared = s.prepared.at(one.relative);
    written.push_back(CreatedFileId{one.relative, prepared.id, prepared.new_entry, prepared.new_entry});
  }
  auto record_job = [root = s.root, space_id = s.space_id, &written]() -> std::expected<void, std::string> {
    return record_created_files(root, space_id, written);
  };
  std::expected<void, std::string> recorded{};
  if (!written.empty()) {
    recorded = co_await on_blocking_pool(std::move(record_job), std::expected<void, std::string>(std::unexpected(
                                                                    std::string("the update did not run"))));
  }
  if (!recorded) {
    log::warn("SYNC", "creation_ids_not_recorded",
              "wrote a peer's creations but could not record their ids at once; each actor records its own: " +
                  recorded.error(),
              {{"files", std::to_string(written.size())}});
  }
  // 3. The actors loaded with their ids and given their histories.
  {
    std::vector<std::optional<runtime::JoinHandle<LoadedAhead>>> running(made.size());
    AbortOnExit<decltype(running)> abort_running{running};
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (made[i].skipped || made[i].write_error) continue;
      const auto& m = *going[i].creation->message;
      running[i] = runtime::spawn(load_creation_ahead(s.peer_id, made[i].relative, going[i].absolute,
                                                      s.prepared.at(made[i].relative).id, recorded.has_value(),
                                                      m.history, going[i].creation->trace_id));
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (!running[i]) continue;
      auto joined = co_await running[i]->join();
      if (!joined || !joined->actor) continue;
      made[i].actor = std::move(joined->actor);
      if (joined->history_taken)
        s.histories_taken.insert_or_assign(made[i].relative, &*going[i].creation->message->history);
    }
  }
  for (auto& one : made) {
    if (one.skipped) continue;
    if (one.actor) guard->actors.insert_or_assign(one.relative, std::move(*one.actor));
    s.made_ahead.insert_or_assign(one.relative, one.write_error);
  }
  if (!s.made_ahead.empty()) {
    log::debug("SYNC", "creations_made_ahead", "wrote and loaded a peer's creations at once",
               {{"peer", s.peer_id}, {"files", std::to_string(s.made_ahead.size())}});
  }
}

asio::awaitable<void> apply_peer_file_created(LiveSession& s, SyncMessage::FileCreated& m) {
  const std::string relative = stream_table_key(m.relative_path);
  if (auto ahead = s.made_ahead.extract(relative); !ahead.empty()) {
    report_creation_made_ahead(s, m, relative, ahead.mapped());
    co_return;
  }
  s.held_elsewhere.erase(relative);
  // The table stays locked from the look at our copy (by id, then at the path) to the new actor,
  // so a file this device or another session is creating or renaming at the same moment is
  // either seen whole (its id in the manifest) or not at all.
  auto guard = co_await s.actors().lock();
  // 1. Our file under another name.
  if (m.file_id) {
    auto guarded = workspace::resolve_in_space(s.root, m.relative_path);
    if (!guarded || !exists_no_follow(*guarded)) {
      auto job = [root = s.root, id = *m.file_id] { return find_path_by_file_id(root, id); };
      auto ours = co_await on_blocking_pool(std::move(job), std::optional<std::string>{});
      if (ours && *ours != relative) {
        log::info("SYNC", "create_is_our_renamed_file",
                  "the peer sent a file we already hold under a different name; not creating a second copy",
                  {{"sender_path", relative}, {"our_path", *ours}});
        s.held_elsewhere[relative] = *ours;
        co_return;
      }
    }
  }
  // 2-3.
  auto admitted = admit_peer_path(s, relative);
  if (!admitted) co_return;
  const fs::path absolute = *admitted;
  bool same_content = false;
  const bool existing_file = is_plain_regular(absolute);
  const bool absent = !existing_file && !exists_no_follow(absolute);
  std::optional<std::string> our_bytes;
  if (existing_file) {
    auto bytes = platform::read_file(absolute);
    same_content =
        bytes && bytes->size() == m.content.size() && std::equal(bytes->begin(), bytes->end(), m.content.begin());
    if (bytes) our_bytes = std::move(*bytes);
  }
  s.declined_histories.erase(relative);
  // Both devices created this path at once with different bytes and ids: the smaller id wins on
  // both, so they do not swap contents. Ours winning: nothing changes here, and the peer's
  // history that follows is not taken on. Theirs winning: ours goes to the trash, theirs is
  // written with its id.
  bool take_their_id = false;
  // The same bytes under two ids (a file made while the session's handshake ran crosses in it, and
  // each side gives it an id of its own): the smaller id wins on both. Ours winning, ours is
  // announced again so that the peer takes it.
  bool announce_ours = false;
  // The id this device's manifest gives the held file, read once for both rules below.
  const bool plain_id = m.file_id && is_plain_file_id(*m.file_id);
  std::optional<std::string> ours;
  if (existing_file && plain_id && (m.history || same_content || our_bytes)) {
    auto job = [root = s.root, relative] { return manifest_file_id(root, relative); };
    ours = co_await on_blocking_pool(std::move(job), std::optional<std::string>{});
  }
  if (existing_file && (m.history || same_content) && plain_id) {
    if (ours && *ours != *m.file_id && same_content) {
      if (ours->compare(*m.file_id) < 0) {
        announce_ours = true;
      } else {
        take_their_id = true;
      }
      log::info("SYNC", "same_file_two_ids",
                "the peer holds this file under another id; the smaller id is kept on both",
                {{"peer", s.peer_id},
                 {"path", relative},
                 {"ours", *ours},
                 {"theirs", *m.file_id},
                 {"kept", take_their_id ? *m.file_id : *ours}});
    } else if (ours && *ours != *m.file_id) {
      if (ours->compare(*m.file_id) < 0) {
        log::info("SYNC", "concurrent_create_kept_ours",
                  "the peer created this file at the same time with other bytes; ours is kept on both devices",
                  {{"peer", s.peer_id}, {"path", relative}});
        s.declined_histories.insert(relative);
        co_return;
      }
      take_their_id = true;
    }
  }
  // Both devices created this path at once, and ours is so new that no pass has given it an id
  // yet: the same rule, which ours cannot win without an id. Our bytes are kept as a conflict copy
  // (which goes out as a creation of its own) unless the texts are the same, and theirs take the
  // name with their id. Taking their history through a fresh actor of ours instead would leave
  // each device with its own document under its own id.
  if (existing_file && !same_content && !take_their_id && our_bytes && plain_id) {
    if (!ours) {
      const std::string their_bytes(m.content.begin(), m.content.end());
      const bool same_text = crdt::crlf_to_lf(*our_bytes) == crdt::crlf_to_lf(their_bytes);
      if (!same_text) {
        auto copy_job = [absolute, text = *our_bytes] {
          return crdt::write_conflict_copy(absolute, text, crdt::device_label());
        };
        auto copy = co_await on_blocking_pool(std::move(copy_job), std::expected<fs::path, std::string>(std::unexpected(
                                                                       std::string("the copy did not run"))));
        if (!copy) {
          log::error("SYNC", "concurrent_create_not_set_aside",
                     "the peer created a file this device has just created too, and ours could not be kept as a "
                     "copy, so theirs was NOT taken: " +
                         copy.error(),
                     {{"peer", s.peer_id}, {"path", relative}});
          s.declined_histories.insert(relative);
          co_return;
        }
        log::warn("SYNC", "concurrent_create_set_aside",
                  "the peer created a file this device has just created too: ours was kept as " + copy->string() +
                      " and the peer's took the name",
                  {{"peer", s.peer_id}, {"path", relative}, {"copy", copy->string()}});
      } else {
        log::info("SYNC", "concurrent_create_same_text",
                  "the peer created a file this device has just created too, with the same text; its id is taken",
                  {{"peer", s.peer_id}, {"path", relative}});
      }
      take_their_id = true;
    }
  }
  // 4-5. A file this device holds takes the history through its own actor.
  if (!same_content && existing_file && m.history && !take_their_id) {
    auto actor = co_await ensure_actor_locked(*guard, relative, absolute);
    if (!actor) {
      log::warn("SYNC", "create_for_held_path_unloadable",
                "a peer created a file this device holds and ours could not be loaded, so theirs is written: " +
                    actor.error(),
                {{"path", relative}});
    } else {
      log::info("SYNC", "create_for_held_path",
                "a peer created a file this device already holds; taking its history through our own",
                {{"peer", s.peer_id}, {"path", relative}});
      auto changed = co_await adopt_remote_history(s, *actor, *m.history, relative, absolute);
      if (!changed) {
        log::error("SYNC", "adopt_remote_history_failed",
                   "could not take on a peer's history for a file this device holds; it was left as it is: " +
                       changed.error(),
                   {{"peer", s.peer_id}, {"path", relative}});
        emit_sync_file_error(s.manager->event_sink, {s.space_id, relative, "adopt history", changed.error()});
      } else if (*changed) {
        relay_change(s, relative);
      }
      co_return;
    }
  }
  std::optional<std::string> crdt_id = m.file_id;
  if (crdt_id && !is_plain_file_id(*crdt_id)) {
    log::warn("SYNC", "peer_file_id_refused", "refusing a file id from the peer that is not a plain file name",
              {{"path", relative}, {"file_id", paths::lossy_utf8(*crdt_id)}});
    crdt_id.reset();
  }
  // A new path takes the peer's id, recorded once the file is written (recorded before, a watcher
  // pass listing the folder in between would take the entry for a file deleted here) and over an
  // id such a pass gives the new file meanwhile. A path the manifest has an id for keeps it.
  bool record_theirs = take_their_id && crdt_id;
  if (crdt_id && absent && !record_theirs) {
    auto job = [root = s.root, relative] { return manifest_file_id(root, relative); };
    auto ours = co_await on_blocking_pool(std::move(job), std::optional<std::string>{});
    record_theirs = !ours;
  }
  // 6. Write.
  auto write_job = [&s, relative, absolute, content = m.content] {
    return write_created_file(s, relative, absolute, content);
  };
  auto written = co_await on_blocking_pool(
      std::move(write_job), std::expected<void, std::string>(std::unexpected(std::string("the write did not run"))));
  if (!written) {
    log::error("SYNC", "peer_file_write_failed", "could not write a file received from a peer: " + written.error(),
               {{"peer", s.peer_id}, {"path", relative}});
    emit_sync_file_error(s.manager->event_sink, {s.space_id, relative, "write", written.error()});
    co_return;
  }
  if (take_their_id && crdt_id) guard->actors.erase(relative);  // our actor would save our document under the new id
  if (record_theirs) {
    auto id_job = [root = s.root, space_id = s.space_id, relative, id = *crdt_id, absent] {
      return record_created_files(root, space_id, {CreatedFileId{relative, id, true, absent}});
    };
    auto recorded = co_await on_blocking_pool(
        std::move(id_job), std::expected<void, std::string>(std::unexpected(std::string("the update did not run"))));
    if (!recorded) {
      log::warn("SYNC", "creation_ids_not_recorded",
                "wrote a peer's creation but could not record its id: " + recorded.error(), {{"path", relative}});
      record_theirs = false;  // the load records it, as for a path that has an id
    }
  }
  auto handle = spawn_crdt_actor();
  std::string load_error;
  if (!handle) {
    load_error = handle.error();
  } else if (record_theirs) {
    auto loaded = co_await load_file_with_recorded_id(handle->sender(), absolute.string(), *crdt_id, std::nullopt);
    if (!loaded) load_error = loaded.error();
  } else {
    auto loaded = co_await load_file_for_peer(handle->sender(), absolute.string(), crdt_id, std::nullopt);
    if (!loaded) load_error = loaded.error();
  }
  if (!load_error.empty()) {
    log::warn("", "created_actor_load_failed", "Failed to load new CRDT actor: " + load_error);
    co_return;  // dropping the handle shuts the actor down
  }
  if (m.history) {
    auto adopted = co_await adopt_peer_history(handle->sender(), *m.history, s.trace_id);
    if (!adopted) {
      log::error("SYNC", "create_history_not_taken",
                 "a peer's create carried its history and this device could not take it on; the file will not "
                 "converge until the next handshake: " +
                     adopted.error(),
                 {{"peer", s.peer_id}, {"path", relative}});
    } else {
      log::debug("SYNC", "create_carried_its_history", "",
                 {{"peer", s.peer_id},
                  {"path", relative},
                  {"changed", adopted->second == crdt::AdoptOutcome::Keep ? "false" : "true"}});
    }
  }
  guard->actors.insert_or_assign(relative, std::move(*handle));
  if (!record_theirs) {
    auto clear_job = [root = s.root, space_id = s.space_id, relative] {
      clear_deletion_record(root, space_id, relative);
    };
    co_await on_blocking_pool(std::move(clear_job));
  }
  s.anti_loop().hold(absolute.string());  // the creation is done: see `hold_written_file`
  const std::string text =
      paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(m.content.data()), m.content.size()));
  emit_sync_file_updated(s.manager->event_sink, s.space_id, relative, text);
  emit_sync_file_created(s.manager->event_sink, s.space_id, relative, last_path_component(relative));
  if (!same_content) relay_change(s, relative);
  if (announce_ours) {
    guard.unlock();
    std::string bytes(m.content.begin(), m.content.end());
    co_await announce_our_copy(s, relative, std::move(bytes));
  }
}

}  // namespace vorn::sync
