/*
 * Keeps the set of trusted peer ids in a JSON file and adds to it when trust is granted.
 * load_trusted_peers reads the file through parse_trusted_peers and falls back to an empty set
 * when it cannot use it; save_trusted_peers writes the whole set each time. grant_trust changes
 * the shared set and saves it under one lock, then starts a probe if the peer's key is already
 * known.
 */
#include "sync/session/trusted_peers.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

// ---- trusted-peer store ------------------------------------------------------------------

std::expected<TrustedPeersStore, std::string> parse_trusted_peers(std::string_view text) {
  auto parsed = util::parse_json_strict(text, util::RepeatedKeys::RefuseAtTop);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const util::Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  TrustedPeersStore store;
  // A missing or null schema is accepted and left empty; load_trusted_peers takes that as the mark
  // of the old format.
  if (auto it = doc.find("schema"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      return std::unexpected(std::string("invalid type for `schema`: expected u32"));
    }
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      // The range is checked before the cast, which would otherwise turn 4294967296 into 0.
      if (v > UINT32_MAX) return std::unexpected(std::string("invalid value for `schema`: expected u32"));
      store.schema = static_cast<std::uint32_t>(v);
    } else {
      auto v = it->get<std::int64_t>();
      // The signed branch must also refuse negatives, since a cast would turn -1 into 4294967295.
      if (v < 0 || v > INT64_C(4294967295))
        return std::unexpected(std::string("invalid value for `schema`: expected u32"));
      store.schema = static_cast<std::uint32_t>(v);
    }
  }
  auto peers = doc.find("peers");
  // The list itself is required, but it may be empty.
  if (peers == doc.end()) return std::unexpected(std::string("missing field `peers`"));
  if (!peers->is_array()) return std::unexpected(std::string("invalid type for `peers`: expected a sequence"));
  for (const auto& p : *peers) {
    // One entry of the wrong type rejects the whole document, so a partly read list is never
    // returned.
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
    // Written as an explicit null, which parse_trusted_peers reads back as an empty schema.
    doc["schema"] = nullptr;
  }
  doc["peers"] = util::Json::array();
  for (const auto& p : store.peers) doc["peers"].push_back(p);
  return util::write_json_pretty(doc);
}

std::set<std::string> load_trusted_peers(const fs::path& data_dir) {
  const fs::path path = data_dir / kTrustedPeersFile;
  auto text = platform::read_file(path);
  if (!text) {
    // A missing file is the normal state before the first pairing, so it gives an empty set
    // without an error in the log.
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
  if (!store->schema) {
    const fs::path kept = data_dir / kTrustedPeersPre08File;
    std::error_code ec;
    // The old file is moved aside rather than deleted. If the move fails, the error code only
    // changes the logged saved field and the result is still empty; the file then stays in place
    // and the next load comes through here again.
    fs::rename(path, kept, ec);
    log::warn(
        "SYNC", "trusted_peers_wiped_for_migration",
        "this device's " + std::to_string(store->peers.size()) +
            " pairing(s) predate per-space trust and have been cleared; each device must pair again once",
        {{"peers", std::to_string(store->peers.size())}, {"kept", kept.string()}, {"saved", ec ? "false" : "true"}});
    return {};
  }
  // The set sorts the ids and drops repeated ones.
  return std::set<std::string>(store->peers.begin(), store->peers.end());
}

void save_trusted_peers(const fs::path& data_dir, const std::set<std::string>& peers) {
  std::error_code ec;
  // The error code overload is used so that a failure here does not throw.
  fs::create_directories(data_dir, ec);
  // Schema 1 is always written; without it the next load would treat the file as the old format
  // and clear the pairings.
  TrustedPeersStore store{1, std::vector<std::string>(peers.begin(), peers.end())};
  std::string text;
  try {
    text = trusted_peers_to_json(store);
  } catch (const std::exception& e) {
    log::error("SYNC", "trusted_peers_encode_failed",
               std::string("could not encode the trusted-peer list: ") + e.what());
    // Returning before the file is touched leaves the previously saved list as it was.
    return;
  }
  const fs::path path = data_dir / kTrustedPeersFile;
  // Mode 0600 lets only the owner read and write the file. A failure is logged and not returned,
  // so the caller's set in memory stays changed.
  if (auto saved = platform::replace_file(path, text, 0600); !saved) {
    log::error("SYNC", "trusted_peers_save_failed",
               "could not save the trusted-peer list; this pairing will not survive a restart: " + saved.error(),
               {{"path", path.string()}});
  }
}

// ---- trust -------------------------------------------------------------------------------

asio::awaitable<void> grant_trust(SpaceSyncManager& manager, std::string peer_id) {
  {
    auto trusted = co_await manager.peers->trusted.lock();
    trusted->insert(peer_id);
    // The blocking job gets its own copy, so it never touches the shared set from another thread.
    std::set<std::string> snapshot = *trusted;
    auto save = [dir = manager.data_dir, snapshot = std::move(snapshot)] { save_trusted_peers(dir, snapshot); };
    // Saved while the lock is held, so that the files follow the order of the changes.
    auto job = runtime::spawn_blocking(std::move(save));
    co_await job.join();
  }
  // The key is copied out so that the probe starts with neither lock held. The first lock is
  // released before the second is taken.
  std::optional<peernet::EndpointKey> key;
  {
    auto discovered = co_await manager.peers->discovered.lock();
    if (auto it = discovered->find(peer_id); it != discovered->end()) key = it->second;
  }
  // Trust is already granted and the save has been attempted by now; only the exchange of names
  // has to wait.
  if (!key) {
    log::debug("SYNC", "grant_trust_undiscovered",
               "grant_trust: " + peer_id +
                   " is not in the discovered list; its name will appear on the next discovery");
    co_return;
  }
  log::info("SYNC", "grant_trust_probe", "grant_trust: " + peer_id + " is now trusted — re-probing to exchange names");
  // The callback may be unset, in which case no probe is started.
  if (manager.start_probe) manager.start_probe(peer_id, *key);
}

}  // namespace vorn::sync
