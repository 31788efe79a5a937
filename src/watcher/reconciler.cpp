#include "watcher/reconciler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "crdt/bridge.hpp"
#include "crdt/client_id.hpp"
#include "crdt/content_hash.hpp"
#include "crdt/document.hpp"
#include "crdt/state_file.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/file_ids.hpp"
#include "workspace/file_kind.hpp"
#include "workspace/hasher.hpp"

namespace vorn::watcher {

namespace {

constexpr std::size_t kChunk = 65536;

// ---- the walk -------------------------------------------------------------------------------

struct DiskFile {
  FileMeta meta;
  // The name on disk relative to the root when it differs from the listing's key (a name that is
  // not valid UTF-8, or one holding a backslash); empty otherwise.
  std::string disk_relative;
};

struct Walk {
  // Sorted by path, one entry per path.
  std::vector<std::pair<std::string, DiskFile>> files;
  std::set<std::string> folders;
  // Folders below the root whose content could not be listed (listing keys).
  std::vector<std::string> unreadable;
  bool root_listed = false;
};

std::uint64_t mtime_secs(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string listing_key(const std::string& disk_relative) {
  const bool plain = std::all_of(disk_relative.begin(), disk_relative.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\\'; });
  if (plain) return disk_relative;
  std::string key = paths::is_valid_utf8(disk_relative) ? disk_relative : paths::lossy_utf8(disk_relative);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// A name the walk found that is not a folder it enters: what it is takes a stat.
struct Candidate {
  std::string relative;  // on disk, relative to the root
  bool is_link = false;  // a symbolic link: its target decides
};

// What a stat of a candidate found.
struct Looked {
  enum class What : std::uint8_t { Skip, File, Folder } what = What::Skip;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

// A regular file is looked at as itself; a link by its target (a dangling one is nothing).
void look(int folder_fd, const Candidate& candidate, const char* name, Looked& out) {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, candidate.is_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) {
    out.what = Looked::What::File;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = mtime_secs(st);
  } else if (candidate.is_link && S_ISDIR(st.st_mode)) {
    out.what = Looked::What::Folder;  // listed as a folder, never entered
  }
}

// The names of one folder are listed together: each is looked at through a descriptor of its
// folder, which spares the kernel the walk from the root for every file. The folder is reached
// from the root by the same path as the whole name would be.
void look_at(int root_fd, const Candidate* begin, const Candidate* end, Looked* out) {
  int folder_fd = -1;
  std::string_view folder;  // the folder `folder_fd` is open on ("" for the root)
  bool folder_open = false;
  for (; begin != end; ++begin, ++out) {
    const std::string& relative = begin->relative;
    const std::size_t slash = relative.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
    if (!folder_open || parent != folder) {
      if (folder_fd >= 0) ::close(folder_fd);
      folder_fd =
          parent.empty() ? -1 : ::openat(root_fd, std::string(parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folder = parent;
      folder_open = true;
    }
    const bool through_folder = folder_fd >= 0;
    const char* name = through_folder ? relative.c_str() + slash + 1 : relative.c_str();
    look(through_folder ? folder_fd : root_fd, *begin, name, *out);
  }
  if (folder_fd >= 0) ::close(folder_fd);
}

// The stats of a large space are spread over a few threads: they are most of a quiet pass.
void look_at_all(int root_fd, const std::vector<Candidate>& candidates, std::vector<Looked>& looked) {
  constexpr std::size_t kPerThread = 8192;
  constexpr std::size_t kMaxThreads = 8;
  looked.assign(candidates.size(), Looked{});
  const std::size_t n = candidates.size();
  std::size_t threads = std::min<std::size_t>(kMaxThreads, std::max<unsigned>(1, std::thread::hardware_concurrency()));
  threads = std::min(threads, std::max<std::size_t>(1, n / kPerThread));
  std::vector<std::thread> helpers;
  const std::size_t share = (n + threads - 1) / std::max<std::size_t>(threads, 1);
  std::size_t next = share;  // the calling thread takes the first share
  for (std::size_t t = 1; t < threads && next < n; ++t, next += share) {
    const std::size_t stop = std::min(n, next + share);
    try {
      helpers.emplace_back(look_at, root_fd, candidates.data() + next, candidates.data() + stop, looked.data() + next);
    } catch (const std::system_error&) {
      look_at(root_fd, candidates.data() + next, candidates.data() + stop, looked.data() + next);
    }
  }
  look_at(root_fd, candidates.data(), candidates.data() + std::min(n, share), looked.data());
  for (auto& helper : helpers) helper.join();
}

// One folder as a walker listed it.
struct Listed {
  std::string relative;     // on disk, relative to the root ("" for the root)
  bool opened = false;      // the folder could be opened and read as a folder
  bool read_error = false;  // its listing stopped part way
  std::vector<Candidate> candidates;
  std::vector<Looked> looked;        // one per candidate; empty when left to the stat threads
  std::vector<std::size_t> folders;  // the listings of its subfolders, in the order listed
};

// Folders are listed, and the names in them looked at, by a few threads that take the folders
// from a shared queue; the result is put together afterwards in the order of a walk that enters
// each folder as it meets it, the order of a walk on one thread.
class SpaceLister {
 public:
  explicit SpaceLister(int root_fd) : root_fd_(root_fd) {}

  Walk run(std::vector<Candidate>& candidates, std::vector<Looked>& looked) {
    listed_.emplace_back();
    queue_.push_back(0);
    pending_ = 1;
    work();
    for (auto& helper : helpers_) helper.join();
    Walk out;
    std::vector<std::size_t> later;  // candidates of folders too large for one thread's stats
    put_together(0, out, candidates, looked, later);
    if (!later.empty()) {
      std::vector<Candidate> rest;
      rest.reserve(later.size());
      for (std::size_t i : later) rest.push_back(candidates[i]);
      std::vector<Looked> found;
      look_at_all(root_fd_, rest, found);
      for (std::size_t k = 0; k < later.size(); ++k) looked[later[k]] = found[k];
    }
    return out;
  }

 private:
  // A folder with more names than this has them looked at afterwards, spread over the threads.
  static constexpr std::size_t kStatHere = 8192;
  static constexpr std::size_t kMaxThreads = 8;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || pending_ == 0; });
      if (queue_.empty()) return;
      const std::size_t index = queue_.front();
      queue_.pop_front();
      Listed& folder = listed_[index];
      lock.unlock();
      std::vector<std::string> subfolders;
      list(folder, subfolders);
      lock.lock();
      for (auto& name : subfolders) {
        const std::size_t child = listed_.size();
        listed_.emplace_back().relative = folder.relative.empty() ? std::move(name) : folder.relative + "/" + name;
        folder.folders.push_back(child);
        queue_.push_back(child);
        ++pending_;
      }
      --pending_;
      if (queue_.size() > 1) start_helper();
      if (pending_ == 0 || !queue_.empty()) wake_.notify_all();
    }
  }

  // Called with the lock held.
  void start_helper() {
    const std::size_t cores = std::max<unsigned>(1, std::thread::hardware_concurrency());
    if (helpers_.size() + 1 >= std::min(kMaxThreads, cores) || no_more_threads_) return;
    try {
      helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      no_more_threads_ = true;
    }
  }

  // Lists one folder and looks at its names; subfolders go to `subfolders`.
  void list(Listed& folder, std::vector<std::string>& subfolders) const {
    const int fd = folder.relative.empty()
                       ? ::dup(root_fd_)
                       : ::openat(root_fd_, folder.relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    folder.opened = true;
    const int dir_fd = ::dirfd(dir);
    std::vector<std::size_t> names;  // where each candidate's own name starts
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        folder.read_error = errno != 0;
        break;
      }
      const char* name = entry->d_name;
      if (name[0] == '.') continue;  // ".", "..", ".vorn" and every hidden name
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISREG(st.st_mode)) type = DT_REG;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
        else continue;
      }
      if (type == DT_DIR) {
        subfolders.emplace_back(name);
      } else if (type == DT_REG || type == DT_LNK) {
        names.push_back(folder.relative.empty() ? 0 : folder.relative.size() + 1);
        folder.candidates.push_back(
            {folder.relative.empty() ? std::string(name) : folder.relative + "/" + name, type == DT_LNK});
      }
    }
    if (folder.candidates.size() <= kStatHere) {
      folder.looked.assign(folder.candidates.size(), Looked{});
      for (std::size_t i = 0; i < folder.candidates.size(); ++i)
        look(dir_fd, folder.candidates[i], folder.candidates[i].relative.c_str() + names[i], folder.looked[i]);
    }
    ::closedir(dir);
  }

