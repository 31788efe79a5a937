// The front-end's own changes announced to the running session: saves, folders, presence, file
// creations, renames, deletions, outside changes and the live CRDT updates of editor tabs.

#include <filesystem>

#include "common.hpp"
#include "paths.hpp"
#include "sync/sync.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "ycrdt/ycrdt.hpp"

namespace vorn::desktop::commands {

namespace fs = std::filesystem;

namespace {

asio::awaitable<CommandResult> sync_notify_local_save(App& app, Args args) {
  std::string relative = args.str(0);
  std::string content = args.str(1);
  std::optional<std::string> trace = args.opt(2);
  auto saving =
      sync::sync_notify_local_save(sync_state(app), std::move(relative), std::move(content), std::move(trace));
  auto saved = co_await std::move(saving);
  co_return from_void(saved);
}

// `absPath` (1) is optional: the front-end sends the relative path alone.
asio::awaitable<CommandResult> sync_notify_folder_created(App& app, Args args) {
  std::string relative = args.str(0);
  std::optional<std::string> trace = args.opt(2);
  auto running = sync::sync_notify_folder_created(sync_state(app), std::move(relative), std::move(trace));
  auto result = co_await std::move(running);
  co_return from_void(result);
}

asio::awaitable<CommandResult> sync_notify_folder_renamed(App& app, Args args) {
  std::string old_path = args.str(0);
  std::string new_path = args.str(1);
  std::optional<std::string> trace = args.opt(2);
  auto running =
      sync::sync_notify_folder_renamed(sync_state(app), std::move(old_path), std::move(new_path), std::move(trace));
  auto result = co_await std::move(running);
  co_return from_void(result);
}

asio::awaitable<CommandResult> sync_notify_awareness(App& app, Args args) {
  auto manager = co_await running_manager(app);
  if (!manager) co_return no_session();
  const auto& update = args.bytes(1);
  if (update.empty()) co_return done();
  // The clients the front-end speaks for are this device's: no peer may end or take them over.
  if (auto entries = sync::decode_awareness_update(update)) manager->awareness_owners->claim_local(*entries);
  sync::broadcast_local_delta(manager->delta_tx, *manager->delta_log, "__awareness__" + args.str(0), update,
                              args.opt(2));
  co_return done();
}

asio::awaitable<CommandResult> sync_notify_created(App& app, Args args) {
  std::string relative = args.str(0);
  std::string absolute = args.str(1);
  std::optional<std::string> trace = args.opt(2);
  auto running = sync::sync_notify_created(sync_state(app), std::move(relative), std::move(absolute), std::move(trace));
  auto result = co_await std::move(running);
  co_return from_void(result);
}

asio::awaitable<CommandResult> sync_notify_renamed(App& app, Args args) {
  std::string old_path = args.str(0);
  std::string new_path = args.str(1);
  std::optional<std::string> trace = args.opt(2);
  auto running = sync::sync_notify_renamed(sync_state(app), std::move(old_path), std::move(new_path), std::move(trace));
  auto result = co_await std::move(running);
  co_return from_void(result);
}

asio::awaitable<CommandResult> sync_notify_deleted(App& app, Args args) {
  std::string relative = args.str(0);
  std::optional<std::string> trace = args.opt(2);
  auto running = sync::sync_notify_deleted(sync_state(app), std::move(relative), args.boolean(1), std::move(trace));
  auto result = co_await std::move(running);
  co_return from_void(result);
}

asio::awaitable<CommandResult> sync_notify_external_change(App& app, Args args) {
  std::string relative = args.str(0);
  std::optional<std::string> trace = args.opt(1);
  auto running = sync::sync_notify_external_change(sync_state(app), std::move(relative), std::move(trace));
  auto result = co_await std::move(running);
  co_return from_void(result);
}

asio::awaitable<CommandResult> sync_notify_crdt_update(App& app, Args args) {
  auto manager = co_await running_manager(app);
  if (!manager) co_return no_session();
  std::string relative = args.str(0);
  const auto& update = args.bytes(1);
  const std::optional<std::string>& trace = args.opt(2);
  log::debug("SYNC", "local_crdt_update",
             "on_local_crdt_update: path=" + relative + ", update size=" + std::to_string(update.size()));
  if (update.empty()) co_return done();
  std::optional<sync::CrdtActorSender> actor;
  {
    // A tab still names the file as it was before a peer's rename reached it: its edit goes to the
    // file under its new name, as a peer's edit does.
    auto table = co_await manager->crdt_actors->lock();
    if (auto found = sync::find_moved_actor(*table, relative)) {
      if (found->first != relative) {
        log::info("SYNC", "local_edit_followed_move", "the tab edited a file renamed a moment ago; applying it there",
                  {{"tab_path", relative}, {"our_path", found->first}});
        relative = found->first;
      }
      actor = std::move(found->second);
    }
  }
  if (!actor) co_return std::unexpected("No CRDT actor for file: " + relative);
  // The actor writes a changed text over the file itself, under the name it has then: a peer's
  // rename that moved it meanwhile has drained its queue first, so nothing is written under a
  // name the file just lost. The credit covers that write.
  const std::string absolute = paths::lossy_utf8((fs::path(manager->space_path) / relative).string());
  const sync::PeerWriteCredit credit = sync::begin_peer_write(*manager->anti_loop, absolute);
  auto applying = sync::apply_crdt_update(*actor, update, false, trace);
  auto applied = co_await std::move(applying);
  if (!applied) {
    workspace::anti_loop_withdraw(*manager->anti_loop, absolute);
    log::error("SYNC-CRITICAL", "local_crdt_apply_failed",
               "the front-end's update for " + relative + " was not absorbed: " + applied.error(),
               {{"path", relative}});
    co_return std::unexpected("CRDT apply failed: " + applied.error());
  }
  log::info("SYNC", "local_crdt_absorbed", "the front-end's edit was absorbed by the file's actor",
            {{"path", relative}});
  std::expected<void, std::string> written;
  if (applied->changed && applied->file_write) {
    written = sync::finish_peer_write(credit, manager->space_id, relative, *manager->anti_loop, absolute, applied->text,
                                      *applied->file_write, manager->event_sink);
  } else {
    workspace::anti_loop_withdraw(*manager->anti_loop, absolute);
    // An actor that knows no file of its own leaves the write to us.
    if (applied->changed)
      written = sync::write_peer_content(manager->space_id, relative, *manager->anti_loop, absolute, applied->text,
                                         manager->event_sink);
  }
  if (!written) {
    log::warn("SYNC", "local_crdt_write_failed",
              "Failed to write synced file after local CRDT update: " + written.error(), {{"path", relative}});
  }
  sync::Bytes to_send = update;
  if (!applied->follow_up.empty()) {
    sync::emit_sync_crdt_update(manager->event_sink,
                                sync::SyncCrdtUpdate{manager->space_id, relative, applied->follow_up, std::nullopt});
    auto merged = ycrdt::merge_updates({update, applied->follow_up});
    if (merged) {
      to_send = std::move(merged.value());
    } else {
      log::warn("SYNC", "board_notes_not_merged", "a tab's update and its notes went separately: " + merged.error(),
                {{"path", relative}});
      sync::broadcast_local_delta(manager->delta_tx, *manager->delta_log, relative, applied->follow_up, trace);
    }
  }
  sync::broadcast_local_delta(manager->delta_tx, *manager->delta_log, relative, std::move(to_send), trace);
  // Counted under the peer tables, which are released before the wait for room in the queue.
  co_await sync::relay::enqueue_for_relay(manager, relative, *actor);
  co_return done();
}

}  // namespace

void register_notify_bodies() {
  register_body("sync_notify_local_save", AsyncBody(sync_notify_local_save));
  register_body("sync_notify_folder_created", AsyncBody(sync_notify_folder_created));
  register_body("sync_notify_folder_renamed", AsyncBody(sync_notify_folder_renamed));
  register_body("sync_notify_awareness", AsyncBody(sync_notify_awareness));
  register_body("sync_notify_created", AsyncBody(sync_notify_created));
  register_body("sync_notify_renamed", AsyncBody(sync_notify_renamed));
  register_body("sync_notify_deleted", AsyncBody(sync_notify_deleted));
  register_body("sync_notify_external_change", AsyncBody(sync_notify_external_change));
  register_body("sync_notify_crdt_update", AsyncBody(sync_notify_crdt_update));
}

}  // namespace vorn::desktop::commands
