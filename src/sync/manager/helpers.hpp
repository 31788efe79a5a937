#pragma once

// Session support of the sync manager: the trusted-peer store ("trusted-peers.json"), trust and
// consent, a space's membership rules in its "workspace.json", the file-manifest walk and its
// counts, the session's subscription to the change broadcast, and the bookkeeping after a
// session ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "events/sink.hpp"
#include "sync/manager/mod.hpp"
#include "sync/manager/stream/subscription.hpp"
#include "util/json.hpp"

namespace vorn::sync {

struct FileManifestEntry;

// ---- trusted-peer store ------------------------------------------------------------------

inline constexpr std::string_view kTrustedPeersFile = "trusted-peers.json";
inline constexpr std::string_view kTrustedPeersPre08File = "trusted-peers.pre-0.8.json";

struct TrustedPeersStore {
  std::optional<std::uint32_t> schema;
  std::vector<std::string> peers;
};
// The reading rules: keys in any order, unknown keys ignored, a repeated key, a missing "peers"
// or trailing text is an error.
std::expected<TrustedPeersStore, std::string> parse_trusted_peers(std::string_view text);
// The pretty layout: "schema" then "peers", two-space indent, no final line break.
std::string trusted_peers_to_json(const TrustedPeersStore& store);

// The trusted set as sync starts: empty when the file is missing, unreadable or unparseable; a
// file without a schema is moved to "trusted-peers.pre-0.8.json" and its pairings cleared.
std::set<std::string> load_trusted_peers(const std::filesystem::path& data_dir);
// Writes the set with schema 1 (replacing the file atomically, mode 0600); failures are logged.
// Callers hold the trusted table's lock.
void save_trusted_peers(const std::filesystem::path& data_dir, const std::set<std::string>& peers);

// ---- trust and consent -------------------------------------------------------------------

// Trusts the peer on this device and saves the set; probes a discovered peer for its name.
asio::awaitable<void> grant_trust(SpaceSyncManager& manager, std::string peer_id);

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

// ---- events ------------------------------------------------------------------------------

using events::emit_sync_event;

// ---- walk and subscription ---------------------------------------------------------------

// (file count, total size): entries ending with "/" are folders and count for nothing.
std::pair<std::uint32_t, std::uint64_t> count_manifest_files(const std::vector<FileManifestEntry>& entries);

// The session's subscription (made before the handshake, read by the live stream's writer).
using SessionSubscription = DeltaSubscription;
// Subscribes and reads the log's counters in one locked moment.
SessionSubscription subscribe_session_deltas(const DeltaSender& delta_tx, const std::shared_ptr<SharedDeltaLog>& log,
                                             const std::string& peer_id);

// ---- after a session ---------------------------------------------------------------------

// Removes the peer's connection entry when it still carries `generation`; false otherwise.
asio::awaitable<bool> release_connected_peer(PeerTables& peers, std::string peer_id, std::uint64_t generation);

// Queues a redial of a trusted peer (the given key, else the discovered one) one redial delay
// from now with no attempts counted; nothing for an untrusted peer or an unknown key.
asio::awaitable<void> mark_peer_disconnected(SpaceSyncManager& manager, std::string peer_id,
                                             std::optional<peernet::EndpointKey> key);

}  // namespace vorn::sync

namespace vorn::sync {

// The file manifest of a space folder, built on the blocking pool; the walk's own error text, or
// "the file-manifest walk could not be scheduled: {error}".
asio::awaitable<std::expected<std::vector<FileManifestEntry>, std::string>> schedule_file_manifest_walk(
    std::string space_path);

}  // namespace vorn::sync
