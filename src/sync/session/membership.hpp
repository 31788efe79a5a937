#pragma once

// The sharing rules a space keeps in its "workspace.json": a person's consent for a peer, the
// members (`trusted_peers`), whether the space may be announced to a peer, and the space's identity.

#include <optional>
#include <string>
#include <utility>

namespace vorn::sync {

// ---- consent -----------------------------------------------------------------------------

// Blocking. Records in "workspace.json" that a person authorised the peer for this space (into
// `pending_consent`, unless it is a member already). Empty folder: true; empty peer: false;
// load or save failure: logged as consent_persist_failed, false.
bool persist_consent(const std::string& space_folder, const std::string& peer_id);

// Blocking. Whether `pending_consent` of the folder's "workspace.json" lists the peer.
bool is_trusted_space_member(const std::string& space_folder, const std::string& peer_id);

// ---- membership --------------------------------------------------------------------------

enum class Announcement { Member, Allowed, Refused };

// Blocking. Member when `trusted_peers` lists the peer; allowed when sharing was asked for or a
// person's consent is pending; refused otherwise (logged as space_announce_refused).
Announcement may_announce_space(const std::string& space_path, const std::string& peer_id, bool explicit_share);

// Blocking. Adds the peer to `trusted_peers` (no duplicate) and takes it out of
// `pending_consent`; failures are logged.
void record_space_member(const std::string& space_path, const std::string& peer_id);

// Blocking. Warns (pairing_incomplete) when a person's consent for the peer is still pending.
void report_incomplete_pairing(const std::string& space_path, const std::string& peer_id);

// Blocking. The folder's (id, name); none for an empty path, an unreadable file or an empty id.
std::optional<std::pair<std::string, std::string>> read_space_identity(const std::string& space_path);

}  // namespace vorn::sync
