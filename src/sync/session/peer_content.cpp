/*
 * Puts text received from a peer on disk without the write being mistaken for a local edit and
 * sent back out. A write runs in three steps: begin_peer_write places an anti-loop credit, the
 * document is written, and finish_peer_write keeps or withdraws the credit by the outcome;
 * write_peer_content chains them. settle_peer_write looks at the file again afterwards and writes
 * only if it cannot be read. The remaining functions create folders under the same credits and
 * report errors and refused paths.
 */
#include "sync/session/peer_content.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "crdt/bridge.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "sync/session/local_changes.hpp"
#include "util/log.hpp"
#include "workspace/hasher.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {
// The link itself is examined, not its target, so a dangling symlink counts as present. Any error
// counts as absent.
bool metadata_readable(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}
}  // namespace

// Must run before the write: it notes whether the file existed, which cannot be learned
// afterwards, and places the credit before the change can be noticed.
PeerWriteCredit begin_peer_write(AntiLoop& anti_loop, const std::string& absolute_path) {
  PeerWriteCredit credit{metadata_readable(absolute_path)};
  anti_loop_expect_write(anti_loop, absolute_path);
  return credit;
}

// Needs the credit from begin_peer_write for the same path. A credit left behind with no change to
// use it up could hide a later real edit, so outcomes that changed nothing withdraw it.
std::expected<void, std::string> finish_peer_write(const PeerWriteCredit& credit, std::string_view space_id,
                                                   std::string_view relative_path, AntiLoop& anti_loop,
                                                   const std::string& absolute_path, std::string_view text,
                                                   const std::expected<crdt::WriteOutcome, std::string>& written,
                                                   const EventSink& events) {
  if (!written) {
    const bool exists = metadata_readable(absolute_path);
    // A failed write that left the file's presence as it was gives the credit back. If the file
    // vanished or appeared, a change did happen and the credit stays to cover it.
    if (exists != credit.existed) {
      if (credit.existed && !exists) {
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
  // Counts as success, but no hash is recorded and no update is announced.
  if (written->kind == crdt::WriteOutcome::Kind::Superseded) {
    anti_loop_withdraw(anti_loop, absolute_path);
    return {};
  }
  // Done before the unchanged case returns, so a file that already had this content gets its hash
  // recorded as well.
  if (credit.existed) anti_loop.record_written_hash(absolute_path, written->fast_hash);
  if (written->kind == crdt::WriteOutcome::Kind::Unchanged) {
    anti_loop_withdraw(anti_loop, absolute_path);
    return {};
  }
  // Reached only when the content really changed; the credit stays in place for that change.
  emit_sync_file_updated(events, space_id, relative_path, text);
  return {};
}

std::expected<void, std::string> write_peer_content(std::string_view space_id, std::string_view relative_path,
                                                    AntiLoop& anti_loop, const std::string& absolute_path,
                                                    std::string_view text, const EventSink& events) {
  const PeerWriteCredit credit = begin_peer_write(anti_loop, absolute_path);
  auto written = crdt::write_document_text(absolute_path, text);
  return finish_peer_write(credit, space_id, relative_path, anti_loop, absolute_path, text, written, events);
}

// Never overwrites a file it can read: either the file matches the peer's text and its hash is
// noted, or it is left as it is.
std::expected<void, std::string> settle_peer_write(std::string_view space_id, std::string_view relative_path,
                                                   AntiLoop& anti_loop, const std::string& absolute_path,
                                                   std::string_view text, const EventSink& events) {
  auto bytes = platform::read_file(absolute_path);
  if (!bytes) return write_peer_content(space_id, relative_path, anti_loop, absolute_path, text, events);
  // The comparison ignores line-ending style: "a\r\nb" on disk equals an incoming "a\nb".
  const std::string lf = bytes->find('\r') == std::string::npos ? *bytes : crdt::crlf_to_lf(*bytes);
  if (lf == text) {
    // Hashes the bytes as they lie on disk, not the converted text, with the full size and at most
    // the first kFastHashPrefix bytes.
    anti_loop.record_written_hash(
        absolute_path,
        workspace::fast_hash(bytes->size(), std::string_view(*bytes).substr(0, workspace::kFastHashPrefix)));
    return {};
  }
  log::info("SYNC", "peer_write_left_to_local_edit",
            "the file was edited here after the peer's change was written; the edit is kept and goes out",
            {{"path", std::string(relative_path)}});
  return {};
}

// Walks up from the folder to the nearest existing directory and credits each missing level before
// creating any. With only /s present, /s/a/b credits /s/a/b and then /s/a. The returned code is
// that of create_directories, which overwrites whatever the probes left in it.
std::error_code make_folders_credited(AntiLoop& anti_loop, const fs::path& folder) {
  std::vector<std::string> made;
  std::error_code ec;
  for (fs::path at = folder; at.has_relative_path() && !fs::is_directory(at, ec); at = at.parent_path())
    made.push_back(at.string());
  for (const auto& key : made) anti_loop_expect_write(anti_loop, key);
  fs::create_directories(folder, ec);
  for (const auto& key : made) anti_loop.hold(key, 1);
  return ec;
}

void emit_sync_file_error(const EventSink& events, SyncFileError payload) {
  // An empty sink would throw when called.
  if (!events) return;
  // One invalid string drops the whole event, not just that field.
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
  // The refused path may itself be invalid UTF-8, so it is converted lossily and still gets
  // logged.
  log::error(
      "SYNC", "peer_path_rejected", "refused a peer-supplied path",
      {{"peer", std::string(peer_id)}, {"path", paths::lossy_utf8(relative_path)}, {"reason", std::string(why)}});
}

}  // namespace vorn::sync
