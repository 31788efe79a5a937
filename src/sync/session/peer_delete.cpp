/*
 * Carries out a deletion announced by a peer, in two blocking jobs that run one after the other
 * under the actor table's lock. The first compares the local copy with the announced hash and
 * moves the file into the trash; a refusal or failure there ends the work before the actor or the
 * manifest is touched. Then the file's actor is dropped, and the second job clears the stored
 * state and records the deletion. The anti-loop credit spans both jobs: it is taken before the
 * move and, after a successful one, given up only once the recording step is done.
 */
#include "sync/session/peer_delete.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "crdt/content_hash.hpp"
#include "crdt/state_file.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/manifest_exchange.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

std::string describe_trash_outcome(const trash::TrashMoveError& outcome) { return outcome.display(); }

std::optional<std::string> manifest_file_id(const fs::path& space_root, const std::string& relative_path) {
  auto loaded = workspace::SpaceManifest::load(space_root);
  if (!loaded || !*loaded) return std::nullopt;
  auto it = (*loaded)->files.find(relative_path);
  if (it == (*loaded)->files.end() || it->second.crdt_id.empty()) return std::nullopt;
  return it->second.crdt_id;
}

void record_deletion(const fs::path& space_root, std::string_view space_id, const std::string& relative_path,
                     std::span<const std::uint8_t> content_hash) {
  auto fail = [&](const std::string& error) {
    log::error(
        "SYNC", "deletion_not_recorded",
        "deleted " + relative_path +
            " but could not record the deletion; a peer that misses the announcement will send this file back: " +
            error,
        {{"path", relative_path}, {"space", space_root.string()}});
  };
  // Read before waiting for the manifest lock, so a long wait does not shift the recorded time of
  // the deletion.
  const std::uint64_t now = runtime::current_clock().unix_secs();
  if (auto ok = paths::ensure_states_dir(space_root); !ok) return fail(ok.error().message);
  // The lock is taken before the load and held past the save; a change made by another holder of
  // the lock between the two would otherwise be overwritten.
  auto lock = workspace::ManifestLock::acquire(space_root);
  if (!lock) return fail(lock.error().message);
  auto manifest = workspace::SpaceManifest::load_or_new(space_root, space_id);
  if (!manifest) return fail(workspace::manifest_read_error(manifest.error()).message);
  // An empty hash means the request named no content, and goes to the manifest as nullopt instead
  // of a zero-length span.
  std::optional<std::span<const std::uint8_t>> hash;
  if (!content_hash.empty()) hash = content_hash;
  manifest->record_deletion(relative_path, hash, now);
  if (auto saved = manifest->save(space_root); !saved) fail(saved.error().message);
}

