// A peer's file creation: our file under another name (nothing created), a file this device holds
// taking the peer's history through our actor, or the peer's bytes written with a new actor.

#include <system_error>

#include "platform/files.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "sync/manager/file_sync/actor_calls.hpp"
#include "sync/manager/file_sync/peer_content.hpp"
#include "sync/manager/file_sync/peer_delete.hpp"
#include "workspace/manifest.hpp"
#include "sync/manager/helpers/manifest_exchange.hpp"
#include "sync/manager/local_changes.hpp"
#include "sync/manager/stream/blocking.hpp"
#include "sync/manager/stream/receive.hpp"
#include "workspace/hasher.hpp"
#include "workspace/path_guard.hpp"
#include "util/log.hpp"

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
std::expected<void, std::string> write_created_file(const LiveSession& s, const std::string& relative,
                                                    const fs::path& absolute, const WireBytes& content) {
  std::error_code ec;
  fs::create_directories(absolute.parent_path(), ec);  // a failure surfaces in the write
  const std::string key = absolute.string();
  const bool existed = exists_no_follow(absolute);
  anti_loop_expect_write(s.anti_loop(), key);
  std::expected<void, std::string> ok = keep_replaced_bytes(s, relative, absolute, content);
  if (ok) {
    ok = platform::atomic_write(absolute, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  }
  if (!ok && exists_no_follow(absolute) == existed) anti_loop_withdraw(s.anti_loop(), key);
  // A pass that finds the file already in the manifest reports nothing, which would leave the
  // credit outstanding for the next local edit; the written hash lets that pass retire it.
  if (ok) s.anti_loop().record_written_hash(key, workspace::fast_hash(content.size(), content));
  return ok;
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

asio::awaitable<void> apply_peer_file_created(LiveSession& s, SyncMessage::FileCreated& m) {
  const std::string relative = stream_table_key(m.relative_path);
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
        co_return;
      }
    }
  }
  // The table stays locked from the look at our copy to the new actor, so a file this device is
  // creating at the same moment is either seen whole (its id in the manifest) or not at all.
  auto guard = co_await s.actors().lock();
  // 2-3.
  auto admitted = admit_peer_path(s, relative);
  if (!admitted) co_return;
  const fs::path absolute = *admitted;
  bool same_content = false;
  const bool existing_file = is_plain_regular(absolute);
  if (existing_file) {
    auto bytes = platform::read_file(absolute);
    same_content = bytes && bytes->size() == m.content.size() &&
                   std::equal(bytes->begin(), bytes->end(), m.content.begin());
  }
  s.declined_histories.erase(relative);
  // Both devices created this path at once with different bytes and ids: the smaller id wins on
  // both, so they do not swap contents. Ours winning: nothing changes here, and the peer's
  // history that follows is not taken on. Theirs winning: ours goes to the trash, theirs is
  // written with its id.
  bool take_their_id = false;
  if (!same_content && existing_file && m.history && m.file_id && is_plain_file_id(*m.file_id)) {
    auto job = [root = s.root, relative] { return manifest_file_id(root, relative); };
    auto ours = co_await on_blocking_pool(std::move(job), std::optional<std::string>{});
    if (ours && *ours != *m.file_id) {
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
  // 6. Write.
  auto write_job = [&s, relative, absolute, content = m.content] {
    return write_created_file(s, relative, absolute, content);
  };
  auto written = co_await on_blocking_pool(std::move(write_job), std::expected<void, std::string>(std::unexpected(
                                                                     std::string("the write did not run"))));
  if (!written) {
    log::error("SYNC", "peer_file_write_failed", "could not write a file received from a peer: " + written.error(),
               {{"peer", s.peer_id}, {"path", relative}});
    emit_sync_file_error(s.manager->event_sink, {s.space_id, relative, "write", written.error()});
    co_return;
  }
  std::optional<std::string> crdt_id = m.file_id;
  if (crdt_id && !is_plain_file_id(*crdt_id)) {
    log::warn("SYNC", "peer_file_id_refused", "refusing a file id from the peer that is not a plain file name",
              {{"path", relative}, {"file_id", paths::lossy_utf8(*crdt_id)}});
    crdt_id.reset();
  }
  if (take_their_id && crdt_id) {
    guard->actors.erase(relative);  // our actor would save our document under the new id
    auto id_job = [root = s.root, space_id = s.space_id, relative, id = *crdt_id] {
      auto lock = workspace::ManifestLock::acquire(root);
      if (!lock) return;
      auto manifest = workspace::SpaceManifest::load_or_new(root, space_id);
      if (!manifest) return;
      manifest->files[relative].crdt_id = id;
      (void)manifest->save(root);
    };
    co_await on_blocking_pool(std::move(id_job));
  }
  auto handle = spawn_crdt_actor();
  std::string load_error;
  if (!handle) {
    load_error = handle.error();
  } else {
    auto loaded = co_await load_file_for_peer(handle->sender(), absolute.string(), crdt_id, std::nullopt);
    if (!loaded) load_error = loaded.error();
  }
  if (!load_error.empty()) {
    log::warn("", "", "Failed to load new CRDT actor: " + load_error);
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
                 {{"peer", s.peer_id}, {"path", relative},
                  {"changed", adopted->second == crdt::AdoptOutcome::Keep ? "false" : "true"}});
    }
  }
  guard->actors.insert_or_assign(relative, std::move(*handle));
  auto clear_job = [root = s.root, space_id = s.space_id, relative] { clear_deletion_record(root, space_id, relative); };
  co_await on_blocking_pool(std::move(clear_job));
  const std::string text =
      paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(m.content.data()), m.content.size()));
  emit_sync_file_updated(s.manager->event_sink, s.space_id, relative, text);
  emit_sync_file_created(s.manager->event_sink, s.space_id, relative, last_path_component(relative));
  if (!same_content) relay_change(s, relative);
}

}  // namespace vorn::sync
