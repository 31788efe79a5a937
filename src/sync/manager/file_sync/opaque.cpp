/*
 * Puts a file that a peer described as an ordered list of chunk hashes into the space without
 * overwriting a local edit. Landing compares that list with the copy on disk and with the chunk
 * manifest last recorded for the path, and goes on only when those two agree or no file is there.
 * The chunks are then joined in a temporary sibling, the target is looked at once more, and a
 * replace under an anti-loop credit puts the file in place. Lineage links and the new manifest are
 * written last, and the next landing of the path decides by them.
 */
#include "sync/manager/file_sync/opaque.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "paths.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "sync/manager/file_sync/handshake.hpp"
#include "sync/manager/file_sync/peer_content.hpp"
#include "sync/manager/local_changes.hpp"
#include "trash.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

std::string_view outcome_name(LandingOutcome outcome) {
  switch (outcome) {
    case LandingOutcome::Created: return "Created";
    case LandingOutcome::Replaced: return "Replaced";
    case LandingOutcome::AlreadyHere: return "AlreadyHere";
    case LandingOutcome::KeptOurs: return "KeptOurs";
    case LandingOutcome::Failed: return "Failed";
  }
  return "Failed";
}

// Follows links, and gives nullopt for every stat failure, not only for a missing file. The time
// is whole seconds scaled to nanoseconds plus the rest, so 2 s and 5 ns become 2'000'000'005.
std::optional<FileSnapshot> file_snapshot(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileSnapshot{static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void report_landing_failed(const LandingContext& ctx, std::string_view message) {
  log::error("Tier 2", "tier2_landing_failed", "a peer's file could not be put in place: " + std::string(message),
             {{"path", ctx.relative_path}});
  emit_sync_file_error(ctx.events, SyncFileError{ctx.space_id, ctx.relative_path, "write", std::string(message)});
}

void report_kept_ours(const LandingContext& ctx, std::string_view reason) {
  log::warn("Tier 2", "tier2_kept_ours", std::string(reason), {{"path", ctx.relative_path}});
  emit_sync_file_error(ctx.events, SyncFileError{ctx.space_id, ctx.relative_path, "write", std::string(reason)});
}

// A failure is only logged, because the file is already in place and the landing still counts as
// done.
void record_landed_manifest(const LandingContext& ctx) {
  auto written = tier2::write_chunk_manifest(ctx.space_root, ctx.relative_path, ctx.manifest);
  if (!written) {
    log::warn("Tier 2", "tier2_manifest_not_stored",
              ctx.relative_path +
                  " is here, but which version it is could not be recorded, so its next update will be kept back as "
                  "a conflict: " +
                  written.error().message,
              {{"path", ctx.relative_path}});
  }
}

namespace {

// The name is the hash of all chunk hashes in order, so the same chunks in another order are
// another version. Its 64 hex digits are what is_older_version expects to read back.
fs::path lineage_file(const fs::path& space_root, std::span<const tier2::ChunkHash> version) {
  const auto digest = util::blake3(
      util::ByteView(reinterpret_cast<const std::uint8_t*>(version.data()), version.size() * sizeof(tier2::ChunkHash)));
  return paths::states_dir(space_root) / "lineage" / util::to_hex(std::span<const std::uint8_t>(digest));
}

}  // namespace

// Each version has one file holding the name of the version before it, so a second call for the
// same newer list overwrites the earlier link.
void record_lineage(const fs::path& space_root, std::span<const tier2::ChunkHash> newer,
                    std::span<const tier2::ChunkHash> older) {
  if (newer.empty() || older.empty()) return;
  // A version linked to itself would send the walk in is_older_version round in a circle.
  if (std::equal(newer.begin(), newer.end(), older.begin(), older.end())) return;
  const fs::path file = lineage_file(space_root, newer);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const auto parent = lineage_file(space_root, older).filename().string();
  if (auto written = platform::atomic_write(file, parent); !written) {
    log::debug("Tier 2", "lineage_not_recorded", "could not note which version came before: " + written.error());
  }
}

// Follows the links back from version. With A replaced by B and B by C, asking whether A is older
// than C reads C's file, finds B, reads B's file, finds A and answers true. The starting version
// itself is not compared.
bool is_older_version(const fs::path& space_root, std::span<const tier2::ChunkHash> version,
                      std::span<const tier2::ChunkHash> candidate) {
  const std::string wanted = lineage_file(space_root, candidate).filename().string();
  fs::path at = lineage_file(space_root, version);
  // The bound ends the walk when links form a loop, as when a file returns to earlier content. An
  // ancestor 64 links back is still found, one 65 back is not.
  for (int step = 0; step < 64; ++step) {
    auto parent = platform::read_file(at);
    // No file means the chain ends here; content of another length is not a version name and must
    // not become part of a path.
    if (!parent || parent->size() != 64) return false;
    if (*parent == wanted) return true;
    at = at.parent_path() / *parent;
  }
  return false;
}

namespace {

// The outer error says that the job did not finish; a job that returns an expected of its own
// keeps its error inside, so callers test both layers. Jobs that capture by reference need the
// caller to await them before it returns.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking(F job) {
  auto handle = runtime::spawn_blocking(std::move(job));
  auto r = co_await handle.join();
  if (!r) co_return std::unexpected(r.error().message);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_return std::expected<void, std::string>{};
  } else {
    co_return std::move(*r);
  }
}

// The record (and, after a replace, the deletion record) are files under the manifest lock.
asio::awaitable<void> write_records(const LandingContext& ctx, bool clear_deletion) {
  auto job = [&ctx, clear_deletion] {
    record_landed_manifest(ctx);
    if (clear_deletion) clear_deletion_record(ctx.space_root, ctx.space_id, ctx.relative_path);
  };
  (void)co_await blocking(std::move(job));
}

// Steps 5 to 9: the folder, the temporary sibling, every chunk read, checked and written, then
// the flush. The temporary file is gone again after any failure once it was made.
std::expected<fs::path, std::string> assemble(const LandingContext& ctx, const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("could not create its folder: " + ec.message());
  }
  // The sizes first: a list that names one chunk many times can add up to more than the bound.
  std::uint64_t total = 0;
  for (const auto& hash : ctx.manifest) {
    auto size = ctx.store.stat(tier2::chunk_key(hash));
    // Each mention of a chunk counts: with a bound of 10 and one chunk of 4 bytes named three
    // times, the total reaches 12 and the list is refused before a temporary file exists.
    if (!size) continue;  // reported as missing below
    total += *size;
    if (total > ctx.max_file_bytes) {
      return std::unexpected("its pieces add up to more than " + std::to_string(ctx.max_file_bytes) +
                             " bytes, the largest file a peer's chunk list may describe");
    }
  }
  auto temp = platform::temp_sibling_path(target);
  if (!temp) return std::unexpected(temp.error());
  int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The message is taken by value, so the text for errno is made before close and remove can
  // change errno.
  auto fail = [&](std::string message) -> std::expected<fs::path, std::string> {
    ::close(fd);
    std::error_code ignored;
    fs::remove(*temp, ignored);
    return std::unexpected(std::move(message));
  };
  const std::size_t n = ctx.manifest.size();
  // An empty list skips the loop and gives an empty file.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& hash = ctx.manifest[i];
    auto value = ctx.store.read(tier2::chunk_key(hash));
    const std::string piece = "piece " + std::to_string(i + 1) + " of " + std::to_string(n);
    if (!value) return fail(piece + " is not here (" + value.error().message + ")");
    // Hashing the very bytes about to be written keeps a damaged store entry out of the space.
    if (util::blake3(*value) != hash) return fail(piece + " is damaged");
    std::size_t at = 0;
    // One write may take only part of the piece: if 6 of 10 bytes go out, the next turn writes the
    // last 4. An interrupted call is repeated from the same place.
    while (at < value->size()) {
      ssize_t w = ::write(fd, value->data() + at, value->size() - at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      at += static_cast<std::size_t>(w);
    }
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(std::strerror(errno));
  if (::close(fd) != 0) {
    fd = -1;
    std::error_code ignored;
    fs::remove(*temp, ignored);
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return *temp;
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

asio::awaitable<LandingOutcome> land_pulled_file(const LandingContext& ctx) {
  // 1. The target, beneath the space also when links are followed.
  auto resolved = workspace::resolve_in_space(ctx.space_root, ctx.relative_path);
  if (!resolved) {
    report_landing_failed(ctx, "the peer sent a path that leaves the space: " +
                                   std::string(workspace::reason(resolved.error())));
    co_return LandingOutcome::Failed;
  }
  const fs::path target = *resolved;
  if (!stays_beneath(ctx.space_root, target)) {
    report_landing_failed(ctx,
                          "the peer sent a path that leaves the space: " + std::string(trash::kOutsideThroughLink));
    co_return LandingOutcome::Failed;
  }
  // 2, 3.
  auto record = tier2::read_chunk_manifest(ctx.space_root, ctx.relative_path);
  // Taken before the hashing, so an edit made while our copy is read or the pieces are joined
  // shows up in the second look before the replace.
  const auto before = file_snapshot(target);
  // 4.
  if (before) {
    auto job = [target] { return tier2::hash_file_chunks(target); };
    auto ours = co_await blocking(std::move(job));
    if (!ours || !*ours) {
      report_landing_failed(ctx, "could not read this device's copy to compare it: " +
                                     (ours ? ours->error().message : ours.error()));
      co_return LandingOutcome::Failed;
    }
    const tier2::HashList& local = **ours;
    if (local == ctx.manifest) {
      // The record is written even though the file stays as it is: were it missing or out of date,
      // the next update from a peer would be kept back. The deletion record is left alone.
      co_await write_records(ctx, false);
      co_return LandingOutcome::AlreadyHere;
    }
    // A version this device replaced already: the peer was away and announces what it still
    // holds. Ours is newer and goes to it; nothing to report.
    auto older_job = [&ctx, local] { return is_older_version(ctx.space_root, local, ctx.manifest); };
    auto looked = co_await blocking(std::move(older_job));
    // A look-up that could not run counts as "not older", and the record checks below decide.
    if (looked && *looked) {
      log::info("Tier 2", "tier2_older_version",
                ctx.relative_path + ": the peer announced a version this device has replaced since; ours is kept",
                {{"path", ctx.relative_path}});
      co_return LandingOutcome::KeptOurs;
    }
    // Without a record there is no telling whether our copy was edited here, so it is not
    // replaced.
    if (!record) {
      report_kept_ours(ctx, kNoRecord);
      co_return LandingOutcome::KeptOurs;
    }
    // With [a, b] recorded and [a, c] on disk, the file changed here since the last landing, and
    // replacing it would lose that edit. Only an untouched copy passes.
    if (*record != local) {
      report_kept_ours(ctx, kChangedSinceRecord);
      co_return LandingOutcome::KeptOurs;
    }
  }
  // 5-9.
  auto job = [&ctx, target] { return assemble(ctx, target); };
  auto assembled = co_await blocking(std::move(job));
  if (!assembled || !*assembled) {
    report_landing_failed(ctx, assembled ? assembled->error() : assembled.error());
    co_return LandingOutcome::Failed;
  }
  const fs::path temp = **assembled;
  // Runs between the assembly and the last look, so a change it makes to the target is caught
  // there.
  if (ctx.after_assembly) ctx.after_assembly();
  // 10.
  if (file_snapshot(target) != before) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    report_kept_ours(ctx, kChangedWhileArriving);
    co_return LandingOutcome::KeptOurs;
  }
  // 11, 12.
  const std::string target_text = target.string();
  // The credit has to be there before the replace, since the watcher may notice the change at
  // once.
  workspace::anti_loop_expect_write(*ctx.anti_loop, target_text);
  auto replace = [temp, target] { return platform::replace_with_retry(temp, target); };
  auto replaced = co_await blocking(std::move(replace));
  std::optional<std::string> failure;
  if (!replaced) failure = "the write was abandoned: " + replaced.error();
  else if (!*replaced) failure = replaced->error();
  // 13.
  if (failure) {
    // If the failed replace made the target vanish or appear, the watcher will still report that,
    // so the credit stays to absorb it. With existence unchanged, a leftover credit could hide a
    // later local edit.
    if (present(target) == before.has_value()) workspace::anti_loop_withdraw(*ctx.anti_loop, target_text);
    std::error_code ignored;
    fs::remove(temp, ignored);
    report_landing_failed(ctx, *failure);
    co_return LandingOutcome::Failed;
  }
  // 14.
  if (record) {
    auto note = [&ctx, older = *record] { record_lineage(ctx.space_root, ctx.manifest, older); };
    (void)co_await blocking(std::move(note));
  }
  // The path holds a file again, so its deletion record must go.
  co_await write_records(ctx, true);
  if (before) co_return LandingOutcome::Replaced;
  // "docs/a.bin" gives "a.bin", and a path without a slash is its own name. An empty last part
  // falls back to the whole path.
  const auto slash = ctx.relative_path.find_last_of('/');
  const std::string filename = slash == std::string::npos ? ctx.relative_path : ctx.relative_path.substr(slash + 1);
  emit_sync_file_created(ctx.events, ctx.space_id, ctx.relative_path, filename.empty() ? ctx.relative_path : filename);
  co_return LandingOutcome::Created;
}

}  // namespace vorn::sync
