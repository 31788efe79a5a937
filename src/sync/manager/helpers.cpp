/*
 * Keeps trust on disk at two levels: a device-wide peer set in one JSON file, and per space a
 * member list and a pending-consent list in the space config. A person's consent is first stored
 * as pending, record_space_member later turns it into membership, and may_announce_space reads
 * both lists to decide whether a space may be offered. Writers of a space config hold its lock
 * across load, edit and save; the readers here take no lock themselves. The remaining functions
 * count and build file manifests and tidy the peer tables once a session has ended.
 */
#include "sync/manager/helpers.hpp"

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"
#include "runtime/time.hpp"
#include "sync/manager/helpers/file_manifest.hpp"
#include "sync/manager/helpers/manifest_exchange.hpp"
#include "sync/protocol_core.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;
using workspace::SyncConfig;
using workspace::WorkspaceConfig;
using workspace::WorkspaceConfigLock;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Used when a space config has no sync section yet, so recording a consent or a member also turns
// sync on for that space and stamps the pairing time. An existing section is copied instead and
// keeps its own flag and time.
SyncConfig fresh_sync_config() {
  SyncConfig sync;
  sync.enabled = true;
  sync.origin_device_id.clear();
  sync.paired_at = workspace::unix_now_secs_string();
  return sync;
}

}  // namespace

// ---- trusted-peer store ------------------------------------------------------------------

std::expected<TrustedPeersStore, std::string> parse_trusted_peers(std::string_view text) {
  std::set<std::string> top_keys;
  std::optional<std::string> repeated;
  util::Json doc;
  try {
    // The parser accepts a repeated key without an error, so keys are watched while it runs. Depth
    // 1 means the top-level object: {"peers":[],"peers":[]} is caught, while a repeat inside a
    // nested object is let through.
    util::Json::parser_callback_t check = [&](int depth, util::Json::parse_event_t event, util::Json& parsed) {
      if (event == util::Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        auto key = parsed.get<std::string>();
        if (!top_keys.insert(key).second && !repeated) repeated = key;
      }
      // True keeps the parsed element in the document; the callback observes and filters nothing
      // out.
      return true;
    };
    doc = util::Json::parse(text.begin(), text.end(), check);
  } catch (const util::Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Looked at after the parse has succeeded, so a syntax error is reported in preference to a
  // repeated key.
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  TrustedPeersStore store;
  // A missing "schema" and an explicit null both leave the field empty, which load_trusted_peers
  // takes as the mark of an old list.
  if (auto it = doc.find("schema"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      return std::unexpected(std::string("invalid type for `schema`: expected u32"));
    }
    // The parser holds non-negative integers as unsigned and negative ones as signed, so the range
    // is checked in the matching type before narrowing. 4294967295 passes; 4294967296 and -1 are
    // refused instead of wrapping round.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v > UINT32_MAX) return std::unexpected(std::string("invalid value for `schema`: expected u32"));
      store.schema = static_cast<std::uint32_t>(v);
    } else {
      auto v = it->get<std::int64_t>();
      if (v < 0 || v > INT64_C(4294967295)) return std::unexpected(std::string("invalid value for `schema`: expected u32"));
      store.schema = static_cast<std::uint32_t>(v);
    }
  }
  auto peers = doc.find("peers");
  if (peers == doc.end()) return std::unexpected(std::string("missing field `peers`"));
  if (!peers->is_array()) return std::unexpected(std::string("invalid type for `peers`: expected a sequence"));
  for (const auto& p : *peers) {
    if (!p.is_string()) return std::unexpected(std::string("invalid type in `peers`: expected a string"));
    store.peers.push_back(p.get<std::string>());
  }
  return store;
}

std::string trusted_peers_to_json(const TrustedPeersStore& store) {
  util::Json doc = util::Json::object();
  if (store.schema) {
    doc["schema"] = *store.schema;
  } else {
    doc["schema"] = nullptr;
  }
  doc["peers"] = util::Json::array();
  for (const auto& p : store.peers) doc["peers"].push_back(p);
  return util::write_json_pretty(doc);
}

