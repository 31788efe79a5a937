/*
 * Builds the list of files and folders that one device compares with another. A listing pass
 * appends entries in walk order and notes which ones are regular files, then a parallel pass reads
 * those files and fills in size and content hash. build_file_manifest drops ignored paths, has
 * empty ids filled in the saved space manifest, reloads that manifest and copies its ids into the
 * entries. A second parallel pass then hashes the stored CRDT history of each entry that got an
 * id. Both parallel passes rely on the entry vector keeping its size while they run.
 */
#include "sync/blobs/file_manifest.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "crdt/bridge.hpp"
#include "platform/files.hpp"
#include "sync/blobs/storage.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "workspace/file_ids.hpp"
#include "workspace/file_kind.hpp"
#include "workspace/ignore.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;

namespace {

// Works on the path text alone, without touching the disk. With root "/s", "/s/a/b.txt" gives
// "a/b.txt", while "/t/x" gives "../t/x" and is refused because its first part is "..". An empty
// result means no relative form exists, for example between an absolute and a relative path.
std::expected<std::string, std::string> relative_to(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path rel = p.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") {
    return std::unexpected("strip_prefix failed: " + p.string() + " is not under " + root.string());
  }
  std::string text = paths::lossy_utf8(rel.generic_string());
  for (auto& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

namespace {

struct FileToRead {
  std::size_t entry;  // its index in the walk's entries
  fs::path path;
};

// The walk without the reads: every regular file's entry is left without its size and hash, and
// its index and path go to `files`.
std::expected<void, std::string> list_space_files(const fs::path& root, const fs::path& folder,
                                                  std::vector<FileManifestEntry>& out, std::vector<FileToRead>& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("Failed to read dir " + folder.string() + ": " + ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the listing ended unreadably: what was listed stands
    const fs::path item = it->path();
    const std::string name = paths::lossy_utf8(item.filename().string());
    // Tested before the status call, so a dot-folder is passed over together with everything below
    // it.
    if (!name.empty() && name.front() == '.' && name != paths::kIgnoreFile) continue;
    std::error_code st_ec;
    // symlink_status reports on the link itself. A status that followed links would let the walk
    // descend into a linked folder, out of the space or round in a loop.
    const auto st = fs::symlink_status(item, st_ec);
    if (st_ec) {
      log::warn("", "unreadable_entry_skipped", "Skipping unreadable entry " + item.string() + ": " + st_ec.message());
      continue;
    }
    if (fs::is_symlink(st)) {
      log::warn("SYNC", "manifest_skipped_symlink", "not following a symlink out of the space",
                {{"path", item.string()}});
      continue;
    }
    if (fs::is_directory(st)) {
      auto rel = relative_to(root, item);
      if (!rel) return std::unexpected(rel.error());
      // The trailing "/" is what marks an entry as a folder; build_file_manifest tells folders
      // from files by it alone.
      out.push_back(FileManifestEntry{*rel + "/", {}, 0, {}, std::nullopt});
      // The recursion shares both vectors, so recorded indices stay right at every depth, and a
      // folder's entry comes before its contents.
      if (auto sub = list_space_files(root, item, out, files); !sub) return sub;
    } else if (fs::is_regular_file(st)) {
      auto rel = relative_to(root, item);
      if (!rel) return std::unexpected(rel.error());
      // Taken before the push_back below, so out.size() is the index that entry is about to get.
      // An index stays valid when the growing vector reallocates, where a pointer would not.
      files.push_back(FileToRead{out.size(), item});
      FileManifestEntry e;
      e.relative_path = std::move(*rel);
      out.push_back(std::move(e));
    }
    // Sockets, pipes and devices are not files of the space.
  }
  return {};
}

// Threads for the reads and hashes of a large space; a small one is done on the calling thread.
unsigned hash_workers(std::size_t items) {
  constexpr std::size_t kPerThread = 256;
  constexpr unsigned kMaxThreads = 8;
  // hardware_concurrency may return 0; raising it to 1 also keeps the upper bound of the next
  // clamp from falling below its lower one.
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxThreads);
  // With 8 cores, 200 files give 200/256 = 0, raised to 1 thread; 1000 give 3; 5000 give 19, cut
  // to 8.
  return static_cast<unsigned>(std::clamp<std::size_t>(items / kPerThread, 1, cores));
}

}  // namespace

std::expected<Hash32, std::string> opaque_content_hash(const fs::path& path) {
  auto hashes = tier2::hash_file_chunks(path);
  if (!hashes) return std::unexpected(hashes.error().message);
  return chunk_list_hash(*hashes);
}

// Reads the array of hashes as one run of bytes, so the order of the chunks counts, and an empty
// list gives the BLAKE3 of no bytes.
Hash32 chunk_list_hash(std::span<const tier2::ChunkHash> hashes) {
  return util::blake3(
      util::ByteView(reinterpret_cast<const std::uint8_t*>(hashes.data()), hashes.size() * sizeof(tier2::ChunkHash)));
}

std::expected<void, std::string> walk_space_files(const fs::path& root, const fs::path& folder,
                                                  std::vector<FileManifestEntry>& out) {
  std::vector<FileToRead> files;
  if (auto listed = list_space_files(root, folder, out, files); !listed) return listed;
  // Read and hashed on a few threads; the first failure in walk order is the one reported.
  std::vector<std::string> errors(files.size());
  // Needs no lock: each k writes only errors[k] and the one entry its file points to, and neither
  // vector changes size meanwhile.
  util::for_each_index(files.size(), hash_workers(files.size()), [&](std::size_t k) {
    const FileToRead& f = files[k];
    FileManifestEntry& e = out[f.entry];
    std::error_code ec;
    const std::uint64_t size = fs::file_size(f.path, ec);
    // A text file is read whole (it is at most the text limit long); an opaque one is streamed.
    if (ec || size <= workspace::kDefaultMaxTextFileBytes) {
      auto bytes = platform::read_file(f.path);
      if (!bytes) {
        errors[k] = "Failed to read " + f.path.string() + ": " + bytes.error().message;
        return;
      }
      // A small file that is not text falls through to the chunked hash below, so the kind of
      // content, not the size alone, decides which hash a file gets.
      if (workspace::kind_of_bytes(*bytes) == workspace::FileKind::Text) {
        e.content_hash = util::sha256(*bytes);
        // The size comes from the bytes just hashed, so the two agree even if the file changed
        // after file_size.
        e.size = bytes->size();
        return;
      }
    }
    auto hash = opaque_content_hash(f.path);
    if (!hash) {
      errors[k] = "Failed to read " + f.path.string() + ": " + hash.error();
      return;
    }
    e.content_hash = *hash;
    e.size = size;
  });
  for (auto& error : errors)
    if (!error.empty()) return std::unexpected(std::move(error));
  return {};
}

std::expected<std::size_t, platform::IoError> mint_file_identities(const fs::path& space_root,
                                                                   const std::vector<std::string>& relative_paths) {
  if (auto ok = paths::ensure_states_dir(space_root); !ok) return std::unexpected(ok.error());
  // Taken before the load and held until return, so loading, changing and saving the manifest act
  // as one step among holders of this lock.
  auto lock = workspace::ManifestLock::acquire(space_root);
  if (!lock) return std::unexpected(lock.error());
  auto manifest = workspace::SpaceManifest::load_or_new(space_root, "");
  if (!manifest) return std::unexpected(workspace::manifest_read_error(manifest.error()));
  std::size_t count = 0;
  for (const auto& p : relative_paths) {
    auto it = manifest->files.find(p);
    // The emptiness test is repeated on the copy loaded under the lock: an id given since the
    // caller looked is kept, and a path listed twice gets one id. Paths the manifest does not know
    // are passed over.
    if (it == manifest->files.end() || !it->second.crdt_id.empty()) continue;
    it->second.crdt_id = workspace::next_file_id(space_root);
    ++count;
  }
  if (auto saved = manifest->save(space_root); !saved) return std::unexpected(saved.error());
  return count;
}

std::expected<std::optional<crdt::Bytes>, std::string> load_crdt_sidecar(const fs::path& space_root,
                                                                         const std::string& file_id) {
  auto doc = crdt::read_sidecar_state(space_root, file_id);
  if (!doc) return std::unexpected(doc.error());
  // No stored document is a normal result, kept apart from a failed read, which is returned as an
  // error above.
  if (!*doc) return std::optional<crdt::Bytes>{};
  return std::optional<crdt::Bytes>(crdt::encode_document_state(**doc));
}

Hash32 history_hash_of(const fs::path& space_root, const std::string& file_id) {
  auto doc = crdt::read_sidecar_state(space_root, file_id);
  // A failed read and an absent document both give the zero hash, so a caller cannot tell them
  // apart here.
  if (!doc || !*doc) return Hash32{};
  return util::blake3(util::ByteView(crdt::encode_state_vector(**doc)));
}

std::expected<std::vector<FileManifestEntry>, std::string> build_file_manifest(const fs::path& space_root) {
  const auto started = std::chrono::steady_clock::now();
  const auto rules = workspace::load_ignore_rules(space_root);
  std::vector<FileManifestEntry> entries;
  if (auto walked = walk_space_files(space_root, space_root, entries); !walked) return std::unexpected(walked.error());

  if (!rules.empty() && !entries.empty()) {
    std::size_t before = entries.size();
    // erase_if keeps the remaining entries in walk order. A folder "docs/" is matched as "docs"
    // with is_dir true.
    std::erase_if(entries, [&](const FileManifestEntry& e) {
      const bool is_dir = e.relative_path.ends_with('/');
      std::string_view path = e.relative_path;
      while (path.ends_with('/')) path.remove_suffix(1);
      return workspace::is_ignored(rules, path, is_dir);
    });
    if (std::size_t n = before - entries.size(); n > 0) {
      log::debug("SYNC", "manifest_ignored", ".vornignore excluded " + std::to_string(n) + " path(s) from the manifest",
                 {{"excluded", std::to_string(n)}});
    }
  }

  std::vector<std::string> files;
  for (const auto& e : entries)
    if (!e.relative_path.ends_with('/')) files.push_back(e.relative_path);
  if (!files.empty()) {
    // A first look without the lock, so the lock and the save are needed only when some listed
    // file has an empty id. An unreadable manifest stops the build, while an absent one just means
    // nothing is minted.
    auto loaded = workspace::SpaceManifest::load(space_root);
    if (!loaded) {
      return std::unexpected("refusing to mint file identities: " +
                             workspace::manifest_read_error(loaded.error()).message);
    }
    bool needs_ids = false;
    if (*loaded) {
      for (const auto& p : files) {
        auto it = (*loaded)->files.find(p);
        if (it != (*loaded)->files.end() && it->second.crdt_id.empty()) needs_ids = true;
      }
    }
    if (needs_ids) {
      auto minted = mint_file_identities(space_root, files);
      if (!minted) return std::unexpected("failed to mint file identities: " + minted.error().message);
      if (*minted > 0) log::debug("SYNC", "file_ids_minted", "", {{"count", std::to_string(*minted)}});
    }
  }

  // Loaded again because minting changed and saved its own copy; the one read earlier still has
  // the empty ids.
  auto again = workspace::SpaceManifest::load(space_root);
  if (!again) {
    return std::unexpected("refusing to build a file manifest: " +
                           workspace::manifest_read_error(again.error()).message);
  }
  if (*again) {
    const auto& known = (*again)->files;
    // Pointers into entries hold because nothing is added or removed from here on.
    std::vector<FileManifestEntry*> with_id;
    for (auto& e : entries) {
      if (e.relative_path.ends_with('/')) continue;
      auto it = known.find(e.relative_path);
      if (it == known.end() || it->second.crdt_id.empty()) continue;
      e.file_id = it->second.crdt_id;
      with_id.push_back(&e);
    }
    util::for_each_index(with_id.size(), hash_workers(with_id.size()), [&](std::size_t k) {
      // Dereferencing file_id is sound since an entry joins with_id only after its id is set.
      with_id[k]->history_hash = history_hash_of(space_root, *with_id[k]->file_id);
    });
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // file_count is the number of entries, folders included.
  log::debug("SYNC", "build_file_manifest", "",
             {{"path", space_root.string()},
              {"file_count", std::to_string(entries.size())},
              {"elapsed_ms", std::to_string(elapsed)}});
  return entries;
}

}  // namespace vorn::sync
