/*
 * Turns each change the front-end reports into one local-change operation on the running session.
 * Every command takes the same path: it gets the manager out of the state, fails if there is none,
 * builds a SyncContext from it and awaits one operation, whose result becomes its own. Creations
 * and external changes first ask whether the file is stored by content and, if so, go to
 * broadcast_local_opaque; deletions branch on the folder flag. No state is kept here between
 * calls.
 */
#include "sync/service/local_commands.hpp"

#include <filesystem>

#include "crdt/bridge.hpp"
#include "sync/service/local_opaque_out.hpp"
#include "sync/service/local_tree_changes.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/local_outgoing.hpp"
#include "sync/session/stream_receive.hpp"
#include "sync/wire/protocol_core.hpp"
#include "util/log.hpp"

namespace vorn::sync {

namespace {

CommandResult no_session() { return std::unexpected(std::string(kNoActiveSyncSession)); }

}  // namespace

asio::awaitable<CommandResult> sync_notify_created(SyncState state, std::string relative_path, std::string abs_path,
                                                   TraceId trace_id) {
  auto manager = co_await current_manager(state);
  if (!manager) co_return no_session();
  SyncContext ctx = make_sync_context(*manager);
  // The check takes its own copy of the path and looks at the file on the blocking pool, so
  // abs_path is still whole and can be moved into whichever call follows.
  const bool opaque = co_await takes_opaque_road_async(abs_path);
  if (opaque) {
    // The final `true` marks the file as new, which makes "sync-file-created" follow the
    // announcement. If the chunk list equals the recorded one, the operation returns before both.
    auto stored = co_await broadcast_local_opaque(std::move(trace_id), std::move(ctx), std::move(relative_path),
                                                  std::move(abs_path), true);
    co_return stored;
  }
  auto result = co_await broadcast_local_create(std::move(trace_id), std::move(ctx), std::move(relative_path),
                                                std::move(abs_path));
  co_return result;
}

asio::awaitable<CommandResult> sync_notify_renamed(SyncState state, std::string old_relative_path,
                                                   std::string new_relative_path, TraceId trace_id) {
  auto manager = co_await current_manager(state);
  if (!manager) co_return no_session();
  SyncContext ctx = make_sync_context(*manager);
  // Handles one file; a folder goes through sync_notify_folder_renamed, whose operation also
  // carries along the files under it.
  auto result = co_await broadcast_local_rename(std::move(trace_id), std::move(ctx), std::move(old_relative_path),
                                                std::move(new_relative_path));
  co_return result;
}

asio::awaitable<CommandResult> sync_notify_deleted(SyncState state, std::string relative_path, bool is_folder,
                                                   TraceId trace_id) {
  auto manager = co_await current_manager(state);
  if (!manager) co_return no_session();
  SyncContext ctx = make_sync_context(*manager);
  // The kind comes from the caller and is not looked up on disk, so the flag must be right: it
  // alone decides whether the files under the path are handled too.
  if (is_folder) {
    auto folder = co_await broadcast_local_folder_delete(std::move(trace_id), std::move(ctx), std::move(relative_path));
    co_return folder;
  }
  auto result = co_await broadcast_local_delete(std::move(trace_id), std::move(ctx), std::move(relative_path));
  co_return result;
}

asio::awaitable<CommandResult> sync_notify_folder_created(SyncState state, std::string relative_path,
                                                          TraceId trace_id) {
  auto manager = co_await current_manager(state);
  if (!manager) co_return no_session();
  SyncContext ctx = make_sync_context(*manager);
  // The path is passed on as given. The operation trims and checks it, and a refusal comes back as
  // this command's error.
  auto result = co_await broadcast_local_folder_create(std::move(trace_id), std::move(ctx), std::move(relative_path));
  co_return result;
}

asio::awaitable<CommandResult> sync_notify_folder_renamed(SyncState state, std::string old_relative_path,
                                                          std::string new_relative_path, TraceId trace_id) {
  auto manager = co_await current_manager(state);
  if (!manager) co_return no_session();
  SyncContext ctx = make_sync_context(*manager);
  auto result = co_await broadcast_local_folder_rename(std::move(trace_id), std::move(ctx),
                                                       std::move(old_relative_path), std::move(new_relative_path));
  co_return result;
}

asio::awaitable<CommandResult> sync_notify_external_change(SyncState state, std::string relative_path,
                                                           TraceId trace_id) {
  auto manager = co_await current_manager(state);
  if (!manager) co_return no_session();
  // Only the relative path is given here, so the full one is built from the space: "/s" and
  // "n/a.md" make "/s/n/a.md".
  const std::string absolute_path = (std::filesystem::path(manager->space_path) / relative_path).string();
  const bool opaque = co_await takes_opaque_road_async(absolute_path);
  if (opaque) {
    SyncContext ctx = make_sync_context(*manager);
    // `false` because the file is not new: its changed chunks are announced without
    // "sync-file-created".
    auto stored = co_await broadcast_local_opaque(std::move(trace_id), std::move(ctx), std::move(relative_path),
                                                  absolute_path, false);
    co_return stored;
  }
  // Documents hold LF text everywhere: a CRLF file is taken in as LF, and its line ends are
  // restored when a peer writes it back.
  auto text = crdt::read_text_lf(std::filesystem::path(manager->space_path) / relative_path);
  // The text serves only as a test and is not handed on; propagate_disk_change gets just the path.
  // A file that cannot be read therefore ends the command before anything is propagated.
  if (!text) co_return std::unexpected("Failed to read file: " + text.error().message);
  SyncContext ctx = make_sync_context(*manager);
  auto result = co_await propagate_disk_change(std::move(ctx), std::move(relative_path), std::move(trace_id), true);
  co_return result;
}

asio::awaitable<CommandResult> sync_notify_local_save(SyncState state, std::string relative_path, std::string content,
                                                      TraceId trace_id) {
  auto manager = co_await current_manager(state);
  if (!manager) co_return no_session();
  SyncContext ctx = make_sync_context(*manager);
  // The saved text goes in as the caller gave it: unlike sync_notify_external_change, this command
  // neither reads the file nor asks about the opaque road.
  auto result = co_await propagate_local_change(std::move(ctx), std::move(relative_path), std::move(content),
                                                std::move(trace_id), false);
  co_return result;
}

}  // namespace vorn::sync
