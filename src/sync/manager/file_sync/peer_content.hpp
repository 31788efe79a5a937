#pragma once

// Writing a peer's content to disk without the watcher taking it for a local edit, and the two
// reports every receiver of peer data uses: the "sync-file-error" event and the log line for a
// peer path that the path guard refused.

#include <expected>
#include <string>
#include <string_view>

#include "sync/crdt_actor.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::sync {

using workspace::AntiLoop;
using workspace::PathRefusal;

// Takes an anti-loop credit for the path and writes the text through a temporary sibling
// (nothing when the file already holds it). Written: "sync-file-updated" and the credit stays.
// Unchanged: the credit is withdrawn, no event. Failed: the credit stays only when the failure
// changed whether the file exists (a vanished file is logged as atomic_write_destroyed_target);
// the write error is returned. Over an existing file the fast hash of the bytes on disk is
// recorded in the anti-loop registry.
std::expected<void, std::string> write_peer_content(std::string_view space_id, std::string_view relative_path,
                                                    AntiLoop& anti_loop, const std::string& absolute_path,
                                                    std::string_view text, const EventSink& events);

struct SyncFileError {
  std::string space_id;
  std::string relative_path;
  std::string op;
  std::string error;
};
// "sync-file-error" {space_id, relative_path, op, error}.
void emit_sync_file_error(const EventSink& events, SyncFileError payload);

// ERROR "[SYNC] refused a peer-supplied path", op peer_path_rejected, fields peer, path, reason.
void report_rejected_peer_path(std::string_view peer_id, std::string_view relative_path, PathRefusal refusal);
// The same with a reason of its own.
void report_rejected_peer_path(std::string_view peer_id, std::string_view relative_path, std::string_view why);

}  // namespace vorn::sync
