#pragma once

// Writing a peer's content to disk without the watcher taking it for a local edit, and the two
// reports every receiver of peer data uses: the "sync-file-error" event and the log line for a
// peer path that the path guard refused.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "sync/session/crdt_actor.hpp"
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

// `write_peer_content` in two halves, for a write that someone else (the file's actor) makes in
// between: the credit is taken before it, and the outcome settles the credit, the recorded fast
// hash and the event as `write_peer_content` does. A Superseded outcome (an edit landed and the
// file was left to it) withdraws the credit and reports nothing.
struct PeerWriteCredit {
  bool existed = false;  // the file was there before the write
};
PeerWriteCredit begin_peer_write(AntiLoop& anti_loop, const std::string& absolute_path);
std::expected<void, std::string> finish_peer_write(const PeerWriteCredit& credit, std::string_view space_id,
                                                   std::string_view relative_path, AntiLoop& anti_loop,
                                                   const std::string& absolute_path, std::string_view text,
                                                   const std::expected<crdt::WriteOutcome, std::string>& written,
                                                   const EventSink& events);

// After a file's actor took a peer's history and wrote the text itself: the write is settled as
// `write_peer_content` would settle a write of that text, without writing again. The file holding
// the text: its fast hash is recorded (no event, no credit). The file missing: the text is written
// as `write_peer_content` writes it. The file holding another text: an edit made here after the
// actor's write, which is left as it is (the watcher sends it); never written over.
std::expected<void, std::string> settle_peer_write(std::string_view space_id, std::string_view relative_path,
                                                   AntiLoop& anti_loop, const std::string& absolute_path,
                                                   std::string_view text, const EventSink& events);

// Makes `folder` and its missing parents for a peer's change, each under an anti-loop credit held
// over the watcher's next pass: a pass between two of them finds a parent that is still empty,
// and that is no folder made here. A failure is returned and surfaces in the write that follows.
std::error_code make_folders_credited(AntiLoop& anti_loop, const std::filesystem::path& folder);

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
