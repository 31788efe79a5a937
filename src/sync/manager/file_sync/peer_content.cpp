/*
 * Writes text from a peer to disk under an anti-loop credit and settles that credit by what the
 * write did to the file. The credit is taken first, then kept, or withdrawn when nothing changed
 * on disk. The reporting helpers turn failures and refused paths into events and log lines.
 */
#include "sync/manager/file_sync/peer_content.hpp"

#include <filesystem>
#include <system_error>

#include "crdt/bridge.hpp"
#include "paths.hpp"
#include "sync/manager/local_changes.hpp"
#include "util/log.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {
// Does not follow links, so a dangling link counts as existing; a path whose status cannot be read
// counts as absent.
bool metadata_readable(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}
}  // namespace

std::expected<void, std::string> write_peer_content(std::string_view space_id, std::string_view relative_path,
                                                    AntiLoop& anti_loop, const std::string& absolute_path,
                                                    std::string_view text, const EventSink& events) {
  const bool existed = metadata_readable(absolute_path);
  anti_loop_expect_write(anti_loop, absolute_path);
  auto written = crdt::write_document_text(absolute_path, text);
  if (!written) {
    const bool exists = metadata_readable(absolute_path);
    // A file that was there and is now gone, or the reverse, will reach the watcher as a change,
    // and the kept credit absorbs it.
    if (exists != existed) {
      if (existed && !exists) {
        log::error("SYNC", "atomic_write_destroyed_target",
                   "a failed write left the file missing; keeping the anti-loop credit so the deletion is not "
                   "propagated to peers: " +
                       written.error(),
                   {{"path", absolute_path}});
      }
    } else {
      anti_loop_withdraw(anti_loop, absolute_path);
    }
    return std::unexpected(written.error());
  }
  // Comes before the test for Unchanged, so the hash is recorded even when the file already held
  // the text.
  if (existed) anti_loop.record_written_hash(absolute_path, written->fast_hash);
  if (written->kind == crdt::WriteOutcome::Kind::Unchanged) {
    // Without a write no watcher event would use up the credit, and it could swallow the next real
    // edit.
    anti_loop_withdraw(anti_loop, absolute_path);
    return {};
  }
  emit_sync_file_updated(events, space_id, relative_path, text);
  return {};
}

// One field that is not valid UTF-8 drops the whole event, and without a sink nothing happens.
void emit_sync_file_error(const EventSink& events, SyncFileError payload) {
  if (!events) return;
  for (const std::string* s : {&payload.space_id, &payload.relative_path, &payload.op, &payload.error})
    if (!paths::is_valid_utf8(*s)) return;  // cannot become JSON: dropped
  util::Json j = util::Json::object();
  j["space_id"] = std::move(payload.space_id);
  j["relative_path"] = std::move(payload.relative_path);
  j["op"] = std::move(payload.op);
  j["error"] = std::move(payload.error);
  events("sync-file-error", j);
}

void report_rejected_peer_path(std::string_view peer_id, std::string_view relative_path, PathRefusal refusal) {
  report_rejected_peer_path(peer_id, relative_path, reason(refusal));
}

void report_rejected_peer_path(std::string_view peer_id, std::string_view relative_path, std::string_view why) {
  log::error(
      "SYNC", "peer_path_rejected", "refused a peer-supplied path",
      {{"peer", std::string(peer_id)}, {"path", paths::lossy_utf8(relative_path)}, {"reason", std::string(why)}});
}

}  // namespace vorn::sync
