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
#include <unordered_map>
#include <vector>

#include "sync/wire/protocol_core.hpp"

namespace vorn::workspace {
struct SpaceManifest;
}

namespace vorn::sync {

// At most this many deletions travel in one handshake (the newest ones).
inline constexpr std::size_t kMaxWireDeletions = 10'000;

// The manifest's deletion records whose paths the ignore rules keep; never fails (a missing
// manifest gives none, an unreadable one none and WARN deletions_unavailable).
std::vector<DeletionEntry> deletions_for_wire(const std::filesystem::path& space_root);
// The manifest's rename records (non-empty keys); never fails (WARN renames_unavailable).
std::vector<RenameEntry> renames_for_wire(const std::filesystem::path& space_root);

// Agrees file ids for the paths both sides hold: with `take_peer_ids` false both keep the
// byte-wise smaller id; with true the peer's id wins wherever the two differ. A peer id is never
// taken when another path of our manifest holds it, when the peer lists it for two paths, or
// when it is not shaped like an id this device mints (WARN peer_file_id_refused; ours stays).
// Moves the stored
// CRDT state to the agreed id (copy, commit the manifest, remove the old one). Returns the
// (relative path, agreed id) of every manifest entry whose id changed, so that running actors
// can be told. Errors: "refusing to reconcile identities: ...",
// "failed to record agreed identities: ...".
using AgreedIdentities = std::vector<std::pair<std::string, std::string>>;
std::expected<AgreedIdentities, std::string> record_agreed_identities(
    const std::filesystem::path& space_root, const std::vector<FileManifestEntry>& peer_entries, bool take_peer_ids);

// Whether a peer's file id may name a state file: not empty, not "." or "..", and free of
// separators and NUL bytes.
bool is_plain_file_id(std::string_view id);

// The longest file id this device mints (the random-UUID form; the sequence form is shorter).
inline constexpr std::size_t kMaxPeerFileIdLength = 36;
// Whether a file id from a peer is one this device could have minted: a plain id of at most
// `kMaxPeerFileIdLength` characters, each a lower-case hex digit or '-'. Any other id would give
// a state-file name the file system may refuse, and is refused instead.
bool is_peer_file_id(std::string_view id);
// Whether the peer's id for the path may be taken (`is_plain_file_id` and `is_peer_file_id`);
// a refusal is logged (WARN peer_file_id_refused {path, file_id}).
bool accept_peer_file_id(std::string_view relative_path, std::string_view id);
// WARN peer_file_id_refused {path, file_id}: "refusing a file id from the peer: {why}".
void refuse_peer_file_id(std::string_view relative_path, std::string_view id, std::string_view why);

// Which paths of a manifest hold each file id (more than one only where the manifest is already
// inconsistent).
using FileIdHolders = std::unordered_map<std::string, std::vector<std::string>>;
FileIdHolders file_id_holders(const workspace::SpaceManifest& manifest);
// Whether a path other than `path` holds the id.
bool held_by_another_path(const FileIdHolders& holders, const std::string& id, const std::string& path);

// The endpoint ids in `trusted_peers` of the space's "workspace.json"; empty when there is no
// sync section or the file cannot be read (DEBUG space_members_unreadable).
std::set<std::string> read_space_members(const std::filesystem::path& space_root);

}  // namespace vorn::sync
