/*
 * Prepares what a handshake says about a space (deletions, renames, members) and settles with the
 * peer which id each shared file has. Ids from the peer pass a syntax check, then a check for
 * duplicates in the peer's list, then one against the ids our other paths hold. Agreement first
 * runs on an unlocked read of the manifest, which decides whether there is work and which state
 * files to copy. It is then decided again on a fresh manifest under the lock. State files are
 * copied before the manifest is saved and the old ones removed after it, so a stop in between
 * leaves a spare copy and not a missing one.
 */
#include "sync/session/manifest_exchange.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_map>

#include "crdt/state_file.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/ignore.hpp"
#include "workspace/manifest.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

// A space without a manifest and one whose manifest can't be read both give an empty list, but
// only the second is logged. Paths the ignore rules cover are left out, so their deletions are not
// announced.
std::vector<DeletionEntry> deletions_for_wire(const fs::path& space_root) {
  auto loaded = workspace::SpaceManifest::load(space_root);
  if (!loaded) {
    log::warn("SYNC", "deletions_unavailable",
              "could not read this space's deletions for the handshake; the peer may send back a file we deleted: " +
                  workspace::manifest_read_error(loaded.error()).message,
              {{"space", space_root.string()}});
    return {};
  }
  if (!*loaded) return {};
  const auto rules = workspace::load_ignore_rules(space_root);
  std::vector<DeletionEntry> out;
  for (const auto& [path, record] : (*loaded)->deleted) {
    if (workspace::is_ignored(rules, path, false)) continue;
    DeletionEntry e;
    e.relative_path = path;
    // 64 hex digits make the 32 bytes of a Hash32. A record with an empty or malformed hash still
    // goes out, with its path and time but no hash set.
    if (record.content_hash.size() == 64) {
      if (auto bytes = util::from_hex(record.content_hash); bytes && bytes->size() == 32) {
        Hash32 h{};
        std::copy(bytes->begin(), bytes->end(), h.begin());
        e.content_hash = h;
      }
    }
    e.deleted_at = record.deleted_at;
    out.push_back(std::move(e));
  }
  if (out.size() > kMaxWireDeletions) {
    const std::size_t dropped = out.size() - kMaxWireDeletions;
    // Partitions so that the newest deletions come first, without sorting the whole list; only the
    // kept part is sorted afterwards. With a limit of 2 and times 5, 9 and 7, the entries for 9
    // and 7 stay and 5 is dropped. A list within the limit skips this and keeps the manifest's
    // order.
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kMaxWireDeletions), out.end(),
                     [](const DeletionEntry& a, const DeletionEntry& b) { return a.deleted_at > b.deleted_at; });
    out.resize(kMaxWireDeletions);
    std::sort(out.begin(), out.end(),
              [](const DeletionEntry& a, const DeletionEntry& b) { return a.deleted_at > b.deleted_at; });
    log::warn("SYNC", "deletions_truncated_for_wire",
              "this space holds more deletions than one handshake can carry; " + std::to_string(dropped) +
                  " of the oldest were not announced and those files may return",
              {{"space", space_root.string()}, {"dropped", std::to_string(dropped)}});
  }
  return out;
}

std::vector<RenameEntry> renames_for_wire(const fs::path& space_root) {
  auto loaded = workspace::SpaceManifest::load(space_root);
  if (!loaded) {
    log::warn("SYNC", "renames_unavailable",
              "could not read this space's renames for the handshake; the peer may see a renamed file as two files: " +
                  workspace::manifest_read_error(loaded.error()).message,
              {{"space", space_root.string()}});
    return {};
  }
  if (!*loaded) return {};
  std::vector<RenameEntry> out;
  for (const auto& [id, record] : (*loaded)->renamed) {
    // A rename is matched by file id, so a record without one would tell the peer nothing it could
    // apply.
    if (id.empty()) continue;
    out.push_back(RenameEntry{id, record.from, record.to, record.seq});
  }
  return out;
}