  // In the order of a walk on one thread: a folder's names, then each subfolder in turn.
  void put_together(std::size_t index, Walk& out, std::vector<Candidate>& candidates, std::vector<Looked>& looked,
                    std::vector<std::size_t>& later) {
    Listed& folder = listed_[index];
    const bool root = folder.relative.empty();
    if (!folder.opened) {
      if (!root) out.unreadable.push_back(listing_key(folder.relative));
      return;
    }
    if (root) out.root_listed = !folder.read_error;
    else if (folder.read_error) out.unreadable.push_back(listing_key(folder.relative));
    for (std::size_t i = 0; i < folder.candidates.size(); ++i) {
      if (folder.looked.empty()) later.push_back(candidates.size());
      candidates.push_back(std::move(folder.candidates[i]));
      looked.push_back(folder.looked.empty() ? Looked{} : folder.looked[i]);
    }
    for (std::size_t child : folder.folders) {
      out.folders.insert(listing_key(listed_[child].relative));
      put_together(child, out, candidates, looked, later);
    }
  }

  const int root_fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Listed> listed_;  // grows while walkers hold references into it
  std::deque<std::size_t> queue_;
  std::size_t pending_ = 0;  // folders queued or being listed
  std::vector<std::thread> helpers_;
  bool no_more_threads_ = false;
};

Walk walk_space(const fs::path& root) {
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Walk{};
  std::vector<Candidate> candidates;
  std::vector<Looked> looked;
  Walk out = SpaceLister(root_fd).run(candidates, looked);
  ::close(root_fd);

  // Sort the files by path through an index (entries are large to move around).
  std::vector<std::pair<std::string, std::uint32_t>> order;
  order.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (looked[i].what == Looked::What::Folder) out.folders.insert(listing_key(candidates[i].relative));
    if (looked[i].what == Looked::What::File)
      order.emplace_back(listing_key(candidates[i].relative), static_cast<std::uint32_t>(i));
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.files.reserve(order.size());
  for (auto& [key, index] : order) {
    DiskFile file;
    file.meta.size = looked[index].size;
    file.meta.updated_at = looked[index].mtime;
    if (key != candidates[index].relative) file.disk_relative = std::move(candidates[index].relative);
    // Two names can give one key (lossy text, a backslash); the last one walked stays.
    if (!out.files.empty() && out.files.back().first == key) {
      out.files.back().second = std::move(file);
    } else {
      out.files.emplace_back(std::move(key), std::move(file));
    }
  }
  return out;
}

unsigned worker_count(const PassOptions& options) {
  if (options.workers != 0) return options.workers;
  return std::max(1U, std::thread::hardware_concurrency());
}

// The entry of a path the walk listed.
DiskFile& find_file(Walk& walk, const std::string& path) {
  auto it = std::lower_bound(walk.files.begin(), walk.files.end(), path,
                             [](const auto& entry, const std::string& p) { return entry.first < p; });
  return it->second;
}

fs::path disk_path(const fs::path& root, const std::string& key, const DiskFile& file) {
  return root / (file.disk_relative.empty() ? key : file.disk_relative);
}

bool below_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/')
      return true;
  }
  return false;
}

