#pragma once

// Applying a peer's deletion of a file: refused when our copy is not the one the peer deleted;
// otherwise the file goes into the space's trash (never deleted outright), the folders it left
// empty are removed, its actor ends, its stored state is forgotten and the deletion is recorded
// in the manifest so that a peer that missed it does not send the file back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sync/session/crdt_actor.hpp"
#include "sync/wire/protocol_core.hpp"
#include "trash.hpp"
#include "workspace/anti_loop.hpp"

namespace vorn::sync {

using workspace::AntiLoop;

struct PeerDeleteOutcome {
  enum class Kind { Deleted, NothingToDelete, Failed, Refused };
  Kind kind = Kind::NothingToDelete;
  std::string error;          // Failed
  std::string current_bytes;  // Refused: our copy as read (not for a file stored by content)
  bool by_content = false;    // Refused: our copy is a file stored by content, announced by its chunks
};

struct PeerDelete {
  trash::DeletedBy deleter;  // the peer, as the trash record names it
  std::filesystem::path space_root;
  std::string space_id;
  std::string relative_path;  // already checked by the path guard
  std::string absolute_path;
  WireBytes deleted_content_hash;  // 32 bytes, or empty: delete whatever the file holds
};

// The credit of a Failed outcome is left for the caller to withdraw.
asio::awaitable<PeerDeleteOutcome> apply_peer_delete(PeerDelete request, AntiLoop& anti_loop,
                                                     SharedManagerState& state);

// Records the deletion in the manifest under its lock; a failure is logged (deletion_not_recorded).
void record_deletion(const std::filesystem::path& space_root, std::string_view space_id,
                     const std::string& relative_path, std::span<const std::uint8_t> content_hash);

// Removes the file's tier-2 chunk manifest; every failure is ignored.
void remove_chunk_manifest(const std::filesystem::path& space_root, std::string_view relative_path);

// Removes the folders above `absolute_path` that are left empty, up to but never the root.
void prune_empty_dirs(const std::filesystem::path& space_root, const std::filesystem::path& absolute_path);

// "nothing to move: the file is not there", "refused: {reason}", "could not move it to the trash: {error}".
std::string describe_trash_outcome(const trash::TrashMoveError& outcome);

// The manifest's crdt id for the path; nullopt without one.
std::optional<std::string> manifest_file_id(const std::filesystem::path& space_root, const std::string& relative_path);

}  // namespace vorn::sync