bool is_plain_file_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it and an id with an embedded NUL would pass.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Narrower than a plain file name: lowercase hex digits and dashes up to the length limit. "3f-a0"
// passes, "3F-A0" and "notes" do not.
bool is_peer_file_id(std::string_view id) {
  if (!is_plain_file_id(id) || id.size() > kMaxPeerFileIdLength) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

void refuse_peer_file_id(std::string_view relative_path, std::string_view id, std::string_view why) {
  log::warn("SYNC", "peer_file_id_refused", "refusing a file id from the peer: " + std::string(why),
            {{"path", paths::lossy_utf8(relative_path)}, {"file_id", paths::lossy_utf8(id)}});
}

bool accept_peer_file_id(std::string_view relative_path, std::string_view id) {
  if (!is_plain_file_id(id)) {
    // The id would name a file outside the states folder.
    log::warn("SYNC", "peer_file_id_refused", "refusing a file id from the peer that is not a plain file name",
              {{"path", paths::lossy_utf8(relative_path)}, {"file_id", paths::lossy_utf8(id)}});
    return false;
  }
  if (!is_peer_file_id(id)) {
    // Its state file might not be savable (a name too long for the file system).
    refuse_peer_file_id(relative_path, id, "not an id this device could have minted");
    return false;
  }
  return true;
}

namespace {

// The id the path ends with when ours is `ours` and the peer's `theirs`; nullopt keeps ours.
std::optional<std::string> decide(const std::string& ours, const std::string& theirs, bool take_peer_ids) {
  // The peer's id is never empty here, since entries without one were skipped when the map was
  // built, so a file of ours without an id always gains one.
  if (ours.empty()) return theirs;
  if (take_peer_ids) {
    if (ours == theirs) return std::nullopt;
    return theirs;
  }
  // Both sides can reach the same id without another message: with "a1" here and "b2" there, this
  // side keeps "a1", and a peer applying the same rule takes "a1".
  if (ours.compare(theirs) <= 0) return std::nullopt;  // byte order; the shorter of a tie is smaller
  return theirs;
}

// The state file of an id; nullopt for an id that names no plain file in the states folder.
std::optional<fs::path> sidecar_of(const fs::path& root, const std::string& id) {
  auto path = crdt::sidecar_path(root, id);
  if (!path || !*path) return std::nullopt;
  return **path;
}

// Looks at the link itself, so a dangling symlink counts as existing and is not taken for a free
// name.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

// Returns only the paths whose id was changed in the saved manifest, so an empty result means the
// ids already agreed or none could be taken. An error is returned when the manifest can't be read,
// locked or saved.
std::expected<AgreedIdentities, std::string> record_agreed_identities(
    const fs::path& space_root, const std::vector<FileManifestEntry>& peer_entries, bool take_peer_ids) {
  // 1. The peer's map: path -> id, files only, the later entry of a path counting.
  std::map<std::string, std::string> peer_ids;
  for (const auto& e : peer_entries) {
    if (e.relative_path.ends_with('/') || !e.file_id || e.file_id->empty()) continue;
    if (!accept_peer_file_id(e.relative_path, *e.file_id)) {
      // The later entry of a path counts, so a refused id also withdraws one accepted earlier for
      // the same path.
      peer_ids.erase(e.relative_path);
      continue;
    }
    peer_ids[e.relative_path] = *e.file_id;
  }
  // One id for two of the peer's paths would give two of ours one state: neither is taken.
  {
    // Counted in full before anything is erased: if a.md and b.md both come with id "7f", the
    // count stays 2 and both are dropped, not just the first one met.
    std::unordered_map<std::string, std::size_t> uses;
    for (const auto& [path, id] : peer_ids) ++uses[id];
    for (auto it = peer_ids.begin(); it != peer_ids.end();) {
      if (uses[it->second] > 1) {
        refuse_peer_file_id(it->first, it->second, "the peer lists it for more than one path");
        it = peer_ids.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (peer_ids.empty()) return AgreedIdentities{};

  // 2. Our manifest, read without the lock.
  auto loaded = workspace::SpaceManifest::load(space_root);
  if (!loaded) {
    return std::unexpected("refusing to reconcile identities: " +
                           workspace::manifest_read_error(loaded.error()).message);
  }
  workspace::SpaceManifest current = *loaded ? std::move(**loaded) : workspace::SpaceManifest{};

  // 4. Would anything change? An id that another of our paths holds is never taken: both files
  // would share one state, and loading one would replace the other's history.
  std::vector<std::pair<std::string, std::string>> giving_way;  // (our id, the agreed id)
  bool any = false;
  const auto holders = file_id_holders(current);
  for (auto entry = peer_ids.begin(); entry != peer_ids.end();) {
    const auto& [path, theirs] = *entry;
    auto it = current.files.find(path);
    // Such a path stays in the map although nothing changes for it now; the locked pass looks at
    // it again, as the manifest may have changed by then.
    if (it == current.files.end() || !decide(it->second.crdt_id, theirs, take_peer_ids)) {
      ++entry;
      continue;
    }
    if (held_by_another_path(holders, theirs, path)) {
      refuse_peer_file_id(path, theirs, "another file here holds it");
      entry = peer_ids.erase(entry);
      continue;
    }
    ++entry;
    any = true;
    // An entry of ours without an id has no state file to carry over, so only the manifest will
    // change for it.
    if (!it->second.crdt_id.empty()) giving_way.emplace_back(it->second.crdt_id, theirs);
  }
  // When the ids already agree, this avoids taking the lock and rewriting the manifest.
  if (!any) return AgreedIdentities{};

  // 5. Copy the stored state to the agreed id before the manifest names it.
  std::vector<std::string> to_remove;
  for (const auto& [ours, theirs] : giving_way) {
    const auto from_path = sidecar_of(space_root, ours);
    const auto to_path = sidecar_of(space_root, theirs);
    if (!from_path || !to_path) continue;
    const fs::path& from = *from_path;
    const fs::path& to = *to_path;
    // With no state of ours there is nothing to copy, and a state file already under the agreed id
    // is not overwritten. In both cases our id is not queued for removal.
    if (!exists_no_follow(from) || exists_no_follow(to)) continue;
    // A state file is replaced whole or not at all, also when it is a copy.
    std::expected<void, std::string> copied = [&]() -> std::expected<void, std::string> {
      auto bytes = platform::read_file(from);
      if (!bytes) return std::unexpected(bytes.error().message);
      return platform::atomic_write(to, *bytes);
    }();
    if (!copied) {
      std::string path;
      // The log wants a path but only the ids are at hand. At most one path matches, because ids
      // listed for several paths were dropped above.
      for (const auto& [p, id] : peer_ids)
        if (id == theirs) path = p;
      log::warn("SYNC", "file_id_sidecar_copy_failed",
                "could not move CRDT state to the agreed identity, leaving it: " + copied.error(), {{"path", path}});
      continue;
    }
    to_remove.push_back(ours);
  }

  // 6-8. Under the lock, on a fresh manifest.
  AgreedIdentities agreed_ids;
  {
    auto lock = workspace::ManifestLock::acquire(space_root);
    if (!lock) return std::unexpected("failed to record agreed identities: " + lock.error().message);
    // The earlier read was made without the lock, so saving it here could undo what another writer
    // stored since. Each id is therefore decided anew against this copy.
    auto fresh = workspace::SpaceManifest::load_or_new(space_root, current.space_id);
    if (!fresh) {
      return std::unexpected("failed to record agreed identities: " +
                             workspace::manifest_read_error(fresh.error()).message);
    }
    const auto fresh_holders = file_id_holders(*fresh);
    for (const auto& [path, theirs] : peer_ids) {
      auto it = fresh->files.find(path);
      if (it == fresh->files.end()) continue;
      if (auto agreed = decide(it->second.crdt_id, theirs, take_peer_ids)) {
        if (held_by_another_path(fresh_holders, *agreed, path)) continue;  // taken meanwhile: ours stays
        it->second.crdt_id = *agreed;
        agreed_ids.emplace_back(path, *agreed);
      }
    }
    if (auto saved = fresh->save(space_root); !saved) {
      return std::unexpected("failed to record agreed identities: " + saved.error().message);
    }
  }

  // 9. The state now lives under the agreed id.
  for (const auto& id : to_remove) {
    std::error_code ec;
    if (auto path = sidecar_of(space_root, id)) fs::remove(*path, ec);
  }
  if (!agreed_ids.empty()) {
    const std::string count = std::to_string(agreed_ids.size());
    log::info("SYNC", "file_ids_agreed", "agreed identity with the peer for " + count + " file(s)", {{"count", count}});
  }
  return agreed_ids;
}

// Turns path -> id around. The value is a list because a manifest may already hold one id for
// several paths; empty ids are left out, or all files without an id would seem to share one.
FileIdHolders file_id_holders(const workspace::SpaceManifest& manifest) {
  FileIdHolders out;
  for (const auto& [path, meta] : manifest.files)
    if (!meta.crdt_id.empty()) out[meta.crdt_id].push_back(path);
  return out;
}

// The path itself does not count as a holder: with "7f" held only by a.md, the answer is false for
// a.md and true for b.md.
bool held_by_another_path(const FileIdHolders& holders, const std::string& id, const std::string& path) {
  auto it = holders.find(id);
  if (it == holders.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& p) { return p != path; });
}

// An empty root, an unreadable config and a config without a sync section all give an empty set,
// so a caller can't tell them apart; only the unreadable one is logged.
std::set<std::string> read_space_members(const fs::path& space_root) {
  if (space_root.empty()) return {};
  auto config = workspace::WorkspaceConfig::load(space_root);
  if (!config) {
    log::debug("SYNC", "space_members_unreadable",
               "no member list for this space; announcing nothing: " + config.error(),
               {{"space", space_root.string()}});
    return {};
  }
  if (!config->sync) return {};
  return {config->sync->trusted_peers.begin(), config->sync->trusted_peers.end()};
}

}  // namespace vorn::sync