std::string fast_hash_or_empty(const fs::path& path, std::uint64_t size) {
  auto hash = workspace::fast_hash_of_file(path, size);
  return hash ? std::move(*hash) : std::string();
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The content hash of the document kept in a vanished file's state file, when it restores whole.
std::optional<util::Digest32> hash_from_state(const fs::path& state_file) {
  auto bytes = platform::read_file(state_file);
  if (!bytes) return std::nullopt;
  crdt::Bytes state(bytes->begin(), bytes->end());
  auto doc = crdt::from_state(state);
  if (!doc || crdt::has_missing_updates(*doc)) return std::nullopt;
  return crdt::compute_content_hash(crdt::document_text(*doc));
}

// What tells whether a file was replaced or rewritten: a save renames a new file onto the name.
struct FileIdentity {
  bool known = false;  // the file could be looked at
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const fs::path& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    id.known = errno == ENOENT;
    return id;
  }
  id.known = true;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return id;
}

// The last pass over each root: the manifest file's identity after it and a fingerprint of the
// manifest it returned. While both still match, the caller's copy is the file's content.
struct LastPass {
  FileIdentity identity;
  util::Digest32 fingerprint{};
};
std::mutex g_last_pass_mutex;
std::unordered_map<std::string, LastPass> g_last_pass;

// Two independent 64-bit mixes over every field (the manifests compared are this process's own).
struct Mix {
  std::uint64_t a = 0x9e3779b97f4a7c15ULL;
  std::uint64_t b = 0xc2b2ae3d27d4eb4fULL;
  void add(std::uint64_t v) {
    a = (a ^ v) * 0x100000001b3ULL;
    a ^= a >> 29;
    b = (b + v) * 0xff51afd7ed558ccdULL;
    b ^= b >> 31;
  }
  void add(std::string_view text) {
    add(static_cast<std::uint64_t>(text.size()));
    add(static_cast<std::uint64_t>(std::hash<std::string_view>{}(text)));
  }
};

util::Digest32 fingerprint(const SpaceManifest& m) {
  Mix h;
  h.add(m.space_id);
  h.add(static_cast<std::uint64_t>(m.files.size()));
  for (const auto& [path, f] : m.files) {
    h.add(path);
    h.add(f.size);
    h.add(f.updated_at);
    h.add(f.fast_hash);
    h.add(f.last_known_hash);
    h.add(f.crdt_id);
    h.add(f.content_hash);
  }
  h.add(static_cast<std::uint64_t>(m.deleted.size()));
  for (const auto& [path, d] : m.deleted) {
    h.add(path);
    h.add(d.content_hash);
    h.add(d.deleted_at);
    h.add(static_cast<std::uint64_t>(d.confirmed_by.size()));
    for (const auto& peer : d.confirmed_by) h.add(peer);
  }
  h.add(static_cast<std::uint64_t>(m.renamed.size()));
  for (const auto& [id, r] : m.renamed) {
    h.add(id);
    h.add(r.from);
    h.add(r.to);
    h.add(r.seq);
    h.add(r.renamed_at);
  }
  util::Digest32 out{};
  std::memcpy(out.data(), &h.a, 8);
  std::memcpy(out.data() + 8, &h.b, 8);
  return out;
}

// Whether debug lines are written; the pass's one line per unchanged file is only built then.
bool log_enabled_debug() { return log::backend_enabled(log::Level::Debug); }

// The fingerprint of `callers` when it is what the last pass over `key` returned and the file is
// still the one that pass left.
std::optional<util::Digest32> last_pass_matches(const std::string& key, const FileIdentity& identity,
                                                const SpaceManifest& callers) {
  LastPass last;
  {
    std::lock_guard lock(g_last_pass_mutex);
    auto it = g_last_pass.find(key);
    if (it == g_last_pass.end() || !(it->second.identity == identity) || !identity.exists) return std::nullopt;
    last = it->second;
  }
  const util::Digest32 print = fingerprint(callers);
  if (print != last.fingerprint) return std::nullopt;
  return print;
}

// `known_print`: the result's fingerprint when the caller has it already.
void remember_last_pass(const std::string& key, const FileIdentity& identity, const SpaceManifest& result,
                        std::optional<util::Digest32> known_print = std::nullopt) {
  if (!identity.known || !identity.exists) return;
  LastPass last{identity, known_print ? *known_print : fingerprint(result)};
  std::lock_guard lock(g_last_pass_mutex);
  g_last_pass.insert_or_assign(key, last);
}

void forget_last_pass(const std::string& key) {
  std::lock_guard lock(g_last_pass_mutex);
  g_last_pass.erase(key);
}

}  // namespace

// ---- public helpers -----------------------------------------------------------------------------

std::string describe(const WorkspaceEvent& event) {
  switch (event.kind) {
    case WorkspaceEvent::Kind::Created: return "Created(" + event.path + ")";
    case WorkspaceEvent::Kind::Modified: return "Modified(" + event.path + ")";
    case WorkspaceEvent::Kind::Deleted: return "Deleted(" + event.path + ")";
    case WorkspaceEvent::Kind::Renamed: return "Renamed(" + event.from + " -> " + event.to + ")";
    case WorkspaceEvent::Kind::TrashChanged: return "TrashChanged";
    case WorkspaceEvent::Kind::FolderCreated: return "FolderCreated(" + event.path + ")";
    case WorkspaceEvent::Kind::FolderDeleted: return "FolderDeleted(" + event.path + ")";
  }
  return "?";
}

SpaceListing list_space_files(const fs::path& root) {
  Walk walk = walk_space(root);
  SpaceListing listing;
  for (auto& [key, file] : walk.files) listing.files.emplace_hint(listing.files.end(), key, std::move(file.meta));
  listing.folders = std::move(walk.folders);
  return listing;
}

