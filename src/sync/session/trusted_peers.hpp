#pragma once

// The device's trusted-peer store ("trusted-peers.json") and the grant of trust after a pairing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "sync/session/space_sync_manager.hpp"

namespace vorn::sync {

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

// ---- trust -------------------------------------------------------------------------------

// Trusts the peer on this device and saves the set; probes a discovered peer for its name.
asio::awaitable<void> grant_trust(SpaceSyncManager& manager, std::string peer_id);

}  // namespace vorn::sync
