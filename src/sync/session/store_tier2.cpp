/*
 * Stores a large file's chunks in the device's blob store, then records and announces the
 * resulting hash list. The input checks come first, so a rejected call does no disk work; past
 * them, only a failed chunk store returns an error. Recording the manifest and building the
 * announcement run as blocking tasks, one awaited after the other, so that the manifest write has
 * finished before the announcement is built.
 */
#include "sync/session/store_tier2.hpp"

#include "runtime/runtime.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/opaque.hpp"
#include "sync/wire/protocol.hpp"
#include "util/log.hpp"

namespace vorn::sync {

asio::awaitable<std::expected<void, std::string>> store_tier_2_file(std::shared_ptr<SpaceSyncManager> manager,
                                                                    tier2::BlobStore blob_store,
                                                                    std::string relative_path, std::string abs_path,
                                                                    std::optional<std::string> trace_id) {
  if (!manager) co_return std::unexpected(std::string(kNoActiveSyncSession));
  const std::string failed = "Failed to process tier 2 file: ";
  if (!blob_store.store.valid() || !blob_store.in_flight)
    co_return std::unexpected(failed + "this device has no blob store");
  if (manager->space_path.empty()) co_return std::unexpected(failed + "the sync session has no space folder");

  // Registers each hash before its chunk is written; withdraws them all itself on a failure.
  auto stored = co_await tier2::store_file_chunks(blob_store, abs_path);
  if (!stored) co_return std::unexpected(failed + stored.error());
  tier2::HashList hashes = std::move(*stored);

  log::info("Tier 2", "tier2_broadcast", "Broadcasting SyncOpaqueUpdate for " + relative_path,
            {{"path", relative_path}});
  // The old chunk list has to be read before the new one overwrites it, since the lineage is
  // recorded between the two. A path with no earlier manifest gets none here.
  auto record = [space = manager->space_path, relative_path, hashes] {
    auto before = tier2::read_chunk_manifest(space, relative_path);
    if (before) record_lineage(space, hashes, *before);
    return tier2::write_chunk_manifest(space, relative_path, hashes);
  };
  auto recording = runtime::spawn_blocking(std::move(record));
  auto recorded = co_await recording.join();
  // Two layers can fail: the task itself, or the manifest write inside it. The message is taken
  // from the layer that failed.
  if (!recorded || !*recorded) {
    const std::string error = recorded ? recorded->error().message : recorded.error().message;
    log::warn("Tier 2", "tier2_manifest_not_stored",
              "could not store the chunk manifest of " + relative_path + ": " + error +
                  ". It is announced anyway, but a lost announcement cannot be sent again",
              {{"path", relative_path}, {"error", error}});
  }

  auto announce = [space = manager->space_path, relative_path, hashes] {
    return opaque_update(space, relative_path, hashes);
  };
  auto announcing = runtime::spawn_blocking(std::move(announce));
  auto announced = co_await announcing.join();
  SyncMessage::SyncOpaqueUpdate update = announced ? std::move(*announced) : SyncMessage::SyncOpaqueUpdate{};
  // If the building task failed, the peers still get the path and the hashes, with the lineage
  // left unset.
  if (!announced) {
    update.relative_path = relative_path;
    update.manifest.assign(hashes.begin(), hashes.end());
  }
  SyncMessage message{std::move(update)};
  WireBytes bytes = encode_message(message, trace_id);
  broadcast_local_delta(manager->delta_tx, *manager->delta_log, std::string(kOpaqueUpdateKeyPrefix) + relative_path,
                        std::vector<std::uint8_t>(bytes.begin(), bytes.end()), trace_id);

  // The hashes stay registered until the broadcast has been made; this is the list's last use, so
  // it is moved.
  co_await tier2::release_in_flight(blob_store, std::move(hashes));
  co_return std::expected<void, std::string>{};
}

}  // namespace vorn::sync
