#include "sync/session/opaque.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "crdt/adopt.hpp"
#include "crdt/conflict.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "sync/session/handshake.hpp"
#include "sync/session/local_changes.hpp"
#include "sync/session/peer_content.hpp"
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

tier2::ChunkHash version_id(std::span<const tier2::ChunkHash> chunks) {
  return util::blake3(
      util::ByteView(reinterpret_cast<const std::uint8_t*>(chunks.data()), chunks.size() * sizeof(tier2::ChunkHash)));
}

namespace {

fs::path lineage_file(const fs::path& space_root, std::span<const tier2::ChunkHash> version) {
  const auto digest = version_id(version);
  return paths::states_dir(space_root) / "lineage" / util::to_hex(std::span<const std::uint8_t>(digest));
}

}  // namespace

void record_lineage(const fs::path& space_root, std::span<const tier2::ChunkHash> newer,
                    std::span<const tier2::ChunkHash> older) {
  if (newer.empty() || older.empty()) return;
  if (std::equal(newer.begin(), newer.end(), older.begin(), older.end())) return;
  const fs::path file = lineage_file(space_root, newer);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const auto parent = lineage_file(space_root, older).filename().string();
  if (auto written = platform::atomic_write(file, parent); !written) {
    log::debug("Tier 2", "lineage_not_recorded", "could not note which version came before: " + written.error());
  }
}

bool is_older_version(const fs::path& space_root, std::span<const tier2::ChunkHash> version,
                      std::span<const tier2::ChunkHash> candidate) {
  const std::string wanted = lineage_file(space_root, candidate).filename().string();
  fs::path at = lineage_file(space_root, version);
  for (int step = 0; step < 64; ++step) {
    auto parent = platform::read_file(at);
    if (!parent || parent->size() != 64) return false;
    if (*parent == wanted) return true;
    at = at.parent_path() / *parent;
  }
  return false;
}

std::vector<tier2::ChunkHash> recorded_lineage(const fs::path& space_root, std::span<const tier2::ChunkHash> chunks) {
  std::vector<tier2::ChunkHash> out;
  fs::path at = lineage_file(space_root, chunks);
  while (out.size() < SyncMessage::kMaxOpaqueLineage) {
    auto parent = platform::read_file(at);
    if (!parent || parent->size() != 64) break;
    auto bytes = util::from_hex(*parent);
    if (!bytes || bytes->size() != 32) break;
    tier2::ChunkHash id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    // A loop of notes (two devices that each took the other's version for the newer) ends here.
    if (std::find(out.begin(), out.end(), id) != out.end()) break;
    out.push_back(id);
    at = at.parent_path() / *parent;
  }
  return out;
}

void record_peer_lineage(const fs::path& space_root, std::span<const tier2::ChunkHash> chunks,
                         std::span<const tier2::ChunkHash> lineage) {
  if (lineage.empty()) return;
  fs::path at = lineage_file(space_root, chunks);
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  for (const auto& parent : lineage) {
    const std::string name = util::to_hex(std::span<const std::uint8_t>(parent));
    if (!fs::exists(at, ec)) {
      if (auto written = platform::atomic_write(at, name); !written) {
        log::debug("Tier 2", "lineage_not_recorded", "could not note which version came before: " + written.error());
        return;
      }
    }
    at = at.parent_path() / name;
  }
}

SyncMessage::SyncOpaqueUpdate opaque_update(const fs::path& space_root, std::string relative_path,
                                            std::span<const tier2::ChunkHash> chunks) {
  SyncMessage::SyncOpaqueUpdate update;
  update.relative_path = std::move(relative_path);
  update.manifest.assign(chunks.begin(), chunks.end());
  update.lineage = recorded_lineage(space_root, chunks);
  return update;
}

namespace {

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
  auto fail = [&](std::string message) -> std::expected<fs::path, std::string> {
    ::close(fd);
    std::error_code ignored;
    fs::remove(*temp, ignored);
    return std::unexpected(std::move(message));
  };
  const std::size_t n = ctx.manifest.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& hash = ctx.manifest[i];
    const std::string key = tier2::chunk_key(hash);
    const std::string piece = "piece " + std::to_string(i + 1) + " of " + std::to_string(n);
    if (ctx.fresh.contains(hash)) {
      auto size = ctx.store.stat(key);
      if (!size) return fail(piece + " is not here (" + size.error().message + ")");
      auto copied = ctx.store.append_to(key, fd);
      if (!copied) return fail(piece + " could not be copied (" + copied.error().message + ")");
      if (*copied != *size) return fail(piece + " is damaged");
      continue;
    }
    auto value = ctx.store.read(key);
    if (!value) return fail(piece + " is not here (" + value.error().message + ")");
    if (util::blake3(*value) != hash) return fail(piece + " is damaged");
    if (auto wrote = tier2::write_fully(fd, *value); !wrote) return fail(std::strerror(wrote.error()));
  }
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

