/*
 * Maps file paths to the ids recorded in a space's manifest, and records new ids where there are
 * none. Lookups first go without the manifest lock, through a process-wide cache of parsed
 * manifests that are shared as const, so a reader keeps its manifest while another thread replaces
 * the entry. When an id has to be recorded, the manifest is loaded again under the lock, searched
 * once more, changed and saved. A newly made id is handed out only after that save has succeeded.
 */
#include "crdt/file_lookup.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "paths.hpp"
#include "platform/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "workspace/file_ids.hpp"
#include "workspace/manifest.hpp"
#include "workspace/manifest_generation.hpp"

namespace vorn::crdt {

namespace fs = std::filesystem;
using workspace::SpaceManifest;

namespace {

// What identifies one version of the manifest file without reading it.
struct FileIdentity {
  // Device and inode tell a file renamed into place from the one it replaced; size and the two
  // times show a rewrite in place.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  // Tells apart two saves that leave the other fields equal, such as a rewrite of the same length
  // within one tick of the file clock.
  std::uint64_t generation = 0;  // this process's saves of the manifest when it was taken
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& root, const fs::path& file) {
  // Read before the stat: if a save lands in between, the identity carries the older number, fails
  // to match next time and the file is read again.
  const std::uint64_t generation = workspace::manifest_save_generation(root);
  struct stat st {};
  // Without an identity the caller cannot use the cache by identity and goes on to read the text.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim), generation};
}

// The three fields are stored together. An entry without an identity never matches by identity,
// but can still be matched by its text.
struct CachedManifest {
  std::optional<FileIdentity> identity;
  std::string text;
  std::shared_ptr<const SpaceManifest> manifest;
};

// Manifest path -> the text last parsed and its manifest. Keys compare as paths. A file whose
// identity is unchanged and that no save of this process has touched since is not read again:
// a lookup costs a stat, not the whole text, however large the space.
struct ParseCache {
  std::mutex mutex;
  std::map<fs::path, CachedManifest> entries;
};
// Entries are replaced but not removed, so the cache holds at most one manifest for each path.
// Take `mutex` before touching `entries`.
ParseCache& parse_cache() {
  static ParseCache c;
  return c;
}

std::shared_ptr<const SpaceManifest> cached_by_identity(const fs::path& manifest_file, const FileIdentity& identity) {
  auto& cache = parse_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(manifest_file);
  if (it != cache.entries.end() && it->second.identity && *it->second.identity == identity) return it->second.manifest;
  return nullptr;
}

// Second chance after the identity did not match: when the text is the same, as after a mere touch
// of the file, the old parse is kept and only its identity is renewed.
std::shared_ptr<const SpaceManifest> cached_parse(const fs::path& manifest_file, const std::string& text,
                                                  const std::optional<FileIdentity>& identity) {
  auto& cache = parse_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(manifest_file);
    if (it != cache.entries.end() && it->second.text == text) {
      it->second.identity = identity;
      return it->second.manifest;
    }
  }
  // Parsing runs outside the mutex so that a large manifest does not hold up other lookups. Two
  // threads may parse the same text at once; each returns its own result and the later one stays
  // in the cache.
  auto parsed = SpaceManifest::from_json(text);
  if (!parsed) return nullptr;
  auto shared = std::make_shared<const SpaceManifest>(std::move(*parsed));
  std::lock_guard lock(cache.mutex);
  cache.entries[manifest_file] = CachedManifest{identity, text, shared};
  return shared;
}

// symlink_status does not follow links, so a dangling link counts as an entry. The kind of entry
// is not checked, and a failed query counts as no entry.
bool has_entry(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// The space id of "workspace.json", used only to start a manifest that does not exist yet.
std::string workspace_space_id(const fs::path& root) {
  auto text = platform::read_file(paths::vorn_dir(root) / paths::kWorkspaceFile);
  if (!text) return {};
  auto parsed = util::parse_json(*text);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("id");
  return (it != parsed->end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The manifest as last saved, read through the parse cache; nullptr when there is none.
std::shared_ptr<const SpaceManifest> current_manifest(const fs::path& root) {
  const fs::path manifest_file = workspace::manifest_path(root);
  std::shared_ptr<const SpaceManifest> manifest;
  // Taken before the text is read: a file replaced in between is read again next time.
  const auto identity = identity_of(root, manifest_file);
  if (identity) manifest = cached_by_identity(manifest_file, *identity);
  if (!manifest) {
    if (auto text = platform::read_file(manifest_file)) manifest = cached_parse(manifest_file, *text, identity);
  }
  if (!manifest) {
    // Reached when the text could not be read or parsed. What this load returns is not put in the
    // cache.
    auto loaded = SpaceManifest::load(root);
    if (loaded && *loaded) manifest = std::make_shared<const SpaceManifest>(std::move(**loaded));
  }
  return manifest;
}

// Gives "" alike for no manifest, no entry and an entry with an empty id. The caller then settles
// the matter under the manifest lock.
std::string lookup_unlocked(const fs::path& root, const std::string& rel) {
  auto manifest = current_manifest(root);
  if (!manifest) return {};
  auto it = manifest->files.find(rel);
  return it == manifest->files.end() ? std::string() : it->second.crdt_id;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> file_ids_for_paths(
    const fs::path& root, const std::vector<std::string>& relative_paths) {
  std::vector<std::string> ids(relative_paths.size());
  bool complete = true;
  if (auto known = current_manifest(root)) {
    for (std::size_t i = 0; i < relative_paths.size(); ++i) {
      auto it = known->files.find(relative_paths[i]);
      if (it != known->files.end()) ids[i] = it->second.crdt_id;
      // An entry that exists with an empty id counts as lacking one, and a single such path sends
      // the whole list to the locked pass.
      if (ids[i].empty()) complete = false;
    }
  } else {
    // With no manifest, an empty list is answered at once, without taking the lock or creating a
    // manifest.
    complete = relative_paths.empty();
  }
  if (complete) return ids;
  auto lock = workspace::ManifestLock::acquire(root);
  if (!lock) return std::unexpected(lock.error().message);
  auto manifest = SpaceManifest::load_or_new(root, workspace_space_id(root));
  if (!manifest) return std::unexpected(workspace::manifest_read_error(manifest.error()).message);
  // Every path is looked up again, because another writer may have recorded ids since the first
  // pass; what the locked manifest says overwrites the earlier answers.
  for (std::size_t i = 0; i < relative_paths.size(); ++i) {
    // operator[] adds the entry when there is none. A path listed twice therefore gets one id: the
    // second round finds the id the first one set.
    workspace::FileMeta& meta = manifest->files[relative_paths[i]];
    if (meta.crdt_id.empty()) meta.crdt_id = workspace::next_file_id(root);
    ids[i] = meta.crdt_id;
  }
  if (auto saved = manifest->save(root); !saved) return std::unexpected(saved.error().message);
  return ids;
}

// The search starts at the parent, so a folder passed as `path` is not tested itself. For
// "/s/notes/a.md" it tries "/s/notes", "/s" and "/". It ends at the root, which is its own parent,
// or at the empty path when `path` is relative.
std::optional<fs::path> find_space_root(const fs::path& path) {
  for (fs::path dir = path.parent_path();; dir = dir.parent_path()) {
    if (!dir.empty() && has_entry(dir / paths::kVornDir)) return dir;
    if (dir.empty() || dir == dir.parent_path()) return std::nullopt;
  }
}

FileIdAnswer file_id_for_path(const fs::path& path, std::optional<std::string_view> given_id) {
  // An empty given id is treated as none, so that it is never recorded as an id.
  if (given_id && given_id->empty()) given_id.reset();
  auto found_root = find_space_root(path);
  if (!found_root) return {};
  const fs::path root = std::move(*found_root);
  fs::path relative = path.lexically_relative(root);
  // Such a path has no key in the manifest, so the answer names the space but no id.
  if (relative.empty() || *relative.begin() == "..") return {root, ""};
  std::string rel = paths::lossy_utf8(relative.generic_string());
  // Manifest keys use forward slashes: "notes\a.md" and "notes/a.md" must find the same entry.
  for (auto& c : rel)
    if (c == '\\') c = '/';

  // A given id skips this quick lookup, yet it does not override the manifest: under the lock it
  // is used only where no id is recorded.
  if (!given_id) {
    std::string id = lookup_unlocked(root, rel);
    if (!id.empty()) return {root, id};
  }

  std::error_code ec;
  // Folders get no entry. A path that does not exist passes this test, so an id can be recorded
  // before the file is there.
  if (fs::is_directory(path, ec)) return {root, ""};
  // Drops any id already made, since an id that was not saved would not be found by the next
  // lookup.
  auto fail = [&](const std::string& error) -> FileIdAnswer {
    log::error("CRDT", "manifest_save_failed", "could not persist the space manifest: " + error,
               {{"root", root.string()}, {"path", path.string()}});
    return {root, ""};
  };
  auto lock = workspace::ManifestLock::acquire(root);
  if (!lock) return fail(lock.error().message);
  auto manifest = SpaceManifest::load_or_new(root, workspace_space_id(root));
  if (!manifest) return fail(workspace::manifest_read_error(manifest.error()).message);
  std::string id;
  auto it = manifest->files.find(rel);
  // Called only once an id is known to be needed, so that none is minted for a file that has one.
  auto fresh = [&] { return given_id ? std::string(*given_id) : workspace::next_file_id(root); };
  // Looked up again under the lock: another writer may have recorded the id since the unlocked
  // lookup, and that one wins.
  if (it != manifest->files.end()) {
    if (it->second.crdt_id.empty()) it->second.crdt_id = fresh();
    id = it->second.crdt_id;
  } else {
    workspace::FileMeta meta;
    meta.crdt_id = fresh();
    id = meta.crdt_id;
    manifest->files.emplace(rel, std::move(meta));
  }
  if (auto saved = manifest->save(root); !saved) return fail(saved.error().message);
  return {root, id};
}

}  // namespace vorn::crdt