// Failures end in an empty set rather than an error, so sync can start with nobody trusted. A file
// that does not exist is an ordinary case and is not logged.
std::set<std::string> load_trusted_peers(const fs::path& data_dir) {
  const fs::path path = data_dir / kTrustedPeersFile;
  auto text = platform::read_file(path);
  if (!text) {
    if (!text.error().not_found()) {
      log::error("SYNC", "trusted_peers_unreadable",
                 "could not read the trusted-peer list; every peer will need pairing again: " + text.error().message,
                 {{"path", path.string()}});
    }
    return {};
  }
  auto store = parse_trusted_peers(*text);
  if (!store) {
    log::error("SYNC", "trusted_peers_unparseable",
               "the trusted-peer list is unreadable; every peer will need pairing again: " + store.error(),
               {{"path", path.string()}});
    return {};
  }
  // The old file is renamed, not deleted, so its pairings can still be looked up, and the next
  // start finds no list to migrate. If the rename fails the peers are still dropped for this run,
  // and the log line carries saved=false.
  if (!store->schema) {
    const fs::path kept = data_dir / kTrustedPeersPre08File;
    std::error_code ec;
    fs::rename(path, kept, ec);
    log::warn("SYNC", "trusted_peers_wiped_for_migration",
              "this device's " + std::to_string(store->peers.size()) +
                  " pairing(s) predate per-space trust and have been cleared; each device must pair again once",
              {{"peers", std::to_string(store->peers.size())},
               {"kept", kept.string()},
               {"saved", ec ? "false" : "true"}});
    return {};
  }
  return std::set<std::string>(store->peers.begin(), store->peers.end());
}

void save_trusted_peers(const fs::path& data_dir, const std::set<std::string>& peers) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  TrustedPeersStore store{1, std::vector<std::string>(peers.begin(), peers.end())};
  std::string text;
  // An encoding exception stops here, before the file is touched, so the list already on disk
  // stays.
  try {
    text = trusted_peers_to_json(store);
  } catch (const std::exception& e) {
    log::error("SYNC", "trusted_peers_encode_failed", std::string("could not encode the trusted-peer list: ") + e.what());
    return;
  }
  const fs::path path = data_dir / kTrustedPeersFile;
  if (auto saved = platform::replace_file(path, text, 0600); !saved) {
    log::error("SYNC", "trusted_peers_save_failed",
               "could not save the trusted-peer list; this pairing will not survive a restart: " + saved.error(),
               {{"path", path.string()}});
  }
}

// ---- trust and consent -------------------------------------------------------------------

asio::awaitable<void> grant_trust(SpaceSyncManager& manager, std::string peer_id) {
  {
    auto trusted = co_await manager.peers->trusted.lock();
    trusted->insert(peer_id);
    // The blocking job gets its own copy, so it does not read the live table from another thread.
    std::set<std::string> snapshot = *trusted;
    auto save = [dir = manager.data_dir, snapshot = std::move(snapshot)] { save_trusted_peers(dir, snapshot); };
    // Saved while the lock is held, so that the files follow the order of the changes.
    auto job = runtime::spawn_blocking(std::move(save));
    co_await job.join();
  }
  // The trusted lock ended with the block above, so the two tables are not held together. The key
  // is copied out so that the probe starts with neither lock held.
  std::optional<peernet::EndpointKey> key;
  {
    auto discovered = co_await manager.peers->discovered.lock();
    if (auto it = discovered->find(peer_id); it != discovered->end()) key = it->second;
  }
  if (!key) {
    log::debug("SYNC", "", "grant_trust: " + peer_id + " is not in the discovered list; its name will appear on the next discovery");
    co_return;
  }
  log::info("SYNC", "", "grant_trust: " + peer_id + " is now trusted — re-probing to exchange names");
  if (manager.start_probe) manager.start_probe(peer_id, *key);
}

bool persist_consent(const std::string& space_folder, const std::string& peer_id) {
  if (space_folder.empty()) return true;
  if (peer_id.empty()) return false;
  const std::string read_failed =
      "could not record that a human authorised this peer; if this handshake does not complete, the pairing will "
      "need doing again: ";
  // Held until the function returns, so that another holder of this lock cannot change the config
  // between the load and the save and have its change overwritten.
  auto lock = WorkspaceConfigLock::acquire(space_folder);
  if (!lock) {
    log::error("SYNC", "consent_persist_failed", read_failed + lock.error(), {{"space", space_folder}, {"peer", peer_id}});
    return false;
  }
  auto config = WorkspaceConfig::load(space_folder);
  if (!config) {
    log::error("SYNC", "consent_persist_failed", read_failed + config.error(), {{"space", space_folder}, {"peer", peer_id}});
    return false;
  }
  SyncConfig sync = config->sync ? *config->sync : fresh_sync_config();
  // A member needs no pending entry, so the config is left unwritten. A peer that is already
  // pending is not listed twice: consenting two times leaves one entry.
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

// Despite the name, this looks at pending consent and not at membership: once record_space_member
// has moved the peer to `trusted_peers`, the answer is false. report_incomplete_pairing relies on
// that to stay silent after a completed pairing.
bool is_trusted_space_member(const std::string& space_folder, const std::string& peer_id) {
  if (space_folder.empty()) return false;
  auto config = WorkspaceConfig::load(space_folder);
  if (!config || !config->sync) return false;
  return contains(config->sync->pending_consent, peer_id);
}

// ---- membership --------------------------------------------------------------------------

Announcement may_announce_space(const std::string& space_path, const std::string& peer_id, bool explicit_share) {
  // Membership is tested first, so a member is reported as Member even when sharing was asked for
  // explicitly. With an empty path neither list can be read, and explicit_share alone decides
  // between Allowed and Refused.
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
    log::warn("SYNC", "space_member_add_failed", "could not read the space config to record a member: " + config.error(),
              {{"space", space_path}});
    return;
  }
  SyncConfig sync = config->sync ? *config->sync : fresh_sync_config();
  if (!contains(sync.trusted_peers, peer_id)) sync.trusted_peers.push_back(peer_id);
  // Both edits go out in the same save, so the consent stops being pending in the step that
  // records the membership. Erasing a peer that was not pending does nothing.
  std::erase(sync.pending_consent, peer_id);
  config->sync = std::move(sync);
  if (auto saved = WorkspaceConfig::save(space_path, *config); !saved) {
    log::error("SYNC", "space_member_persist_failed",
               "could not record this peer as a member; the pairing will not survive a restart: " + saved.error(),
               {{"space", space_path}, {"peer", peer_id}});
  }
}

