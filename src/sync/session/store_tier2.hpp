#pragma once

// Publishing a large file of the running session's space by content: its chunks go to the
// device's blob store, its chunk list becomes its chunk manifest and is announced to the peers
// as a SyncOpaqueUpdate on the change broadcast.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/blobs/storage.hpp"
#include "sync/session/space_sync_manager.hpp"

namespace vorn::sync {

inline constexpr std::string_view kNoActiveSyncSession = "No active sync session";
inline constexpr std::string_view kOpaqueUpdateKeyPrefix = "__opaque_update__";

// `manager`: the running session (none: "No active sync session"). Every other rejection is
// "Failed to process tier 2 file: {error}". The file's hashes leave the in-flight set whatever
// the outcome.
asio::awaitable<std::expected<void, std::string>> store_tier_2_file(std::shared_ptr<SpaceSyncManager> manager,
                                                                    tier2::BlobStore blob_store,
                                                                    std::string relative_path, std::string abs_path,
                                                                    std::optional<std::string> trace_id);

}  // namespace vorn::sync
