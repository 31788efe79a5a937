#pragma once

// Putting a file that a peer stores by content in place, once all its chunks are in the blob
// store. The local copy is never overwritten when it may hold work the peer has not seen: it is
// compared with the incoming chunk list, and with the versions the incoming one replaced (its
// lineage, sent with it) or, from a sender that sends none, with the chunk manifest recorded for
// the last version this device had. Two versions made apart from each other are settled the same
// way on every device: the one whose version id sorts last keeps the name, and the device that
// holds the other one keeps it beside the file as a conflict copy. The file is assembled from the
// store into a temporary sibling, every chunk checked again, and renamed over the target under an
// anti-loop credit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sync/blobs/storage.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/wire/protocol_core.hpp"
#include "workspace/anti_loop.hpp"

namespace vorn::sync {

enum class LandingOutcome { Created, Replaced, AlreadyHere, KeptOurs, Failed };
std::string_view outcome_name(LandingOutcome outcome);

struct LandingContext {
  std::filesystem::path space_root;
  std::string space_id;
  std::string relative_path;
  tier2::HashList manifest;
  tier2::StoreHandle store;
  std::shared_ptr<workspace::AntiLoop> anti_loop;
  EventSink events;
  // Called once the temporary file is complete, before the target is looked at again (tests).
  std::function<void()> after_assembly;
  // The largest file the chunk list may add up to; a longer one is not landed.
  std::uint64_t max_file_bytes = UINT64_MAX;
  // The versions the incoming one replaced on the sender, newest first; none from a sender that
  // sends no lineage.
  std::optional<std::vector<tier2::ChunkHash>> lineage{};
  // This device's name in the conflict copy its own version goes to ("S (conflict from D)E").
  std::string device_label{};
  // Chunks this pull fetched, checked against their hash in memory and stored moments ago: they
  // are copied into the file as they are, without being read back and hashed a second time.
  // Every other chunk (one the store held already) is checked as it is read.
  std::set<tier2::ChunkHash> fresh{};
};

// Size and nanosecond modification time; none when the metadata cannot be read.
struct FileSnapshot {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileSnapshot&) const = default;
};
std::optional<FileSnapshot> file_snapshot(const std::filesystem::path& path);

asio::awaitable<LandingOutcome> land_pulled_file(const LandingContext& ctx);

// ERROR "[Tier 2] a peer's file could not be put in place: {message}" (tier2_landing_failed)
// and "sync-file-error" with op "write".
void report_landing_failed(const LandingContext& ctx, std::string_view message);
// WARN "[Tier 2] {reason}" (tier2_kept_ours) and "sync-file-error" with op "write".
void report_kept_ours(const LandingContext& ctx, std::string_view reason);
// Writes the incoming manifest as the path's chunk manifest; a failure is a warning only.
void record_landed_manifest(const LandingContext& ctx);

// Which version of an opaque file came after which, as this device saw it: when a version
// replaces the recorded one (stored here after an edit, or landed from a peer), the replaced one
// is noted as its predecessor, under ".vorn/states/lineage/" by the new version's chunk-list hash
// (so it survives renames). A peer that was away announces the version it still holds; that
// version is an ancestor of ours, and is not taken for a newer one.
// Blocking; a failure only loses the note.
void record_lineage(const std::filesystem::path& space_root, std::span<const tier2::ChunkHash> newer,
                    std::span<const tier2::ChunkHash> older);
// Blocking. Whether `candidate` is a predecessor of `version` (up to 64 steps back).
bool is_older_version(const std::filesystem::path& space_root, std::span<const tier2::ChunkHash> version,
                      std::span<const tier2::ChunkHash> candidate);

// A version's id: the BLAKE3 hash of its chunk list.
tier2::ChunkHash version_id(std::span<const tier2::ChunkHash> chunks);
// Blocking. The ids of the versions `chunks` replaced, newest first, as this device noted them
// (at most SyncMessage::kMaxOpaqueLineage).
std::vector<tier2::ChunkHash> recorded_lineage(const std::filesystem::path& space_root,
                                               std::span<const tier2::ChunkHash> chunks);
// Blocking. Notes the chain a peer sent with a version: each link that has no note yet.
void record_peer_lineage(const std::filesystem::path& space_root, std::span<const tier2::ChunkHash> chunks,
                         std::span<const tier2::ChunkHash> lineage);
// Blocking. The announcement of the path's version `chunks`, with the lineage this device noted.
SyncMessage::SyncOpaqueUpdate opaque_update(const std::filesystem::path& space_root, std::string relative_path,
                                            std::span<const tier2::ChunkHash> chunks);

inline constexpr std::string_view kChangedSinceRecord =
    "this device's copy was changed after it last came from a peer, so it was kept, not overwritten";
inline constexpr std::string_view kNoRecord =
    "this device already has a different copy, with no record of which version it is, so it was kept, not overwritten";
inline constexpr std::string_view kConcurrentKeptOurs =
    "this device's copy and the peer's were changed apart from each other; ours keeps the name on both devices, "
    "and the device that made the other version keeps it as a conflict copy";
inline constexpr std::string_view kChangedWhileArriving =
    "this device's copy changed while the peer's version was arriving, so it was kept, not overwritten";

}  // namespace vorn::sync
