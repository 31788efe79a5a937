/*
 * Renames a file so that disk, manifest and CRDT blob change together or are put back.
 * `rename_file_in_space` first refuses busy, malformed, missing, occupied or escaping paths, then
 * takes the manifest lock and changes the manifest in memory through `move_entry_recorded`, which
 * calls `note_rename`. Blob and file move next, the save comes last, and the event goes out after
 * the lock is released. `folder_rename_moves` only computes key pairs and changes nothing.
 */
#include "workspace/operations.hpp"

#include <chrono>
#include <system_error>

#include "paths.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "workspace/names_in_flight.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::workspace {

namespace fs = std::filesystem;

namespace {

// Compares whole components, not text: with root "/a/space", "/a/space/x" is inside but
// "/a/space2" is not. The root itself counts as inside. Both paths must already be canonical,
// since ".." and links are not resolved here.
bool inside(const fs::path& canonical_root, const fs::path& candidate) {
  auto r = canonical_root.begin();
  auto c = candidate.begin();
  for (; r != canonical_root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// Whether the folder that holds `target` lies inside the root once links are followed.
bool parent_stays_inside(const fs::path& canonical_root, const fs::path& target) {
  std::error_code ec;
  // The weak form accepts a parent that does not exist yet, resolving links in the part that does.
  // The last component is left out because a rename acts on a link itself, not on its target.
  const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
  return !ec && inside(canonical_root, parent);
}

}  // namespace

std::optional<std::string> refuse_path_error(std::string_view relative_path, std::string_view verb) {
  auto checked = workspace::check_space_relative_path(relative_path);
  if (checked) return std::nullopt;
  return "refusing to " + std::string(verb) + " " + std::string(relative_path) + ": " +
         std::string(workspace::reason(checked.error()));
}

bool note_rename(SpaceManifest& manifest, const std::string& crdt_id, const std::string& from, const std::string& to,
                 std::uint64_t now) {
  if (crdt_id.empty() || from == to) return false;
  auto kept = manifest.renamed.find(crdt_id);
  // Repeating the last recorded move changes neither `seq` nor the time, so a repeated call leaves
  // the manifest as it was.
  if (kept != manifest.renamed.end() && kept->second.from == from && kept->second.to == to) return false;
  RenameRecord record;
  record.from = from;
  record.to = to;
  // Each id has one record, and a newer move replaces it: a to b gives seq 1, then b to c leaves
  // just b to c with seq 2.
  record.seq = kept == manifest.renamed.end() ? 1 : kept->second.seq + 1;
  record.renamed_at = now;
  manifest.renamed.insert_or_assign(crdt_id, std::move(record));
  return true;
}

std::optional<std::string> move_entry_recorded(SpaceManifest& manifest, const std::string& from, const std::string& to,
                                               std::uint64_t now) {
  // The new name is in use again, so its deletion record goes even when `from` has no entry.
  manifest.deleted.erase(to);
  auto node = manifest.files.extract(from);
  if (node.empty()) return std::nullopt;
  // Copied before the next line moves the whole `FileMeta`, id included, out of the node.
  const std::string crdt_id = node.mapped().crdt_id;
  manifest.files.insert_or_assign(to, std::move(node.mapped()));
  if (crdt_id.empty()) return std::nullopt;
  note_rename(manifest, crdt_id, from, to, now);
  return crdt_id;
}

std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Separators are encoded too, so every blob lies flat in one folder: "notes/a b.md" becomes
// "notes%2Fa%20b.md.yjs".
std::string crdt_blob_name(std::string_view relative_path) { return util::percent_encode(relative_path) + ".yjs"; }

std::expected<void, std::string> rename_file_in_space(const events::EventSink& events, const std::string& space_root,
                                                      const std::string& space_id, const std::string& old_relative,
                                                      const std::string& new_relative) {
  const fs::path root(space_root);
  if (auto busy = refuse_name_in_flight(root / new_relative)) return std::unexpected(*busy);
  log::info("WORKSPACE", "rename_attempt", "Attempting rename: " + old_relative + " -> " + new_relative);
  if (auto refused = refuse_path_error(old_relative, "rename")) return std::unexpected(*refused);
  if (auto refused = refuse_path_error(new_relative, "rename to")) return std::unexpected(*refused);
  // Dereferencing is sound here because `resolve_in_space` repeats the check both paths have just
  // passed.
  const fs::path old_path = *workspace::resolve_in_space(root, old_relative);
  const fs::path new_path = *workspace::resolve_in_space(root, new_relative);

  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link counts as an existing source here
  // and as an occupied target below.
  if (!fs::exists(fs::symlink_status(old_path, ec))) {
    return std::unexpected("Source file does not exist: " + old_relative);
  }
  if (fs::exists(fs::symlink_status(new_path, ec)))
    return std::unexpected("Target path already exists: " + new_relative);
  // Neither name may reach outside the space through a linked folder.
  const fs::path canonical_root = fs::weakly_canonical(root, ec);
  if (ec || !parent_stays_inside(canonical_root, old_path)) {
    return std::unexpected("refusing to rename " + old_relative + ": the path leads out of the space");
  }
  if (!parent_stays_inside(canonical_root, new_path)) {
    return std::unexpected("refusing to rename to " + new_relative + ": the path leads out of the space");
  }

  // The manifest stays locked from its load to its save, and the file moves on disk in between,
  // before the save: a watcher pass can never load a manifest that names the new path while its
  // listing still finds the old one, which it would take for a deletion and a creation.
  {
    auto fail = [&](const std::string& error) {
      return std::unexpected("refusing to rename " + old_relative + ": " + error);
    };
    if (auto made = paths::ensure_states_dir(root); !made) return fail(made.error().message);
    auto lock = ManifestLock::acquire(root);
    if (!lock) return fail(lock.error().message);
    auto manifest = SpaceManifest::load_or_new(root, space_id);
    if (!manifest) return fail(manifest_read_error(manifest.error()).message);
    // The entry keeps its id under the new name, and the RenameRecord tells peers that missed the
    // announcement that the file moved rather than went.
    const bool had_entry = manifest->files.contains(old_relative);
    // Changes the loaded copy alone; an early return before the save leaves the manifest on disk
    // untouched.
    move_entry_recorded(*manifest, old_relative, new_relative, unix_now());
    if (!had_entry)
      log::warn("WORKSPACE", "rename_not_in_manifest", "File not found in manifest during rename: " + old_relative);

    const fs::path blobs = paths::vorn_dir(root) / paths::kCrdtDir;
    const fs::path old_blob = blobs / crdt_blob_name(old_relative);
    const fs::path new_blob = blobs / crdt_blob_name(new_relative);
    bool blob_moved = false;
    if (fs::exists(fs::symlink_status(old_blob, ec))) {
      fs::rename(old_blob, new_blob, ec);
      // A blob that cannot move does not stop the rename. `blob_moved` then stays false, so
      // `move_back` will not touch it.
      if (ec) log::error("WORKSPACE", "rename_state_move_failed", "Failed to move CRDT blob: " + ec.message());
      blob_moved = !ec;
    }
    // The file and its blob keep their old names when either step fails.
    auto move_back = [&](bool file_moved) {
      std::error_code ignored;
      if (file_moved) fs::rename(new_path, old_path, ignored);
      if (blob_moved) fs::rename(new_blob, old_blob, ignored);
    };
    fs::rename(old_path, new_path, ec);
    if (ec) {
      const std::string failure = ec.message();
      // The file has not moved, so at most the blob goes back; after a failed save both do.
      move_back(false);
      return std::unexpected(failure);
    }
    if (auto saved = manifest->save(root); !saved) {
      move_back(true);
      return fail(saved.error().message);
    }
  }

  util::Json payload = util::Json::object();
  payload["oldPath"] = (root / old_relative).string();
  payload["newPath"] = (root / new_relative).string();
  events::emit_sync_event(events, "workspace-file-renamed", payload);
  return {};
}

std::vector<std::pair<std::string, std::string>> folder_rename_moves(const std::map<std::string, FileMeta>& files,
                                                                     std::string_view old_path,
                                                                     std::string_view old_prefix,
                                                                     std::string_view new_path,
                                                                     std::string_view new_prefix) {
  std::vector<std::pair<std::string, std::string>> moves;
  // The caller must pass prefixes that end in the separator. With "docs", "docs/" and "notes",
  // "notes/", the key "docs/a.md" becomes "notes/a.md", while "docs2/a.md" matches neither test
  // and is left out. Moves are collected instead of applied, so the map is not changed while it is
  // walked.
  for (const auto& [key, meta] : files) {
    if (key == old_path) {
      moves.emplace_back(key, std::string(new_path));
    } else if (key.starts_with(old_prefix)) {
      moves.emplace_back(key, std::string(new_prefix) + key.substr(old_prefix.size()));
    }
  }
  return moves;
}

std::optional<std::string> refuse_name_in_flight(const fs::path& absolute_target) {
  if (!is_name_in_flight(absolute_target)) return std::nullopt;
  // The last component, also when the path ends in separators (".../NOTES.md/").
  std::string text = absolute_target.string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  std::string name = fs::path(text).filename().string();
  if (name == "/") name.clear();
  // File names on disk can hold arbitrary bytes; the round trip runs only for invalid names, to
  // keep the message valid UTF-8.
  if (!util::is_valid_utf8(name)) name = util::encode_utf8(util::decode_utf8(name));
  return "A connected device has a file named " + name +
         " and is sending it now; choose another name, or wait for it to arrive";
}

}  // namespace vorn::workspace
