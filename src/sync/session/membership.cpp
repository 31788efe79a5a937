/*
 * Keeps a space's sharing state in two peer lists of its sync config, `pending_consent` and
 * `trusted_peers`, and answers from them whether a peer may hear of the space. A peer first enters
 * the pending list when a person agrees, then moves to the trusted list once it is recorded as a
 * member. Both writers hold the config lock across load, change and save, while the readers here
 * load the file without taking that lock.
 */
#include "sync/session/membership.hpp"

#include <algorithm>
#include <vector>

#include "sync/session/manifest_exchange.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync {

using workspace::SyncConfig;
using workspace::WorkspaceConfig;
using workspace::WorkspaceConfigLock;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Used only when the config has no sync section yet; an existing section is copied and keeps its
// own `enabled` and `paired_at` values.
SyncConfig fresh_sync_config() {
  SyncConfig sync;
  sync.enabled = true;
  sync.origin_device_id.clear();
  sync.paired_at = workspace::unix_now_secs_string();
  return sync;
}

}  // namespace

// ---- consent -----------------------------------------------------------------------------

bool persist_consent(const std::string& space_folder, const std::string& peer_id) {
  // Without a folder there is no config to write to, so this counts as success; an empty peer id
  // is refused before anything is locked or loaded.
  if (space_folder.empty()) return true;
  if (peer_id.empty()) return false;
  const std::string read_failed =
      "could not record that a human authorised this peer; if this handshake does not complete, the pairing will "
      "need doing again: ";
  // Taken before the load and held until return: a save by another lock holder between our load
  // and our save would otherwise be overwritten.
  auto lock = WorkspaceConfigLock::acquire(space_folder);
  if (!lock) {
    log::error("SYNC", "consent_persist_failed", read_failed + lock.error(),
               {{"space", space_folder}, {"peer", peer_id}});
    return false;
  }
  auto config = WorkspaceConfig::load(space_folder);
  if (!config) {
    log::error("SYNC", "consent_persist_failed", read_failed + config.error(),
               {{"space", space_folder}, {"peer", peer_id}});
    return false;
  }
  SyncConfig sync = config->sync ? *config->sync : fresh_sync_config();
  // A member needs no consent, so nothing is saved and the peer does not go back to pending.
  if (contains(sync.trusted_peers, peer_id)) return true;
  if (!contains(sync.pending_consent, peer_id)) sync.pending_consent.push_back(peer_id);
  config->sync = std::move(sync);
  if (auto saved = WorkspaceConfig::save(space_folder, *config); !saved) {
    log::error("SYNC", "consent_persist_failed", "could not record that a human authorised this peer: " + saved.error(),
               {{"space", space_folder}, {"peer", peer_id}});
    return false;
  }
  return true;
}

// Looks at pending consent only: once `record_space_member` has moved a peer to `trusted_peers`,
// this returns false for it.
bool is_trusted_space_member(const std::string& space_folder, const std::string& peer_id) {
  if (space_folder.empty()) return false;
  auto config = WorkspaceConfig::load(space_folder);
  if (!config || !config->sync) return false;
  return contains(config->sync->pending_consent, peer_id);
}

// ---- membership --------------------------------------------------------------------------

Announcement may_announce_space(const std::string& space_path, const std::string& peer_id, bool explicit_share) {
  // Membership is tested first, so a member yields Member even with `explicit_share` set. With an
  // empty path neither list can be consulted, and only `explicit_share` avoids a refusal.
  if (!space_path.empty() && read_space_members(space_path).contains(peer_id)) return Announcement::Member;
  if (explicit_share) return Announcement::Allowed;
  if (is_trusted_space_member(space_path, peer_id)) return Announcement::Allowed;
  log::warn("SYNC", "space_announce_refused",
            "not sharing our space: this peer is not a member of it and nobody asked to share it", {{"peer", peer_id}});
  return Announcement::Refused;
}

void record_space_member(const std::string& space_path, const std::string& peer_id) {
  if (space_path.empty()) return;
  auto lock = WorkspaceConfigLock::acquire(space_path);
  if (!lock) {
    log::warn("SYNC", "space_member_add_failed", "could not read the space config to record a member: " + lock.error(),
              {{"space", space_path}});
    return;
  }
  auto config = WorkspaceConfig::load(space_path);
  if (!config) {
    log::warn("SYNC", "space_member_add_failed",
              "could not read the space config to record a member: " + config.error(), {{"space", space_path}});
    return;
  }
  SyncConfig sync = config->sync ? *config->sync : fresh_sync_config();
  if (!contains(sync.trusted_peers, peer_id)) sync.trusted_peers.push_back(peer_id);
  // Runs for an existing member too, which clears any leftover consent. For example, pending {A,
  // B} and trusted {C} become pending {B} and trusted {C, A} after recording A, both in one save.
  std::erase(sync.pending_consent, peer_id);
  config->sync = std::move(sync);
  if (auto saved = WorkspaceConfig::save(space_path, *config); !saved) {
    log::error("SYNC", "space_member_persist_failed",
               "could not record this peer as a member; the pairing will not survive a restart: " + saved.error(),
               {{"space", space_path}, {"peer", peer_id}});
  }
}

void report_incomplete_pairing(const std::string& space_path, const std::string& peer_id) {
  // Recording the member erases the consent, so after a completed pairing this stays silent.
  if (!is_trusted_space_member(space_path, peer_id)) return;
  log::warn("SYNC", "pairing_incomplete",
            "a person authorised sharing this space with " + peer_id +
                ", but the handshake that confirms it did not complete, so the space is not syncing to that device "
                "yet. The authorisation is on record and will be retried on the next connection.",
            {{"peer", peer_id}, {"space", space_path}});
}

std::optional<std::pair<std::string, std::string>> read_space_identity(const std::string& space_path) {
  if (space_path.empty()) return std::nullopt;
  auto config = WorkspaceConfig::load(space_path);
  // A config without an id gives no identity, but an empty name is passed on as it is.
  if (!config || config->id.empty()) return std::nullopt;
  return std::make_pair(config->id, config->name);
}

}  // namespace vorn::sync