void report_incomplete_pairing(const std::string& space_path, const std::string& peer_id) {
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
  // A config without an id counts as no identity, whereas an empty name is passed on as it is.
  if (!config || config->id.empty()) return std::nullopt;
  return std::make_pair(config->id, config->name);
}

// ---- walk and subscription ---

std::pair<std::uint32_t, std::uint64_t> count_manifest_files(const std::vector<FileManifestEntry>& entries) {
  std::uint32_t files = 0;
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    // Folder entries are skipped for the count and the size: "docs/", "docs/a.txt" of 10 bytes and
    // "b.txt" of 5 bytes give {2, 15}.
    if (entry.relative_path.ends_with('/')) continue;
    ++files;
    total += entry.size;
  }
  return {files, total};
}

// ---- subscription ------------------------------------------------------------------------

SessionSubscription subscribe_session_deltas(const DeltaSender& delta_tx, const std::shared_ptr<SharedDeltaLog>& log,
                                             const std::string& peer_id) {
  return subscribe_deltas(delta_tx, log, peer_id);
}

// ---- after a session ---------------------------------------------------------------------

asio::awaitable<bool> release_connected_peer(PeerTables& peers, std::string peer_id, std::uint64_t generation) {
  auto connections = co_await peers.connections.lock();
  auto it = connections->find(peer_id);
  // The generation tells the ending session from a newer one with the same peer. If the entry
  // carries 5 and the caller passes 4, the entry stays and the result is false. Lookup and erase
  // share one lock, so the entry cannot be replaced in between.
  if (it == connections->end() || it->second.generation != generation) co_return false;
  connections->erase(it);
  co_return true;
}

asio::awaitable<void> mark_peer_disconnected(SpaceSyncManager& manager, std::string peer_id,
                                             std::optional<peernet::EndpointKey> key) {
  {
    // Each table is locked in turn and released before the next one, so no two of these locks are
    // held together.
    auto trusted = co_await manager.peers->trusted.lock();
    if (!trusted->contains(peer_id)) co_return;
  }
  if (!key) {
    auto discovered = co_await manager.peers->discovered.lock();
    if (auto it = discovered->find(peer_id); it != discovered->end()) key = it->second;
  }
  if (!key) co_return;
  // Assigning by peer id overwrites an entry already queued, which restarts its delay and sets its
  // attempts back to zero.
  auto queue = co_await manager.peers->reconnect_queue.lock();
  (*queue)[peer_id] = ReconnectEntry{runtime::now() + manager.settings.redial_delay, *key, 0};
}

}  // namespace vorn::sync

namespace vorn::sync {

// The path is taken by value because a coroutine may still need it after the caller's string is
// gone.
asio::awaitable<std::expected<std::vector<FileManifestEntry>, std::string>> schedule_file_manifest_walk(
    std::string space_path) {
  auto walk = [path = std::filesystem::path(space_path)] { return build_file_manifest(path); };
  auto job = runtime::spawn_blocking(std::move(walk));
  auto result = co_await job.join();
  // A failed join means the walk gave no result. Past this check, *result is the walk's own
  // outcome, list or error, and is handed on unchanged.
  if (!result) co_return std::unexpected("the file-manifest walk could not be scheduled: " + result.error().message);
  co_return std::move(*result);
}

}  // namespace vorn::sync
