/*
 * Decides whether an extension request may touch a path, locks that path, and reads or writes it.
 * Path text is first resolved against the base folder and normalised, so that policy roots, named
 * files and lock names are all compared in one form. check_file_access turns an allowed path into
 * a grant with an anchor, and the read and write functions walk down from that anchor by
 * descriptor instead of reopening the full path. Locking is a separate step that the file
 * operations do not take themselves, so a caller that needs it must call lock_request_file first.
 */
#include "extensions/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "paths.hpp"
#include "platform/system.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace vorn::extensions {

namespace {

std::string os_error(int err) { return std::strerror(err); }

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) out.push_back(c.string());
  return out;
}

// True when the components of `prefix` begin the components of `path`.
bool has_prefix(const fs::path& path, const fs::path& prefix) {
  // Whole components are compared, so "/data/ab" is not beneath "/data/a". An empty prefix matches
  // every path, and a prefix with a trailing slash ends in an empty component that "/data/a/x"
  // does not match; prefixes must therefore be normalised.
  auto a = path.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (a == path.end() || *a != *b) return false;
  }
  return true;
}

bool has_vorn_component(const fs::path& p) {
  for (const auto& c : p) {
    if (c == paths::kVornDir) return true;
  }
  return false;
}

// Sole owner of a descriptor, with -1 for none. Move assignment closes the descriptor held before,
// which lets open_parent step down a tree while keeping only the current folder open.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Opens the folder that holds the grant's file, walking down from the anchor one component at a
// time without following links; `create` makes missing folders on the way.
std::expected<std::pair<Fd, std::string>, std::string> open_parent(const AccessGrant& grant, bool create) {
  // An error here is not looked at, because opening the anchor just below fails and reports it.
  if (create) {
    std::error_code ec;
    fs::create_directories(grant.anchor, ec);
  }
  Fd dir(::open(grant.anchor.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error(errno));
  // For anchor "/s" and path "/s/a/b.txt" this gives {"a", "b.txt"}: "a" is opened in the loop and
  // "b.txt" is returned as the name to use in it. A path equal to the anchor gives "." and is
  // refused as a folder. The path must lie beneath the anchor, as check_file_access ensures.
  auto rel = components(grant.path.lexically_relative(grant.anchor));
  if (rel.empty() || (rel.size() == 1 && rel[0] == ".")) return std::unexpected(os_error(EISDIR));
  for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
    // EEXIST is accepted because the openat below settles what the name is: O_DIRECTORY with
    // O_NOFOLLOW refuses a plain file or a link.
    if (create && ::mkdirat(dir.get(), rel[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(os_error(errno));
    }
    Fd next(::openat(dir.get(), rel[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(os_error(errno));
    dir = std::move(next);
  }
  return std::pair{std::move(dir), rel.back()};
}

}  // namespace

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string text = path.string();
  // The longer prefix goes first, since it also begins with the shorter one: `\\?\UNC\srv\x`
  // becomes `\\srv\x`, while `\\?\C:\x` becomes `C:\x`.
  if (text.starts_with(R"(\\?\UNC\)")) return fs::path("\\\\" + text.substr(8));
  if (text.starts_with(R"(\\?\)")) return fs::path(text.substr(4));
  return path;
}

fs::path resolve_request_path(const fs::path& base, std::string_view path) {
  fs::path p{std::string(path)};
  if (p.is_absolute()) return p;
  return base / p;
}

// Works in two passes. For "/s/a/../b/new.txt" the first gives "/s/b/new.txt"; if only "/s"
// exists, the second sets "new.txt" and "b" aside, canonicalises "/s" and appends them again.
// Because ".." is removed before links are resolved, "/s/link/../x" means "/s/x", whatever the
// link points to.
fs::path normalize_access_path(const fs::path& path) {
  // Lexical pass: "." dropped, ".." removes a kept plain name and never climbs above the start.
  fs::path lexical;
  std::vector<std::string> names;
  if (path.has_root_path()) lexical = path.root_path();
  for (const auto& c : path.relative_path()) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(s);
  }
  fs::path joined = lexical;
  for (const auto& n : names) joined /= n;

  // Canonicalise the nearest ancestor that exists and put the missing names back.
  std::vector<std::string> aside;
  fs::path probe = joined;
  while (true) {
    std::error_code ec;
    fs::path canon = fs::canonical(probe, ec);
    if (!ec) {
      fs::path out = strip_verbatim_prefix(canon);
      // The names were set aside from the last one upwards, so they go back in reverse.
      for (auto it = aside.rbegin(); it != aside.rend(); ++it) out /= *it;
      return out;
    }
    if (!probe.has_filename() || probe == probe.parent_path()) break;
    aside.push_back(probe.filename().string());
    probe = probe.parent_path();
    if (probe.empty()) break;
  }
  // Reached when no ancestor could be canonicalised; the lexical form is then the answer.
  return strip_verbatim_prefix(joined);
}

std::vector<fs::path> collect_request_paths(const std::vector<std::string>& arguments, const fs::path& base) {
  std::vector<fs::path> out;
  auto take = [&](std::string_view text) { out.push_back(normalize_access_path(resolve_request_path(base, text))); };
  for (const auto& arg : arguments) {
    // An empty argument is skipped because it would resolve to the base folder itself and so name
    // it.
    if (!arg.empty()) take(arg);
    if (arg.size() > 1 && arg.starts_with("--")) {
      // "--out=a.txt" yields two paths, one for the whole text and one for "a.txt"; "--out="
      // yields only the first.
      auto eq = arg.find('=', 2);
      if (eq != std::string::npos && eq + 1 < arg.size()) take(std::string_view(arg).substr(eq + 1));
    }
  }
  return out;
}

// Refusals come before permissions, so neither a root nor a named file can open a protected
// folder. Both tests use the normalised path, while messages show the resolved one.
std::expected<AccessGrant, std::string> check_file_access(const AccessPolicy& policy, std::string_view path_text) {
  const fs::path resolved = resolve_request_path(policy.base_folder, path_text);
  const fs::path n = normalize_access_path(resolved);

  // A space's ".vorn" folder and the data folder are never reachable, whatever the policy says:
  // they hold the trusted peers and the device key.
  const bool in_data = !policy.data_folder.empty() && has_prefix(n, policy.data_folder) &&
                       !(!policy.own_data_folder.empty() && has_prefix(n, policy.own_data_folder));
  if (has_vorn_component(n) || in_data) {
    return std::unexpected("this extension may not touch " + resolved.string() +
                           ": it lies in a space's .vorn folder or in Vorn's data folder, which extensions never "
                           "reach");
  }
  // A root that holds the path anchors it even when the request also names it, so missing
  // folders below the root can be made one by one.
  for (const auto& root : policy.allowed_roots) {
    // The first matching root wins, so the order of allowed_roots settles the anchor when roots
    // are nested.
    if (has_prefix(n, root)) return AccessGrant{n, resolved, root};
  }
  for (const auto& named : policy.named_files) {
    // Only an exact match counts: naming a folder does not open what lies in it.
    if (n == named) return AccessGrant{n, resolved, n.parent_path()};
  }
  return std::unexpected("this extension may not touch " + resolved.string() +
                         ": it is outside your spaces, the extension's own data folder and the files this request "
                         "named");
}

std::string lock_file_name(const fs::path& path) {
  // Lower-casing gives "Notes.md" and "notes.md" the same lock, which matters where both spellings
  // reach one file.
  const auto digest = util::sha256(paths::unicode_lower(paths::lossy_utf8(path.string())));
  return util::to_hex(std::span<const std::uint8_t>(digest.data(), 16)) + ".lock";
}

std::expected<void, std::string> lock_request_file(const AccessPolicy& policy, RequestLocks& locks,
                                                   const fs::path& path) {
  // The mutex stays held through the whole wait, so other threads sharing these locks queue here
  // as well.
  std::lock_guard guard(locks.mutex);
  // A path already held succeeds at once, so a request may ask for the same lock repeatedly.
  if (locks.held.contains(path)) return {};
  std::error_code ec;
  fs::create_directories(policy.lock_folder, ec);
  if (ec) return std::unexpected("could not make the lock folder: " + ec.message());
  const fs::path lock_path = policy.lock_folder / lock_file_name(path);
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("could not open the lock for " + path.string() + ": " + os_error(errno));
    auto lock = platform::FileLock::adopt(fd, platform::LockMode::Exclusive, platform::LockWait::NoWait);
    if (lock) {
      locks.held.emplace(path, std::move(*lock));
      return {};
    }
    if (!lock.error().would_block) {
      return std::unexpected("could not lock " + path.string() + ": " + lock.error().message);
    }
    // The deadline is checked after an attempt, so even a wait of zero tries once. With the
    // default 10000 ms and 5 ms pauses there are at most about 2000 attempts.
    if (std::chrono::steady_clock::now() - start >= policy.lock_wait) {
      return std::unexpected(path.string() + " is busy: another command is still changing it. Try again.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<std::string, std::string> read_granted_file(const AccessGrant& grant, std::uint64_t max_bytes) {
  auto parent = open_parent(grant, false);
  if (!parent) return std::unexpected(parent.error());
  Fd fd(::openat(parent->first.get(), parent->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // The checks use the open descriptor, so they describe the same file that is read below.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(grant.resolved.string() + " is larger than the " + std::to_string(max_bytes >> 20) +
                           " MiB an extension may read");
  }
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    if (got == data.size()) {
      // The buffer starts at the reported size and grows while data keeps coming. A 100-byte file
      // fills it, the buffer grows to 65636, the next read returns 0, and the final resize cuts it
      // back to 100. Stopping at max_bytes also avoids a read of length zero, which would look
      // like the end of the file.
      if (data.size() >= max_bytes) break;
      data.resize(std::min<std::uint64_t>(max_bytes, data.size() + 65536));
    }
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

std::expected<void, std::string> write_granted_file(const AccessGrant& grant, std::string_view data) {
  auto parent = open_parent(grant, true);
  if (!parent) return std::unexpected(parent.error());
  const int dir = parent->first.get();
  const std::string& name = parent->second;
  // The temporary file sits in the target's own folder, because a rename is atomic only within one
  // file system. O_EXCL makes a name that is already taken an error.
  const std::string temp = ".vorn-ext-" + std::to_string(platform::random_u64()) + ".tmp";
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // Callers pass errno by value, so the unlink cannot change the error that is reported.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(os_error(err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  struct stat st {};
  // A missing target makes fstatat fail, and the rename goes ahead. A link at that name is
  // replaced itself; its target stays untouched.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno);
  ::fsync(dir);
  return {};
}

}  // namespace vorn::extensions
