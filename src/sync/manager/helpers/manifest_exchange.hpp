#pragma once

// What a side puts into its SpaceManifest message besides the file list (its deletions and its
// renames), the agreement of file identities with the peer's list, and the member list of a
// space. Blocking file work; no awaits.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/protocol_core.hpp"

namespace vorn::sync {

// At most this many deletions travel in one handshake (the newest ones).
inline constexpr std::size_t kMaxWireDeletions = 10'000;

// The manifest's deletion records whose paths the ignore rules keep; never fails (a missing
// manifest gives none, an unreadable one none and WARN deletions_unavailable).
std::vector<DeletionEntry> deletions_for_wire(const std::filesystem::path& space_root);
// The manifest's rename records (non-empty keys); never fails (WARN renames_unavailable).
std::vector<RenameEntry> renames_for_wire(const std::filesystem::path& space_root);

// Agrees file ids for the paths both sides hold: with `take_peer_ids` false both keep the
// byte-wise smaller id; with true the peer's id wins wherever the two differ. Moves the stored
// CRDT state to the agreed id (copy, commit the manifest, remove the old one). Returns the
// number of manifest entries whose id changed. Errors: "refusing to reconcile identities: ...",
// "failed to record agreed identities: ...".
std::expected<std::size_t, std::string> record_agreed_identities(const std::filesystem::path& space_root,
                                                                 const std::vector<FileManifestEntry>& peer_entries,
                                                                 bool take_peer_ids);

// The endpoint ids in `trusted_peers` of the space's "workspace.json"; empty when there is no
// sync section or the file cannot be read (DEBUG space_members_unreadable).
std::set<std::string> read_space_members(const std::filesystem::path& space_root);

}  // namespace vorn::sync