void remove_chunk_manifest(const fs::path& space_root, std::string_view relative_path) {
  auto path = tier2::chunk_manifest_path(space_root, relative_path);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// Climbs from the file's folder towards the root and stops at the first folder that still has an
// entry. With root /s and the deleted file /s/a/b/n.md it removes /s/a/b, then /s/a if that is now
// empty, and ends on reaching /s. Both sides are canonical paths, so a link in either spelling
// does not hide that the root was reached.
void prune_empty_dirs(const fs::path& space_root, const fs::path& absolute_path) {
  std::error_code ec;
  const fs::path root = fs::canonical(space_root, ec);
  if (ec) return;
  fs::path folder = absolute_path.parent_path();
  if (folder.empty()) return;
  for (;;) {
    fs::path canonical = fs::canonical(folder, ec);
    if (ec || canonical == root) return;
    auto rel = canonical.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return;
    fs::directory_iterator it(canonical, ec);
    if (ec || it != fs::directory_iterator()) return;
    // Removes a directory only while it is empty, so a file that appears after the check above
    // makes the call fail and the climb end.
    if (!fs::remove(canonical, ec) || ec) return;
    log::debug("SYNC", "pruned_empty_dir", "removed a directory left empty by a peer's change",
               {{"path", canonical.string()}});
    folder = canonical.parent_path();
  }
}

namespace {

// Steps 1-4: the check of our copy and the move into the trash, under a credit. Blocking.
struct TrashStep {
  std::optional<PeerDeleteOutcome> done;  // refused or failed: nothing more to do
  // False with `done` unset means the file was already missing, which forget_deleted turns into
  // NothingToDelete.
  bool moved = false;
  std::optional<std::string> file_id;
};

enum class Match { Same, Different, Unknown };

// A file stored by content is not read whole to be checked. While its size and modification
// second are the ones the watcher recorded with its content hash, that hash is the file's (the
// watcher looks at it again only when they change); otherwise it is hashed as it streams by.
// Unknown for a file with no chunk manifest.
Match match_by_content(const PeerDelete& request) {
  auto chunks = tier2::chunk_manifest_path(request.space_root, request.relative_path);
  std::error_code ec;
  if (!chunks || !fs::exists(*chunks, ec)) return Match::Unknown;
  const std::string deleted = util::to_hex(request.deleted_content_hash);
  struct stat st {};
  if (::stat(request.absolute_path.c_str(), &st) != 0) return Match::Unknown;
  if (auto loaded = workspace::SpaceManifest::load(request.space_root); loaded && *loaded) {
    auto it = (*loaded)->files.find(request.relative_path);
    // Times are compared in whole seconds: with a recorded size of 2048 and second 500, a
    // 2048-byte file stamped 500.9 takes the recorded hash, while one stamped 501.0 is hashed
    // below.
    if (it != (*loaded)->files.end() && !it->second.content_hash.empty() &&
        it->second.size == static_cast<std::uint64_t>(st.st_size) &&
        it->second.updated_at == static_cast<std::uint64_t>(st.st_mtim.tv_sec)) {
      return it->second.content_hash == deleted ? Match::Same : Match::Different;
    }
  }
  const int fd = ::open(request.absolute_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Match::Unknown;
  crdt::ContentHasher hasher;
  std::vector<std::uint8_t> piece(1u << 20);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Match::Unknown;
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return util::to_hex(std::span<const std::uint8_t>(hasher.finalize())) == deleted ? Match::Same : Match::Different;
}

void log_stale_delete(const PeerDelete& request) {
  log::warn("SYNC", "stale_delete_refused",
            "refusing a delete: our copy of this file is not the one that was deleted, so applying it would "
            "destroy an edit",
            {{"path", request.relative_path}});
}

// Only a hash in the request leads to a comparison; with an empty one the file goes straight to
// the move. A refusal returns before the credit is taken, so that path has nothing to withdraw.
TrashStep check_and_trash(const PeerDelete& request, AntiLoop& anti_loop) {
  // 1. Our copy must be the one the peer deleted.
  const Match by_content = request.deleted_content_hash.empty() ? Match::Unknown : match_by_content(request);
  if (by_content == Match::Different) {
    log_stale_delete(request);
    return {PeerDeleteOutcome{PeerDeleteOutcome::Kind::Refused, {}, {}, true}, false, std::nullopt};
  }
  if (!request.deleted_content_hash.empty() && by_content == Match::Unknown) {
    auto bytes = platform::read_file(request.absolute_path);
    if (bytes) {
      const auto ours = crdt::compute_content_hash(*bytes);
      // The four-iterator form also compares lengths, so an announced hash of another length
      // counts as a different file.
      if (!std::equal(ours.begin(), ours.end(), request.deleted_content_hash.begin(),
                      request.deleted_content_hash.end())) {
        log_stale_delete(request);
        return {PeerDeleteOutcome{PeerDeleteOutcome::Kind::Refused, {}, std::move(*bytes)}, false, std::nullopt};
      }
    }
  }
  // 2-4. Into the trash, under a credit.
  const std::string& key = request.absolute_path;
  // Taken before the move, since the watcher may see the file vanish as soon as the move happens.
  anti_loop_expect_write(anti_loop, key);
  TrashStep step;
  // Looked up before the deletion is recorded, because forget_deleted needs the id after the
  // manifest has changed.
  step.file_id = manifest_file_id(request.space_root, request.relative_path);
  trash::MoveDetails details;
  if (!request.deleted_content_hash.empty()) details.content_hash = util::to_hex(request.deleted_content_hash);
  details.file_id = step.file_id;
  details.by = request.deleter;
  auto moved = trash::move_to_trash(request.space_root, request.relative_path, trash::TrashCause::PeerDelete, details);
  step.moved = moved.has_value();
  if (!moved) {
    if (moved.error().kind != trash::TrashMoveError::Kind::NotThere) {
      std::string error = moved.error().kind == trash::TrashMoveError::Kind::Io ? moved.error().detail
                                                                                : describe_trash_outcome(moved.error());
      step.done = PeerDeleteOutcome{PeerDeleteOutcome::Kind::Failed, std::move(error), {}};
      return step;
    }
    // The file was not there, so no change of ours will reach the watcher to use up the credit.
    anti_loop_withdraw(anti_loop, key);
  }
  if (step.moved) prune_empty_dirs(request.space_root, request.absolute_path);
  return step;
}

// Steps 7-9 after the actor has gone. Blocking.
PeerDeleteOutcome forget_deleted(const PeerDelete& request, AntiLoop& anti_loop, const TrashStep& step) {
  remove_chunk_manifest(request.space_root, request.relative_path);
  // A leftover chunk manifest is cleared even for a file that was not there, but no deletion is
  // recorded for it.
  if (!step.moved) return PeerDeleteOutcome{PeerDeleteOutcome::Kind::NothingToDelete, {}, {}};
  record_deletion(request.space_root, request.space_id, request.relative_path, request.deleted_content_hash);
  anti_loop_withdraw(anti_loop, request.absolute_path);
  anti_loop.hold(request.absolute_path);  // a pass that began before the manifest changed may still report it
  if (step.file_id && !step.file_id->empty()) {
    // An id that is no plain file name gives no state file to remove.
    auto state_file = crdt::sidecar_path(request.space_root, *step.file_id);
    std::error_code ec;
    if (state_file && *state_file) fs::remove(**state_file, ec);
  }
  return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Deleted, {}, {}};
}

template <typename F, typename R>
asio::awaitable<R> blocking(F job, R fallback) {
  // A join without a result yields `fallback`, so apply_peer_delete reports Failed rather than
  // success.
  auto handle = runtime::spawn_blocking(std::move(job));
  auto result = co_await handle.join();
  if (!result) co_return fallback;
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<PeerDeleteOutcome> apply_peer_delete(PeerDelete request, AntiLoop& anti_loop,
                                                     SharedManagerState& state) {
  // The actor table stays locked from the look at our copy to the deletion's record, so that a
  // local edit, rename or creation of this file lands wholly before or wholly after it.
  auto guard = co_await state.lock();
  const PeerDeleteOutcome not_run{PeerDeleteOutcome::Kind::Failed, "the deletion did not run", {}};
  // The references captured here and in forget_job stay valid because this coroutine's frame holds
  // the request and the step while it waits for each job.
  auto trash_job = [&request, &anti_loop] { return check_and_trash(request, anti_loop); };
  TrashStep trash_not_run{not_run, false, std::nullopt};
  TrashStep step = co_await blocking(std::move(trash_job), std::move(trash_not_run));
  if (step.done) co_return std::move(*step.done);
  // At this point the file is in the trash or was missing already. The actor leaves the table
  // before forget_deleted removes the stored state that belongs to it.
  guard->actors.erase(request.relative_path);
  auto forget_job = [&request, &anti_loop, &step] { return forget_deleted(request, anti_loop, step); };
  PeerDeleteOutcome outcome = co_await blocking(std::move(forget_job), not_run);
  co_return outcome;
}

}  // namespace vorn::sync