// What a landing does with the copy this device holds.
enum class Verdict {
  AlreadyHere,  // it holds the incoming version
  Older,        // the incoming version is one ours replaced
  Forward,      // the incoming version came after ours
  OursWins,     // made apart from each other, and ours keeps the name
  TheirsWins,   // made apart from each other, and theirs takes the name; ours becomes a copy
};

// Blocking. Two versions made apart are settled by their ids alone, so that every device that
// meets the same two settles them alike.
Verdict decide(const LandingContext& ctx, const tier2::HashList& local, const std::optional<tier2::HashList>& record) {
  if (local == ctx.manifest) return Verdict::AlreadyHere;
  if (is_older_version(ctx.space_root, local, ctx.manifest)) return Verdict::Older;
  bool descends = false;
  if (ctx.lineage) {
    const auto ours = version_id(local);
    descends = std::find(ctx.lineage->begin(), ctx.lineage->end(), ours) != ctx.lineage->end() ||
               is_older_version(ctx.space_root, ctx.manifest, local);
  } else {
    // A sender that sends no lineage: ours is as it last came or went, so theirs came after it.
    descends = record && *record == local;
  }
  if (descends) return Verdict::Forward;
  return version_id(ctx.manifest) > version_id(local) ? Verdict::TheirsWins : Verdict::OursWins;
}