void refresh_content_hash(FileMeta& meta, const fs::path& path) {
  meta.content_hash.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  crdt::ContentHasher hasher;
  const std::unique_ptr<unsigned char[]> in(new unsigned char[kChunk]);  // no need to zero it
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, in.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(in.get(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (failed) return;
  const util::Digest32 digest = hasher.finalize();
  meta.content_hash = workspace::hex_lower(digest);
}

std::optional<std::array<std::uint8_t, 32>> parse_hex_hash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = util::hex_digit_value(text[2 * i]);
    int lo = util::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// ---- the pass -----------------------------------------------------------------------------------

namespace {

using Kind = ReconcileError::Kind;

// A manifest entry whose path is no longer a file on disk.
struct Vanished {
  std::string path;
  FileMeta meta;
  bool renamed = false;
};

// A file the pass found deleted: its deletion record, and the state file its id had.
struct Deletion {
  std::string path;
  std::optional<util::Digest32> hash;
  std::string crdt_id;
  std::optional<fs::path> state_file;
};

// Everything one pass works with, from the load to the persist step; the steps below run over it
// in order.
struct Pass {
  Pass(const fs::path& root_, SpaceManifest& callers_, workspace::AntiLoop* anti_loop_, const PassOptions& options)
      : root(root_), callers(callers_), anti_loop(anti_loop_), workers(worker_count(options)),
        manifest_file(workspace::manifest_path(root_)), cache_key(root_.string()) {}

  const fs::path& root;
  SpaceManifest& callers;  // the caller's copy: in, and out on success
  workspace::AntiLoop* anti_loop;
  const unsigned workers;
  const fs::path manifest_file;
  const std::string cache_key;

  // Load: whether the caller's copy was taken as the file's content, and the file's identity
  // when the working manifest is known to be what the file held.
  bool took_callers = false;
  std::optional<util::Digest32> callers_print;  // its fingerprint then
  std::optional<FileIdentity> loaded_identity;
  SpaceManifest working;

  Walk disk;

  // The working lists.
  std::vector<Vanished> vanished;  // in manifest order
  std::vector<std::string> new_paths;
  std::unordered_set<std::string> rename_targets;
  std::vector<std::string> renamed_from;
  std::vector<std::string> created;
  std::vector<Deletion> deletions;
  // The state files of the deletions that went into the manifest, removed once it is saved.
  std::vector<fs::path> states_to_remove;

  std::vector<WorkspaceEvent> events;
  // Whether the working manifest now differs from the one loaded.
  bool changed = false;
  // Whether state files were written that still wait for the flush before the save.
  bool unflushed_states = false;
};

// A space that is not there (unmounted, moved, deleted) is refused outright: listing it would
// read as "every file was deleted".
std::optional<ReconcileError> check_space(const fs::path& root) {
  if (!is_dir(root)) return ReconcileError{Kind::SpaceMissing, "the space folder is not there: " + root.string()};
  if (!is_dir(paths::vorn_dir(root)))
    return ReconcileError{Kind::VornMissing,
                          "the space's .vorn folder is not there: " + paths::vorn_dir(root).string()};
  return std::nullopt;
}

// 1. Load. When the manifest file is still the one the last pass over this root saved (or found
// unchanged) and the caller hands back what that pass returned, the caller's copy is the file's
// content and is taken as it is; otherwise the file is read. The file's identity before and
// after the load tells the persist step whether it may skip the reload.
std::optional<ReconcileError> load_manifest(Pass& pass) {
  const FileIdentity before_load = identity_of(pass.manifest_file);
  if (before_load.known) pass.callers_print = last_pass_matches(pass.cache_key, before_load, pass.callers);
  pass.took_callers = pass.callers_print.has_value();
  if (pass.took_callers) {
    pass.working = std::move(pass.callers);
    pass.loaded_identity = before_load;
    return std::nullopt;
  }
  auto loaded = SpaceManifest::load_or_new(pass.root, pass.callers.space_id);
  if (!loaded) return ReconcileError{Kind::ManifestUnreadable, workspace::manifest_read_error(loaded.error()).message};
  if (before_load.known && identity_of(pass.manifest_file) == before_load) pass.loaded_identity = before_load;
  pass.working = std::move(*loaded);
  return std::nullopt;
}

// 2. List.
std::optional<ReconcileError> list_disk(Pass& pass) {
  pass.disk = walk_space(pass.root);
  if (pass.disk.root_listed) return std::nullopt;
  if (pass.took_callers) pass.callers = std::move(pass.working);  // untouched, as on every refusal
  return ReconcileError{Kind::SpaceUnreadable, "the space folder cannot be listed: " + pass.root.string()};
}

// 3. Compare (both maps are sorted by path: one merge). Entries below a folder that could not be
// listed are neither vanished nor seen.
void compare(Pass& pass) {
  const auto& unreadable = pass.disk.unreadable;
  auto m = pass.working.files.begin();
  auto d = pass.disk.files.begin();
  while (m != pass.working.files.end() || d != pass.disk.files.end()) {
    if (d == pass.disk.files.end() || (m != pass.working.files.end() && m->first < d->first)) {
      if (unreadable.empty() || !below_any(m->first, unreadable)) pass.vanished.push_back({m->first, m->second, false});
      ++m;
    } else if (m == pass.working.files.end() || d->first < m->first) {
      pass.new_paths.push_back(d->first);
      ++d;
    } else {
      ++m;
      ++d;
    }
  }
}

// 4. Renames: a new file whose fast hash is the last known hash of a vanished one is that file,
// moved. The first vanished entry (in manifest order) with that hash wins.
// The fast hashes of the new files are read on the workers, the matching is done in order.
// With no vanished entry to match (a first pass), no new file is read here: the creation step
// reads each one once for everything it needs.
void find_renames(Pass& pass) {
  std::unordered_map<std::string, std::deque<std::size_t>> by_hash;
  for (std::size_t i = 0; i < pass.vanished.size(); ++i) {
    if (!pass.vanished[i].meta.last_known_hash.empty()) by_hash[pass.vanished[i].meta.last_known_hash].push_back(i);
  }
  if (by_hash.empty() || pass.new_paths.empty()) return;
  std::vector<DiskFile*> files;
  files.reserve(pass.new_paths.size());
  for (const auto& path : pass.new_paths) files.push_back(&find_file(pass.disk, path));
  util::for_each_index(files.size(), pass.workers, [&](std::size_t i) {
    FileMeta& meta = files[i]->meta;
    meta.fast_hash = fast_hash_or_empty(disk_path(pass.root, pass.new_paths[i], *files[i]), meta.size);
  });
  std::vector<std::size_t> moved;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = pass.new_paths[i];
    FileMeta& meta = files[i]->meta;
    if (meta.fast_hash.empty()) continue;
    auto it = by_hash.find(meta.fast_hash);
    if (it == by_hash.end() || it->second.empty()) continue;
    Vanished& old = pass.vanished[it->second.front()];
    it->second.pop_front();
    old.renamed = true;
    meta.crdt_id = old.meta.crdt_id;
    meta.last_known_hash = old.meta.last_known_hash;
    moved.push_back(i);
    pass.renamed_from.push_back(old.path);
    pass.rename_targets.insert(path);
    pass.events.push_back(WorkspaceEvent::renamed(old.path, path));
  }
  util::for_each_index(moved.size(), pass.workers, [&](std::size_t k) {
    const std::size_t i = moved[k];
    refresh_content_hash(files[i]->meta, disk_path(pass.root, pass.new_paths[i], *files[i]));
  });
}

// 5. Deletions.
void record_deletions(Pass& pass) {
  for (const auto& old : pass.vanished) {
    if (old.renamed) continue;
    Deletion deletion{old.path, std::nullopt, old.meta.crdt_id, std::nullopt};
    if (auto parsed = parse_hex_hash(old.meta.content_hash)) deletion.hash = *parsed;
    if (!old.meta.crdt_id.empty()) {
      // Ids reach the manifest from peers: one that is no plain file name gives no path here.
      auto state_file = crdt::sidecar_path(pass.root, old.meta.crdt_id);
      if (state_file && *state_file) {
        if (!deletion.hash) deletion.hash = hash_from_state(**state_file);
        deletion.state_file = std::move(**state_file);
      }
    }
    pass.events.push_back(WorkspaceEvent::deleted(old.path));
    pass.working.files.erase(old.path);
    pass.deletions.push_back(std::move(deletion));
    pass.changed = true;
  }
}

// Writes a new file's document to its state file, without a flush (the persist step flushes them
// all at once). True when a state file was written.
bool write_seeded_state(const fs::path& root, const std::expected<crdt::Document, std::string>& doc,
                        const std::string& id) {
  if (!doc) return false;
  auto state_file = crdt::sidecar_path(root, id);
  if (!state_file || !*state_file) return false;
  const crdt::Bytes state = crdt::encode_document_state(*doc);
  return platform::write_unflushed(**state_file,
                                   std::string_view(reinterpret_cast<const char*>(state.data()), state.size()))
      .has_value();
}

// The state file of a new file whose bytes were read. A new id has no state file, so the document
// is seeded straight from the text and linked in under the id's name in `states` (the states
// folder, opened once per pass); only when that name is taken after all, or the folder takes no
// anonymous files, is the document loaded as for any file (with the state that is there) and
// written the ordinary way. True when a state file was written.
bool write_new_state(const fs::path& root, const platform::NewFilesFolder* states, std::string_view bytes,
                     const fs::path& on_disk, const std::string& id) {
  if (states != nullptr) {
    auto state_file = crdt::sidecar_path(root, id);
    if (state_file && *state_file && (*state_file)->parent_path() == states->path()) {
      auto seeded = crdt::seed_document_for_bytes(bytes, on_disk);
      if (!seeded) return false;  // the text is no document, whatever state file there is
      const crdt::Bytes state = crdt::encode_document_state(*seeded);
      auto outcome = states->write_new((*state_file)->filename().string(),
                                       std::string_view(reinterpret_cast<const char*>(state.data()), state.size()));
      if (!outcome) return false;
      if (*outcome == platform::NewFilesFolder::Outcome::Written) return true;
    }
  }
  return write_seeded_state(root, crdt::load_document_for_bytes(bytes, on_disk, root, id), id);
}

// Whether the content hash of a file found new or changed is left to the sync engine's chunking
// (see AntiLoop::owe_content_hash): only for a file that is stored by content from its size
// alone, so that deciding it reads nothing. The hash is then owed and the entry has none for now.
bool leave_hash_to_chunking(const Pass& pass, const std::string& path, const FileMeta& meta) {
  return pass.anti_loop != nullptr && meta.size > workspace::kDefaultMaxTextFileBytes &&
         pass.anti_loop->owe_content_hash((pass.root / path).string());
}

// Seeds a new file's document, writes its state file and takes its fast hash and content hash. A
// file of up to a few MiB is read once for all three; a larger one is read for its document and
// streamed for its hashes, so that a worker never holds more than a few MiB of a file it hashes.
// `hash_owed`: the content hash is left to the chunking. True when a state file was written.
bool seed_and_hash_new_file(const fs::path& root, const platform::NewFilesFolder* states, FileMeta& meta,
                            const fs::path& on_disk, bool hash_owed) {
  constexpr std::uint64_t kReadWhole = 4 << 20;
  if (meta.size <= kReadWhole) {
    auto bytes = platform::read_file_of_size(on_disk, meta.size);
    if (!bytes) {
      meta.fast_hash.clear();
      meta.content_hash.clear();
      return false;
    }
    if (bytes->size() <= kReadWhole) {
      const std::string_view all(*bytes);
      // A file stored by content has no document.
      const bool written = workspace::kind_of_bytes(all) == workspace::FileKind::Text &&
                           write_new_state(root, states, all, on_disk, meta.crdt_id);
      meta.fast_hash = workspace::fast_hash(meta.size, all.substr(0, std::min(all.size(), workspace::kFastHashPrefix)));
      meta.content_hash = workspace::hex_lower(crdt::compute_content_hash(all));
      return written;
    }
  }
  // Decided without reading the file whole: a large or binary file is not loaded to be refused.
  const bool written =
      !workspace::is_opaque_file(on_disk) &&
      write_seeded_state(root, crdt::load_document_for_file(on_disk, root, meta.crdt_id), meta.crdt_id);
  meta.fast_hash = fast_hash_or_empty(on_disk, meta.size);
  if (hash_owed) meta.content_hash.clear();
  else refresh_content_hash(meta, on_disk);
  return written;
}

// 6. Creations. Their state files go into ".vorn/states" (".vorn" was there at the start). The
// ids are taken in order first; reading, hashing and seeding each file then runs on the workers.
void create_new_files(Pass& pass) {
  struct Creation {
    const std::string* path;
    DiskFile* file;
    bool state_written = false;
  };
  std::vector<Creation> creations;
  for (const auto& path : pass.new_paths) {
    if (pass.rename_targets.contains(path)) continue;
    DiskFile& file = find_file(pass.disk, path);
    file.meta.crdt_id = workspace::next_file_id(pass.root);
    creations.push_back({&path, &file});
  }
  if (creations.empty()) return;
  (void)paths::ensure_states_dir(pass.root);
  const auto states = platform::NewFilesFolder::open(paths::states_dir(pass.root));
  // The documents are authored as they would be on the calling thread.
  const std::uint32_t author = crdt::current_client_id();
  util::for_each_index(creations.size(), pass.workers, [&](std::size_t i) {
    crdt::ClientIdScope scope(author);
    Creation& c = creations[i];
    FileMeta& meta = c.file->meta;
    const fs::path on_disk = disk_path(pass.root, *c.path, *c.file);
    const bool hash_owed = leave_hash_to_chunking(pass, *c.path, meta);
    c.state_written = seed_and_hash_new_file(pass.root, states ? &*states : nullptr, meta, on_disk, hash_owed);
    meta.last_known_hash = meta.fast_hash;
  });
  for (const auto& c : creations) {
    pass.unflushed_states |= c.state_written;
    pass.created.push_back(*c.path);
    pass.events.push_back(WorkspaceEvent::created(*c.path));
  }
}

// Whether a file longer than the fast hash's prefix changed past it: its content hash differs
// from the one recorded (the fast hash alone misses an overwrite in the middle of a file that
// keeps its size). Reads the file once and leaves the hash it read in `read_hash`; without a
// recorded hash, no, unless the hash is owed to the chunking: that may have read the file before
// this change, so it cannot be told unchanged.
bool changed_past_prefix(const FileMeta& meta, const fs::path& on_disk, bool hash_owed,
                         std::optional<std::string>& read_hash) {
  if (meta.size <= workspace::kFastHashPrefix) return false;
  if (meta.content_hash.empty()) return hash_owed;
  FileMeta now = meta;
  refresh_content_hash(now, on_disk);
  if (!now.content_hash.empty()) read_hash = now.content_hash;
  return !now.content_hash.empty() && now.content_hash != meta.content_hash;
}

// 7. Existing files (a merge of the listing with the manifest, both sorted). Each manifest entry
// is brought up to date in place: it keeps its id, last known hash and content hash and takes
// the disk's size and time; `fast_hash` stays empty unless this pass computed it. A content hash
// still missing is computed at the end (step 8 for existing files).
void update_existing(Pass& pass) {
  bool& changed = pass.changed;
  auto set_text = [&changed](std::string& field, std::string value) {
    if (field != value) {
      field = std::move(value);
      changed = true;
    }
  };
  const bool debug_logged = log_enabled_debug();
  auto known = pass.working.files.begin();
  for (auto& [path, file] : pass.disk.files) {
    while (known != pass.working.files.end() && known->first < path) ++known;
    if (known == pass.working.files.end() || known->first != path) continue;
    FileMeta& meta = known->second;
    const FileMeta& seen = file.meta;
    const std::uint64_t old_size = meta.size;
    const std::uint64_t old_time = meta.updated_at;
    if (meta.size != seen.size || meta.updated_at != seen.updated_at) changed = true;
    meta.size = seen.size;
    meta.updated_at = seen.updated_at;
    // Most files of a pass are unchanged and never looked at: their path is made only when needed.
    std::optional<fs::path> disk_name;
    auto on_disk_path = [&]() -> const fs::path& {
      if (!disk_name) disk_name.emplace(disk_path(pass.root, path, file));
      return *disk_name;
    };

    if (pass.anti_loop != nullptr) {
      if (auto recorded = pass.anti_loop->take_written_hash((pass.root / path).string())) {
        std::string hash = fast_hash_or_empty(on_disk_path(), meta.size);
        set_text(meta.fast_hash, hash);
        set_text(meta.last_known_hash, hash);
        const std::string before = meta.content_hash;
        refresh_content_hash(meta, on_disk_path());
        changed |= meta.content_hash != before;
        if (hash != *recorded) {
          log::debug("RECONCILE", "reconcile_edited_after_sync_write",
                     "the file no longer holds what the sync layer wrote - an edit", {{"path", path}});
          pass.events.push_back(WorkspaceEvent::modified(path));
        }
        continue;
      }
    }

    const bool gate_open = seen.updated_at > old_time || seen.size != old_size;
    if (!gate_open) {
      if (debug_logged) {
        log::debug("RECONCILE", "reconcile_gate_closed", "mtime not newer and size unchanged - no hash computed",
                   {{"path", path},
                    {"disk_size", std::to_string(seen.size)},
                    {"manifest_size", std::to_string(old_size)},
                    {"disk_mtime", std::to_string(seen.updated_at)},
                    {"manifest_mtime", std::to_string(old_time)}});
      }
      set_text(meta.fast_hash, std::string());
    } else {
      std::string hash = fast_hash_or_empty(on_disk_path(), meta.size);
      struct stat st {};
      const bool owed = pass.anti_loop != nullptr && pass.anti_loop->content_hash_owed((pass.root / path).string());
      std::optional<std::string> read_hash;
      if (hash == meta.last_known_hash && !changed_past_prefix(meta, on_disk_path(), owed, read_hash)) {
        log::debug("RECONCILE", "reconcile_hash_match", "gate opened but the manifest already holds this hash",
                   {{"path", path},
                    {"disk_size", std::to_string(seen.size)},
                    {"manifest_size", std::to_string(old_size)},
                    {"hash", hash}});
        set_text(meta.fast_hash, std::string());
      } else if (log::debug("", "offline_edit_detected", "Offline edit detected for " + path);
                 ::stat(on_disk_path().c_str(), &st) != 0) {
        set_text(meta.fast_hash, std::string());
      } else {
        set_text(meta.fast_hash, hash);
        set_text(meta.last_known_hash, hash);
        if (read_hash) meta.content_hash = std::move(*read_hash);
        else if (leave_hash_to_chunking(pass, path, meta)) meta.content_hash.clear();
        else refresh_content_hash(meta, on_disk_path());
        changed = true;
        pass.events.push_back(WorkspaceEvent::modified(path));
        continue;
      }
    }
    if (meta.content_hash.empty() &&
        (pass.anti_loop == nullptr || !pass.anti_loop->content_hash_owed((pass.root / path).string()))) {
      refresh_content_hash(meta, on_disk_path());
      changed |= !meta.content_hash.empty();
    }
  }
}

// 8. The renamed and created files join the working manifest (their content hashes were computed
// in steps 4 and 6, or are owed to the chunking; one that failed there is tried once more).
void join_new_entries(Pass& pass) {
  for (const auto& path : pass.renamed_from) pass.changed |= pass.working.files.erase(path) > 0;
  for (const auto& path : pass.new_paths) {
    DiskFile& file = find_file(pass.disk, path);
    if (file.meta.content_hash.empty() &&
        (pass.anti_loop == nullptr || !pass.anti_loop->content_hash_owed((pass.root / path).string())))
      refresh_content_hash(file.meta, disk_path(pass.root, path, file));
    // The listing keeps only its paths from here on (the persist step merges by path).
    pass.working.files.insert_or_assign(path, std::move(file.meta));
    pass.changed = true;
  }
}

// The deletion records of the pass, applied to `target`; true when they changed it. With
// `reloaded` the target is a manifest another writer saved after the pass loaded its own: a path
// it no longer lists under the id that vanished was removed or moved by that writer after the
// listing (a rename on disk that the listing caught before the writer saved it), so that deletion
// is not the pass's to record, and its state file, which may now belong to the new path, stays.
bool apply_deletions(Pass& pass, SpaceManifest& target, std::uint64_t now, bool reloaded) {
  bool touched = false;
  pass.states_to_remove.clear();
  for (const auto& d : pass.deletions) {
    if (reloaded) {
      auto it = target.files.find(d.path);
      if (it == target.files.end() || it->second.crdt_id != d.crdt_id) continue;
    }
    if (d.hash) {
      target.record_deletion(d.path, std::span<const std::uint8_t>(*d.hash), now);
    } else {
      target.record_deletion(d.path, std::nullopt, now);
    }
    if (d.state_file) pass.states_to_remove.push_back(*d.state_file);
    touched = true;
  }
  for (const auto& path : pass.created) touched |= target.deleted.erase(path) > 0;
  for (auto it = target.deleted.begin(); it != target.deleted.end();) {
    if (pass.disk.folders.contains(it->first)) {
      it = target.deleted.erase(it);
      touched = true;
    } else {
      ++it;
    }
  }
  return touched;
}

// The pass's entries merged into a manifest another writer saved meanwhile: its entries survive,
// and an id it gave a path wins over the pass's. What that writer did after the listing stands:
// a known path it removed or moved is not put back, and a path new in this pass is not added
// when another path now holds its id (one id, one path).
void merge_into_reloaded(Pass& pass, SpaceManifest& target, std::uint64_t now) {
  apply_deletions(pass, target, now, true);
  for (const auto& path : pass.renamed_from) target.files.erase(path);
  // The ids of the pass's new paths that a path of the reloaded manifest holds.
  std::unordered_set<std::string> held_ids;
  if (!pass.new_paths.empty()) {
    std::unordered_set<std::string_view> ids;
    for (const auto& path : pass.new_paths) {
      auto it = pass.working.files.find(path);
      if (it != pass.working.files.end() && !it->second.crdt_id.empty()) ids.insert(it->second.crdt_id);
    }
    for (const auto& [path, meta] : target.files) {
      if (ids.contains(meta.crdt_id)) held_ids.insert(meta.crdt_id);
    }
  }
  auto slot = target.files.begin();
  auto mine = pass.working.files.begin();
  for (const auto& [path, file] : pass.disk.files) {
    while (mine != pass.working.files.end() && mine->first < path) ++mine;
    if (mine == pass.working.files.end() || mine->first != path) continue;  // cannot happen
    const FileMeta& entry = mine->second;
    while (slot != target.files.end() && slot->first < path) ++slot;
    if (slot == target.files.end() || slot->first != path) {
      const bool new_here = std::binary_search(pass.new_paths.begin(), pass.new_paths.end(), path);
      if (!new_here || (!entry.crdt_id.empty() && held_ids.contains(entry.crdt_id))) continue;
      slot = std::next(target.files.emplace_hint(slot, path, entry));
      continue;
    }
    std::string kept = std::move(slot->second.crdt_id);
    // A content hash that writer recorded for the same size and time (the sync engine's chunking,
    // which the pass left it to) stays when the pass has none.
    std::string kept_hash;
    if (entry.content_hash.empty() && slot->second.size == entry.size && slot->second.updated_at == entry.updated_at)
      kept_hash = std::move(slot->second.content_hash);
    slot->second = entry;
    if (!kept.empty()) slot->second.crdt_id = std::move(kept);
    if (!kept_hash.empty()) slot->second.content_hash = std::move(kept_hash);
    ++slot;
  }
}

// 9. Persist under the manifest lock, merging into what is on disk now. On success the saved
// manifest is in `target`; `working_moved` tells whether the working manifest went into it.
std::expected<void, std::string> persist(Pass& pass, SpaceManifest& target, bool& working_moved) {
  const std::uint64_t now = runtime::current_clock().unix_secs();
  // Taking the lock creates ".vorn/states" with its parents; never re-create a space folder that
  // went away during the pass.
  if (!is_dir(paths::vorn_dir(pass.root)))
    return std::unexpected("the space's .vorn folder is gone: " + paths::vorn_dir(pass.root).string());
  // The manifest may name the new state files only once they are on disk.
  if (pass.unflushed_states) {
    if (auto flushed = platform::sync_file_system(paths::vorn_dir(pass.root)); !flushed)
      return std::unexpected(flushed.error());
    pass.unflushed_states = false;
  }
  auto lock = workspace::ManifestLock::acquire(pass.root);
  if (!lock) return std::unexpected(lock.error().message);
  bool dirty = pass.changed;
  if (pass.loaded_identity && identity_of(pass.manifest_file) == *pass.loaded_identity) {
    // Nobody saved the manifest since step 1: the reload would give what was loaded then, and
    // merging the pass into it gives the working manifest plus the deletion records.
    dirty |= apply_deletions(pass, pass.working, now, false);
    dirty |= !pass.loaded_identity->exists;
    target = std::move(pass.working);
    working_moved = true;
  } else {
    auto read = SpaceManifest::load_or_new(pass.root, pass.working.space_id);
    if (!read) return std::unexpected(workspace::manifest_read_error(read.error()).message);
    target = std::move(*read);
    dirty = true;
    merge_into_reloaded(pass, target, now);
  }
  if (dirty) {
    if (auto saved = target.save(pass.root); !saved) return std::unexpected(saved.error().message);
  }
  // Only now that no manifest names them: a crash before this leaves a state file unnamed, never
  // a name without its state file.
  for (const auto& state_file : pass.states_to_remove) {
    std::error_code ec;
    fs::remove(state_file, ec);
  }
  // A pass that changed nothing in the caller's copy hands it back as it came.
  const bool as_taken = pass.took_callers && working_moved && !dirty;
  remember_last_pass(pass.cache_key, identity_of(pass.manifest_file), target,
                     as_taken ? pass.callers_print : std::nullopt);
  return {};
}

// 9.7. The caller's manifest: the one saved, or, when persisting failed, the pass's own result
// (with the deletion records when the failure came after they were applied to it).
void hand_back(Pass& pass) {
  SpaceManifest result;
  bool working_moved = false;
  auto persisted = persist(pass, result, working_moved);
  if (persisted) {
    pass.callers = std::move(result);
    return;
  }
  forget_last_pass(pass.cache_key);
  log::error("RECONCILE", "manifest_save_failed", "could not persist the manifest: " + persisted.error(),
             {{"root", pass.root.string()}});
  pass.callers = working_moved ? std::move(result) : std::move(pass.working);
}

// The folders of the listing that hold nothing the walk saw and that `memory` did not hold, then
// the folders `memory` held that held no file and are gone (only the top one of a gone tree);
// `memory` then holds the listing's folders (and those it held beneath folders that could not be
// listed this time, which are neither new nor gone when they can be again).
std::vector<WorkspaceEvent> take_folder_changes(const Walk& disk, FolderMemory& memory) {
  std::vector<WorkspaceEvent> found;
  auto beneath = [](const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
  };
  auto under_unreadable = [&](const std::string& folder) {
    return std::any_of(disk.unreadable.begin(), disk.unreadable.end(),
                       [&](const std::string& u) { return beneath(folder, u); });
  };
  if (memory.primed) {
    for (auto it = disk.folders.begin(); it != disk.folders.end(); ++it) {
      if (memory.folders.contains(*it)) continue;
      auto next = std::next(it);
      if (next != disk.folders.end() && beneath(*next, *it)) continue;
      auto file = std::lower_bound(disk.files.begin(), disk.files.end(), *it,
                                   [](const auto& entry, const std::string& key) { return entry.first < key; });
      while (file != disk.files.end() && file->first == *it) ++file;
      if (file != disk.files.end() && beneath(file->first, *it)) continue;
      found.push_back(WorkspaceEvent::folder_created(*it));
    }
    auto gone = [&](const std::string& folder) {
      return memory.fileless.contains(folder) && !disk.folders.contains(folder) && !under_unreadable(folder);
    };
    for (const auto& folder : memory.fileless) {
      if (!gone(folder)) continue;
      const auto slash = folder.rfind('/');
      if (slash != std::string::npos && gone(folder.substr(0, slash))) continue;  // its top folder is reported
      found.push_back(WorkspaceEvent::folder_deleted(folder));
    }
  }
  std::set<std::string> kept = disk.folders;
  std::set<std::string> fileless;
  for (const auto& folder : disk.folders) {
    const std::string prefix = folder + "/";
    auto file = std::lower_bound(disk.files.begin(), disk.files.end(), prefix,
                                 [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (file == disk.files.end() || !file->first.starts_with(prefix)) fileless.insert(folder);
  }
  for (const auto& folder : memory.folders) {
    if (!under_unreadable(folder)) continue;
    kept.insert(folder);
    if (memory.fileless.contains(folder)) fileless.insert(folder);
  }
  memory.folders = std::move(kept);
  memory.fileless = std::move(fileless);
  memory.primed = true;
  return found;
}

}  // namespace

std::expected<std::vector<WorkspaceEvent>, ReconcileError> reconcile_space(const fs::path& root,
                                                                           SpaceManifest& manifest,
                                                                           workspace::AntiLoop* anti_loop,
                                                                           const PassOptions& options) {
  if (auto refused = check_space(root)) return std::unexpected(std::move(*refused));
  Pass pass(root, manifest, anti_loop, options);
  if (auto refused = load_manifest(pass)) return std::unexpected(std::move(*refused));
  if (auto refused = list_disk(pass)) return std::unexpected(std::move(*refused));
  std::vector<WorkspaceEvent> new_folders;
  if (options.folders) new_folders = take_folder_changes(pass.disk, *options.folders);
  if (options.after_listing) options.after_listing();
  compare(pass);
  find_renames(pass);
  record_deletions(pass);
  create_new_files(pass);
  update_existing(pass);
  join_new_entries(pass);
  hand_back(pass);
  // 10. Renames, then deletions, then creations, then modifications: the order they were made in.
  // The new empty folders and the gone ones last.
  for (auto& event : new_folders) pass.events.push_back(std::move(event));
  return std::move(pass.events);
}

}  // namespace vorn::watcher
