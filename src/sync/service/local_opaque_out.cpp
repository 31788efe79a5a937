#include "sync/service/local_opaque_out.hpp"

#include <filesystem>
#include <optional>

#include "paths.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/local_changes.hpp"
#include "sync/session/opaque.hpp"
#include "sync/session/store_tier2.hpp"
#include "sync/wire/protocol.hpp"
#include "util/log.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/file_kind.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

bool takes_opaque_road(const std::string& absolute_path) { return workspace::is_opaque_file(absolute_path); }

asio::awaitable<bool> takes_opaque_road_async(std::string absolute_path) {
  auto job = [path = std::move(absolute_path)] { return takes_opaque_road(path); };
  co_return co_await on_blocking_pool(std::move(job), false);
}

namespace {

struct Recorded {
  bool unchanged = false;  // the chunk manifest already held this list
  std::optional<std::string> error;
  SyncMessage::SyncOpaqueUpdate update{};  // the announcement, with the lineage noted
};

// Blocking. The content hash the cut took, into the path's manifest entry while the entry still
// describes the file that was cut (same size and modification time); nothing when the file
// changed during the cut or the entry holds that hash already.
void record_content_hash(const fs::path& root, const std::string& relative_path, const tier2::ChunkedRead& read) {
  if (!read.steady) return;
  const std::uint64_t mtime_secs = read.mtime_ns < 0 ? 0 : static_cast<std::uint64_t>(read.mtime_ns / 1'000'000'000);
  const std::string hash = workspace::hex_lower(read.content_hash);
  auto lock = workspace::ManifestLock::acquire(root);
  if (!lock) return;  // the next reconcile pass takes the hash itself
  auto loaded = workspace::SpaceManifest::load(root);
  if (!loaded || !*loaded) return;
  auto it = (*loaded)->files.find(relative_path);
  if (it == (*loaded)->files.end() || it->second.size != read.size || it->second.updated_at != mtime_secs ||
      it->second.content_hash == hash)
    return;
  it->second.content_hash = hash;
  if (auto saved = (*loaded)->save(root); !saved) {
    log::debug("SYNC", "content_hash_not_recorded",
               "could not record the content hash of " + relative_path + ": " + saved.error().message,
               {{"path", relative_path}});
  }
}

// Blocking: compares the list with the recorded one and records it, the deletion record cleared;
// the content hash goes into the space manifest either way.
Recorded record_chunks(const fs::path& root, const std::string& space_id, const std::string& relative_path,
                       const tier2::HashList& hashes, const tier2::ChunkedRead& read) {
  record_content_hash(root, relative_path, read);
  auto before = tier2::read_chunk_manifest(root, relative_path);
  if (before && *before == hashes) return Recorded{true, std::nullopt};
  if (before) record_lineage(root, hashes, *before);
  clear_deletion_record_cached(root, space_id, relative_path);
  auto written = tier2::write_chunk_manifest(root, relative_path, hashes);
  Recorded out{false, std::nullopt, opaque_update(root, relative_path, hashes)};
  if (!written) out.error = written.error().message;
  return out;
}

}  // namespace

asio::awaitable<LocalResult> broadcast_local_opaque(TraceId trace_id, SyncContext ctx, std::string relative_path,
                                                    std::string absolute_path, bool created) {
  // A content hash the reconcile pass left to this cut is settled on every way out, except when the
  // file changed while it was cut: the next pass then cannot take it for unchanged.
  struct SettleHash {
    std::shared_ptr<workspace::AntiLoop> anti_loop;
    std::string path;
    bool keep = false;
    ~SettleHash() {
      if (anti_loop && !keep) anti_loop->settle_content_hash(path);
    }
  } settle{ctx.anti_loop, absolute_path};
  if (!ctx.blob_store || !ctx.blob_store->store.valid() || !ctx.blob_store->in_flight)
    co_return std::unexpected(std::string("this device has no blob store"));
  // A text file that became opaque: its actor ends (joining its thread, so after the table is
  // released); its state file is left alone.
  std::optional<CrdtActorHandle> ended;
  {
    auto guard = co_await ctx.crdt_actors->lock();
    auto node = guard->actors.extract(relative_path);
    if (!node.empty()) ended.emplace(std::move(node.mapped()));
  }
  if (ended) {
    log::info("SYNC", "file_became_opaque",
              relative_path + " is no longer text it can keep as a document; it is stored by content from now on",
              {{"path", relative_path}});
  }
  ended.reset();

  // Registers each hash before its chunk is written; withdraws them all itself on a failure.
  // The cut also takes the file's content hash, so that the file is read once.
  tier2::ChunkedRead read;
  auto stored = co_await tier2::store_file_chunks(*ctx.blob_store, absolute_path, &read);
  if (!stored) co_return std::unexpected(stored.error());
  tier2::HashList hashes = std::move(*stored);
  settle.keep = !read.steady;

  auto record_job = [root = fs::path(ctx.space_path), id = ctx.space_id, relative_path, hashes, read] {
    return record_chunks(root, id, relative_path, hashes, read);
  };
  Recorded not_run{false, std::string("the record step did not run"), {relative_path, {hashes.begin(), hashes.end()}}};
  Recorded recorded = co_await on_blocking_pool(std::move(record_job), std::move(not_run));
  if (recorded.unchanged) {
    log::debug("SYNC", "opaque_unchanged", "the chunks of " + relative_path + " are the ones recorded; nothing to send",
               {{"path", relative_path}});
    co_await tier2::release_in_flight(*ctx.blob_store, std::move(hashes));
    co_return LocalResult{};
  }
  if (recorded.error) {
    log::warn("Tier 2", "tier2_manifest_not_stored",
              "could not store the chunk manifest of " + relative_path + ": " + *recorded.error +
                  ". It is announced anyway, but a lost announcement cannot be sent again",
              {{"path", relative_path}, {"error", *recorded.error}});
  }
  log::info("Tier 2", "tier2_broadcast", "Broadcasting SyncOpaqueUpdate for " + relative_path,
            {{"path", relative_path}, {"chunks", std::to_string(hashes.size())}});
  if (ctx.delta_log) {
    SyncMessage message{std::move(recorded.update)};
    broadcast_local_delta(ctx.delta_tx, *ctx.delta_log, std::string(kOpaqueUpdateKeyPrefix) + relative_path,
                          encode_message(message, trace_id), trace_id);
  }
  if (created) {
    const fs::path abs(absolute_path);
    const std::string filename = abs.has_filename() ? paths::lossy_utf8(abs.filename().string()) : relative_path;
    emit_sync_file_created(ctx.event_sink, ctx.space_id, relative_path, filename);
  }
  co_await tier2::release_in_flight(*ctx.blob_store, std::move(hashes));
  co_return LocalResult{};
}

}  // namespace vorn::sync