// The first free conflict-copy name beside `target` for `label`.
std::optional<fs::path> free_copy_name(const fs::path& target, std::string_view label) {
  const std::string name = target.filename().string();
  for (std::uint32_t n = 1; n <= crdt::kMaxConflictCopies; ++n) {
    fs::path candidate = target.parent_path() / crdt::conflict_copy_name(name, label, n);
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
  return std::nullopt;
}

// Blocking. Our copy kept beside the file under a conflict-copy name, before theirs takes the
// name: a second link to it (nothing is read), or a copy where links cannot be made. The watcher
// finds the new file and announces it as a creation of its own.
std::expected<fs::path, std::string> set_aside(const fs::path& target, std::string_view label) {
  auto copy = free_copy_name(target, label);
  if (!copy) return std::unexpected("no free name for a copy of " + target.filename().string());
  if (::link(target.c_str(), copy->c_str()) == 0) return *copy;
  std::error_code ec;
  fs::copy_file(target, *copy, fs::copy_options::none, ec);
  if (ec)
    return std::unexpected("could not keep this device's copy as " + copy->filename().string() + ": " + ec.message());
  return *copy;
}

// Blocking. The assembled file moved to a conflict-copy name instead of the target.
std::expected<fs::path, std::string> keep_as_copy(const fs::path& temp, const fs::path& target,
                                                  std::string_view label) {
  auto copy = free_copy_name(target, label);
  if (!copy) return std::unexpected("no free name for a copy of " + target.filename().string());
  if (::rename(temp.c_str(), copy->c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return *copy;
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
  const std::optional<tier2::HashList> recorded = record ? std::optional(*record) : std::nullopt;
  std::optional<FileSnapshot> before = file_snapshot(target);
  std::optional<fs::path> temp;
  auto drop_temp = [&temp] {
    std::error_code ignored;
    if (temp) fs::remove(*temp, ignored);
    temp.reset();
  };
  Verdict verdict = Verdict::Forward;
  // 4-10. A copy of ours that changes while theirs arrives is looked at again (a few times).
  for (int look = 0;; ++look) {
    if (before) {
      auto job = [target] { return tier2::hash_file_chunks(target); };
      auto ours = co_await blocking(std::move(job));
      if (!ours || !*ours) {
        drop_temp();
        report_landing_failed(ctx, "could not read this device's copy to compare it: " +
                                       (ours ? ours->error().message : ours.error()));
        co_return LandingOutcome::Failed;
      }
      auto decide_job = [&ctx, local = std::move(**ours), &recorded] { return decide(ctx, local, recorded); };
      auto decided = co_await blocking(std::move(decide_job));
      verdict = decided ? *decided : Verdict::OursWins;
      if (verdict == Verdict::AlreadyHere) {
        drop_temp();
        co_await write_records(ctx, false);
        co_return LandingOutcome::AlreadyHere;
      }
      // A version this device replaced already: the peer was away and announces what it still
      // holds. Ours is newer and goes to it; nothing to report.
      if (verdict == Verdict::Older) {
        drop_temp();
        log::info("Tier 2", "tier2_older_version",
                  ctx.relative_path + ": the peer announced a version this device has replaced since; ours is kept",
                  {{"path", ctx.relative_path}});
        co_return LandingOutcome::KeptOurs;
      }
      // The peer keeps its own version as a conflict copy once ours reaches it, as this device
      // does when theirs wins.
      if (verdict == Verdict::OursWins && ctx.lineage) {
        drop_temp();
        log::info("Tier 2", "tier2_concurrent_kept_ours", ctx.relative_path + ": " + std::string(kConcurrentKeptOurs),
                  {{"path", ctx.relative_path}});
        co_return LandingOutcome::KeptOurs;
      }
    }
    // 5-9.
    if (!temp) {
      auto job = [&ctx, target] { return assemble(ctx, target); };
      auto assembled = co_await blocking(std::move(job));
      if (!assembled || !*assembled) {
        report_landing_failed(ctx, assembled ? assembled->error() : assembled.error());
        co_return LandingOutcome::Failed;
      }
      temp = **assembled;
      if (ctx.after_assembly) ctx.after_assembly();
    }
    // 10.
    const auto now = file_snapshot(target);
    if (now == before) break;
    if (look >= 2 || !now) {
      drop_temp();
      report_kept_ours(ctx, kChangedWhileArriving);
      co_return LandingOutcome::KeptOurs;
    }
    before = now;
  }
  // A sender that keeps no lineage would replace its version with ours and lose it: it is kept
  // here, beside ours.
  if (verdict == Verdict::OursWins) {
    auto job = [t = *temp, target] { return keep_as_copy(t, target, crdt::sanitize_device_name("")); };
    auto kept = co_await blocking(std::move(job));
    if (!kept || !*kept) {
      drop_temp();
      report_landing_failed(ctx, "could not keep the peer's version as a conflict copy: " +
                                     (kept ? kept->error() : kept.error()));
      co_return LandingOutcome::Failed;
    }
    report_kept_ours(ctx, std::string(recorded ? kChangedSinceRecord : kNoRecord) + "; the peer's version is kept as " +
                              (**kept).filename().string());
    co_return LandingOutcome::KeptOurs;
  }
  std::optional<fs::path> copy;
  if (verdict == Verdict::TheirsWins) {
    auto job = [target, label = ctx.device_label] { return set_aside(target, label); };
    auto aside = co_await blocking(std::move(job));
    if (!aside || !*aside) {
      drop_temp();
      report_landing_failed(ctx, aside ? aside->error() : aside.error());
      co_return LandingOutcome::Failed;
    }
    copy = **aside;
    log::warn("Tier 2", "tier2_conflict_copy",
              ctx.relative_path +
                  " was changed here and on the peer apart from each other; the peer's version takes "
                  "the name on both devices, and ours was kept as " +
                  copy->filename().string(),
              {{"path", ctx.relative_path}, {"copy", copy->string()}});
  }
  // 11, 12.
  const std::string target_text = target.string();
  workspace::anti_loop_expect_write(*ctx.anti_loop, target_text);
  auto replace = [t = *temp, target] { return platform::replace_with_retry(t, target); };
  auto replaced = co_await blocking(std::move(replace));
  std::optional<std::string> failure;
  if (!replaced) failure = "the write was abandoned: " + replaced.error();
  else if (!*replaced) failure = replaced->error();
  // 13.
  if (failure) {
    if (present(target) == before.has_value()) workspace::anti_loop_withdraw(*ctx.anti_loop, target_text);
    drop_temp();
    // Ours still has its name: the second link goes again.
    if (copy && present(target)) {
      std::error_code ignored;
      fs::remove(*copy, ignored);
    }
    report_landing_failed(ctx, *failure);
    co_return LandingOutcome::Failed;
  }
  // 14.
  auto note = [&ctx, &recorded] {
    if (ctx.lineage) record_peer_lineage(ctx.space_root, ctx.manifest, *ctx.lineage);
    else if (recorded) record_lineage(ctx.space_root, ctx.manifest, *recorded);
  };
  (void)co_await blocking(std::move(note));
  co_await write_records(ctx, true);
  if (before) co_return LandingOutcome::Replaced;
  const auto slash = ctx.relative_path.find_last_of('/');
  const std::string filename = slash == std::string::npos ? ctx.relative_path : ctx.relative_path.substr(slash + 1);
  emit_sync_file_created(ctx.events, ctx.space_id, ctx.relative_path, filename.empty() ? ctx.relative_path : filename);
  co_return LandingOutcome::Created;
}

}  // namespace vorn::sync
