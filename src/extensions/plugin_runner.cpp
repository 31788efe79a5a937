/*
 * Runs one exported function of a WebAssembly module, passing input and output through numbered
 * byte blocks and serving its WASI file calls from one optional folder. run_wasm_backend fills a
 * PluginState, loads the module with the resolver from plugin_imports, then calls the export. Host
 * functions reach guest memory through PluginState::mem, which works only once state.instance is
 * set after loading. Guest file numbers map to host descriptors in state.fds, and path calls go
 * through open_beneath or parent_beneath. The state must outlive the instance, because the
 * resolved functions point to it.
 */
#include "extensions/plugin_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "extensions/wasm_runner.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "util/log.hpp"

namespace vorn::extensions {

namespace {

using wasm::HostFn;
using wasm::HostOutcome;
using wasm::Instance;
using wasm::Signature;
using wasm::Val;
using wasm::ValType;

constexpr ValType I32 = ValType::I32;
constexpr ValType I64 = ValType::I64;

// WASI errno values.
enum : std::uint32_t {
  kSuccess = 0,
  kAcces = 2,
  kBadf = 8,
  kExist = 20,
  kInval = 28,
  kIo = 29,
  kIsdir = 31,
  kLoop = 32,
  kNametoolong = 37,
  kNoent = 44,
  kNospc = 51,
  kNosys = 52,
  kNotdir = 54,
  kNotempty = 55,
  kPerm = 63,
  kNotcapable = 76,
};

// Host and WASI numbers differ: ENOENT is 2 on Linux and goes out as 44, while 2 in WASI means
// access denied. An error that is not listed becomes kIo.
std::uint32_t wasi_errno(int err) {
  switch (err) {
    case 0: return kSuccess;
    case EACCES: return kAcces;
    case EBADF: return kBadf;
    case EEXIST: return kExist;
    case EINVAL: return kInval;
    case EISDIR: return kIsdir;
    case ELOOP: return kLoop;
    case ENAMETOOLONG: return kNametoolong;
    case ENOENT: return kNoent;
    case ENOSPC: return kNospc;
    case ENOTDIR: return kNotdir;
    case ENOTEMPTY: return kNotempty;
    case EPERM: return kPerm;
    case EXDEV: return kNotcapable;  // the path left the folder it was opened beneath
    default: return kIo;
  }
}

// The guest never sees `fd`; it uses the key of PluginState::fds. A non-empty `preopen` is what
// marks a preopened folder for fd_prestat_get and fd_close.
struct Descriptor {
  int fd = -1;
  bool directory = false;
  std::string preopen;  // the guest path of a preopened folder
};

// Everything the host functions share during one run. It owns the host descriptors in `fds` and
// closes those still open at the end, whatever way the run ends.
struct PluginState {
  // Null until the module is loaded, so host calls made by a start function find no memory.
  Instance* instance = nullptr;
  // Blocks live on the host side, keyed by handle; the guest copies to and from them with "load"
  // and "store".
  std::map<std::uint64_t, std::string> blocks;
  // Handles only count up, so a freed one is not handed out again. Handle 1 is the input.
  std::uint64_t next_block = 1;
  // Handle named by the guest's last "output" call; its bytes are read after the export returns.
  std::optional<std::uint64_t> output;
  std::map<std::uint32_t, Descriptor> fds;
  // 0 to 2 are the standard streams and 3 is the workspace folder, so opened files start at 4.
  // Numbers are not reused after fd_close.
  std::uint32_t next_fd = 4;
  // Set by proc_exit, so that an exit with code 0 can be told from a trap.
  std::optional<std::uint32_t> exit_code;

  ~PluginState() {
    for (auto& [n, d] : fds) {
      if (d.fd >= 0) ::close(d.fd);
    }
  }

  // The pointer is looked up again on each call and may be null, so every caller checks it before
  // touching guest memory. The 64-bit arguments let callers add offsets without wrapping at 4 GiB.
  std::uint8_t* mem(std::uint64_t addr, std::uint64_t len) {
    if (!instance) return nullptr;
    auto m = instance->memory("memory");
    return m ? m->range(addr, len) : nullptr;
  }
  bool put_u32(std::uint32_t addr, std::uint32_t v) {
    std::uint8_t* p = mem(addr, 4);
    if (!p) return false;
    // memcpy is used because a guest address need not be aligned for the type.
    std::memcpy(p, &v, 4);
    return true;
  }
  bool put_u64(std::uint32_t addr, std::uint64_t v) {
    std::uint8_t* p = mem(addr, 8);
    if (!p) return false;
    std::memcpy(p, &v, 8);
    return true;
  }
  // Copies the bytes out of guest memory, so the string does not depend on what the guest does
  // with them later.
  std::optional<std::string> text(std::uint32_t addr, std::uint32_t len) {
    const std::uint8_t* p = mem(addr, len);
    if (!p) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), len);
  }
};

// Compares whole components, so a longer name that merely contains kVornDir does not match. It
// looks at the text only and resolves no links.
bool has_vorn_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == paths::kVornDir) return true;
    start = slash + 1;
  }
  return false;
}

// The kernel itself keeps the lookup below `dirfd`: a "..", an absolute path or a link that would
// leave it fails with EXDEV, which wasi_errno turns into kNotcapable. A failure returns a negative
// value with errno set.
int open_beneath(int dirfd, const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode with EINVAL unless a file may be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

// The folder that holds `path` below `dirfd` (opened beneath it) and the last name.
std::uint32_t parent_beneath(int dirfd, const std::string& path, int& out_fd, std::string& name) {
  // "a/b/c" gives the folder "a/b" and the name "c"; a bare "c" gives the folder "." and the name
  // "c". Trailing slashes are dropped first, so "a/b/" names "b". On success the caller has to
  // close `out_fd`.
  if (path.empty() || path.front() == '/') return kNotcapable;
  if (has_vorn_component(path)) return kNotcapable;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : p.substr(0, slash);
  name = slash == std::string::npos ? p : p.substr(slash + 1);
  // The last name is used later in plain *at calls without RESOLVE_BENEATH, so a ".." here could
  // step above the checked folder.
  if (name == "..") return kNotcapable;
  if (name.empty() || name == ".") name = ".";
  // O_PATH is enough, because the descriptor only serves as the base of *at calls.
  out_fd = open_beneath(dirfd, parent, O_PATH | O_DIRECTORY, 0);
  return out_fd < 0 ? wasi_errno(errno) : kSuccess;
}

// Gives the WASI file type number; pipes and sockets end up as 0, the unknown type.
std::uint8_t file_type(mode_t mode) {
  if (S_ISDIR(mode)) return 3;
  if (S_ISREG(mode)) return 4;
  if (S_ISLNK(mode)) return 7;
  if (S_ISCHR(mode)) return 2;
  if (S_ISBLK(mode)) return 1;
  return 0;
}

// 2 s and 5 ns become 2000000005.
std::uint64_t ns(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Fills the 64-byte WASI filestat record. The type takes one byte at offset 16, and clearing the
// record first leaves the seven padding bytes after it zero.
bool put_filestat(PluginState& s, std::uint32_t addr, const struct stat& st) {
  std::uint8_t* p = s.mem(addr, 64);
  if (!p) return false;
  std::memset(p, 0, 64);
  auto put = [&](std::size_t off, std::uint64_t v) { std::memcpy(p + off, &v, 8); };
  put(0, st.st_dev);
  put(8, st.st_ino);
  p[16] = file_type(st.st_mode);
  put(24, st.st_nlink);
  put(32, static_cast<std::uint64_t>(st.st_size));
  put(40, ns(st.st_atim));
  put(48, ns(st.st_mtim));
  put(56, ns(st.st_ctim));
  return true;
}

// Each call makes one log entry. Trailing newlines are cut, and output made only of newlines is
// dropped.
void write_debug(std::uint32_t fd, std::string_view bytes) {
  std::string text = paths::lossy_utf8(bytes);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return;
  log::debug("WASM", fd == 1 ? "wasm_plugin_stdout" : "wasm_plugin_stderr", text);
}

using Fn = std::uint32_t (*)(PluginState&, const std::vector<Val>&);

// All pieces are gathered before anything is written, so a bad buffer in the list fails the call
// without a partial write.
std::uint32_t fd_write(PluginState& s, const std::vector<Val>& a) {
  const std::uint32_t fd = a[0].u32(), iovs = a[1].u32(), count = a[2].u32();
  std::string data;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each list item is 8 bytes, a guest address and a length. The 8ull keeps the sum in 64 bits,
    // so a large index can't wrap round to a low address.
    std::uint8_t* iov = s.mem(iovs + 8ull * i, 8);
    if (!iov) return kInval;
    std::uint32_t buf, len;
    std::memcpy(&buf, iov, 4);
    std::memcpy(&len, iov + 4, 4);
    auto piece = s.text(buf, len);
    if (!piece) return kInval;
    data += *piece;
  }
  // Standard output and error go to the debug log and count as fully written.
  if (fd == 1 || fd == 2) {
    write_debug(fd, data);
    return s.put_u32(a[3].u32(), static_cast<std::uint32_t>(data.size())) ? kSuccess : kInval;
  }
  auto it = s.fds.find(fd);
  if (it == s.fds.end() || it->second.directory) return kBadf;
  std::size_t done = 0;
  // write may take only part of the data, so the rest is sent in further rounds; a signal only
  // causes a retry.
  while (done < data.size()) {
    const ssize_t n = ::write(it->second.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wasi_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return s.put_u32(a[3].u32(), static_cast<std::uint32_t>(done)) ? kSuccess : kInval;
}

std::uint32_t fd_read(PluginState& s, const std::vector<Val>& a) {
  const std::uint32_t fd = a[0].u32(), iovs = a[1].u32(), count = a[2].u32();
  // Standard input is at its end from the start: zero bytes and no error.
  if (fd == 0) return s.put_u32(a[3].u32(), 0) ? kSuccess : kInval;
  auto it = s.fds.find(fd);
  if (it == s.fds.end() || it->second.directory) return kBadf;
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* iov = s.mem(iovs + 8ull * i, 8);
    if (!iov) return kInval;
    std::uint32_t buf, len;
    std::memcpy(&buf, iov, 4);
    std::memcpy(&len, iov + 4, 4);
    // Reads straight into guest memory, so the buffer range is checked before the system call.
    std::uint8_t* dst = s.mem(buf, len);
    if (!dst) return kInval;
    const ssize_t n = ::read(it->second.fd, dst, len);
    if (n < 0) return wasi_errno(errno);
    total += static_cast<std::uint32_t>(n);
    // A short read ends the call instead of waiting for more: with buffers of 4 and 8 bytes and 3
    // bytes available, the total is 3.
    if (static_cast<std::uint32_t>(n) < len) break;
  }
  return s.put_u32(a[3].u32(), total) ? kSuccess : kInval;
}

std::uint32_t fd_close(PluginState& s, const std::vector<Val>& a) {
  auto it = s.fds.find(a[0].u32());
  // Closing a standard stream succeeds and changes nothing, since streams have no entry in `fds`.
  if (it == s.fds.end()) return a[0].u32() <= 2 ? kSuccess : kBadf;
  // The preopened folder stays open for the whole run, as later path calls start from it.
  if (!it->second.preopen.empty()) return kNotcapable;
  ::close(it->second.fd);
  s.fds.erase(it);
  return kSuccess;
}

std::uint32_t fd_seek(PluginState& s, const std::vector<Val>& a) {
  auto it = s.fds.find(a[0].u32());
  if (it == s.fds.end() || it->second.directory)
    return a[0].u32() <= 2 ? std::uint32_t{70} /* ESPIPE */ : std::uint32_t{kBadf};
  // The guest's 0, 1 and 2 are mapped one by one to the host constants; any other value is
  // refused.
  const int whence = a[2].u32() == 0 ? SEEK_SET : a[2].u32() == 1 ? SEEK_CUR : a[2].u32() == 2 ? SEEK_END : -1;
  if (whence < 0) return kInval;
  // The offset arrives as raw 64 bits and is read as signed, so seeking backwards works.
  const off_t pos = ::lseek(it->second.fd, static_cast<off_t>(a[1].u64()), whence);
  if (pos < 0) return wasi_errno(errno);
  return s.put_u64(a[3].u32(), static_cast<std::uint64_t>(pos)) ? kSuccess : kInval;
}

std::uint32_t fd_fdstat_get(PluginState& s, const std::vector<Val>& a) {
  const std::uint32_t fd = a[0].u32();
  std::uint8_t type = 2;  // character device for the standard streams
  if (fd > 2) {
    auto it = s.fds.find(fd);
    if (it == s.fds.end()) return kBadf;
    struct stat st {};
    if (::fstat(it->second.fd, &st) != 0) return wasi_errno(errno);
    type = file_type(st.st_mode);
  }
  std::uint8_t* p = s.mem(a[1].u32(), 24);
  if (!p) return kInval;
  // The flags field after the type is left at zero.
  std::memset(p, 0, 24);
  p[0] = type;
  // Sets bits 0 to 28 for both the base and the inheriting rights, so the guest's C library sees
  // no missing right. What a call may really do is decided by the host calls.
  const std::uint64_t all = 0x1fffffffull;
  std::memcpy(p + 8, &all, 8);
  std::memcpy(p + 16, &all, 8);
  return kSuccess;
}

// C libraries for WASI try numbers from 3 upwards and stop at kBadf, so a file or a missing entry
// must give exactly that error.
std::uint32_t fd_prestat_get(PluginState& s, const std::vector<Val>& a) {
  auto it = s.fds.find(a[0].u32());
  if (it == s.fds.end() || it->second.preopen.empty()) return kBadf;
  std::uint8_t* p = s.mem(a[1].u32(), 8);
  if (!p) return kInval;
  // Tag 0 means a folder; the length of its name follows at offset 4.
  std::memset(p, 0, 8);
  const auto len = static_cast<std::uint32_t>(it->second.preopen.size());
  std::memcpy(p + 4, &len, 4);
  return kSuccess;
}

std::uint32_t fd_prestat_dir_name(PluginState& s, const std::vector<Val>& a) {
  auto it = s.fds.find(a[0].u32());
  if (it == s.fds.end() || it->second.preopen.empty()) return kBadf;
  const std::string& name = it->second.preopen;
  // The name is written without a terminator, so a buffer of exactly its length is enough: 10
  // bytes for "/workspace".
  if (a[2].u32() < name.size()) return kNametoolong;
  std::uint8_t* p = s.mem(a[1].u32(), name.size());
  if (!p) return kInval;
  std::memcpy(p, name.data(), name.size());
  return kSuccess;
}

std::uint32_t fd_filestat_get(PluginState& s, const std::vector<Val>& a) {
  struct stat st {};
  auto it = s.fds.find(a[0].u32());
  if (it == s.fds.end()) return kBadf;
  if (::fstat(it->second.fd, &st) != 0) return wasi_errno(errno);
  return put_filestat(s, a[1].u32(), st) ? kSuccess : kInval;
}

// Null for unknown numbers and for plain files, which callers report as kBadf. The pointer goes
// into the map and stays valid until that entry is erased.
Descriptor* dir_of(PluginState& s, std::uint32_t fd) {
  auto it = s.fds.find(fd);
  if (it == s.fds.end() || !it->second.directory) return nullptr;
  return &it->second;
}

std::uint32_t path_open(PluginState& s, const std::vector<Val>& a) {
  Descriptor* dir = dir_of(s, a[0].u32());
  if (!dir) return kBadf;
  auto path = s.text(a[2].u32(), a[3].u32());
  if (!path) return kInval;
  // Checked here because path_open opens the whole path at once and does not pass through
  // parent_beneath.
  if (path->empty() || path->front() == '/' || has_vorn_component(*path)) return kNotcapable;
  const std::uint32_t oflags = a[4].u32();
  const std::uint64_t rights = a[5].u64();
  const std::uint32_t fdflags = a[7].u32();
  // WASI has no access mode, so it is worked out from the requested rights: bit 6 is writing, bit
  // 1 reading and bit 14 listing a folder. With neither reading nor writing asked for, the file is
  // opened read-only.
  const bool want_write = rights & (1ull << 6);
  const bool want_read = rights & ((1ull << 1) | (1ull << 14));
  int flags = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (oflags & 1) flags |= O_CREAT;
  // Replaces the flags collected so far, because a folder can't be opened for writing. The order
  // matters: access mode and O_CREAT must already be set in order to be dropped here.
  if (oflags & 2) flags = O_RDONLY | O_DIRECTORY;
  if (oflags & 4) flags |= O_EXCL;
  if (oflags & 8) flags |= O_TRUNC;
  if (fdflags & 1) flags |= O_APPEND;
  // Without the follow bit, a link as the last component fails with ELOOP. With it, the link is
  // followed but still has to stay beneath the folder.
  if (!(a[1].u32() & 1)) flags |= O_NOFOLLOW;
  int fd = open_beneath(dir->fd, *path, flags, 0644);
  // A guest may ask for write rights on a folder without the folder flag. The retry opens it
  // read-only and leaves out the create and truncate flags.
  if (fd < 0 && errno == EISDIR && !(oflags & 2)) fd = open_beneath(dir->fd, *path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return wasi_errno(errno);
  struct stat st {};
  ::fstat(fd, &st);
  const std::uint32_t number = s.next_fd++;
  // The type comes from what was really opened, not from the flags the guest passed. From here on
  // the state owns the descriptor, so a bad result address below does not leak it.
  s.fds[number] = Descriptor{fd, S_ISDIR(st.st_mode), {}};
  return s.put_u32(a[8].u32(), number) ? kSuccess : kInval;
}

// Runs `op(parent, name)` on the folder that holds the guest's path beneath the directory
// descriptor `fd` and on the path's last component; a failing step gives its WASI error.
template <typename Op>
std::uint32_t in_parent(PluginState& s, std::uint32_t fd, std::uint32_t path_at, std::uint32_t path_len, Op op) {
  Descriptor* dir = dir_of(s, fd);
  if (!dir) return kBadf;
  auto path = s.text(path_at, path_len);
  if (!path) return kInval;
  int parent = -1;
  std::string name;
  if (auto e = parent_beneath(dir->fd, *path, parent, name); e != kSuccess) return e;
  // `op` must return 0 on success and otherwise leave its error in errno.
  const int rc = op(parent, name);
  // Saved before the close, which may overwrite errno.
  const int err = errno;
  ::close(parent);
  return rc == 0 ? kSuccess : wasi_errno(err);
}

// The calls whose arguments start (fd, path, path_len).
template <typename Op>
std::uint32_t with_parent(PluginState& s, const std::vector<Val>& a, Op op) {
  return in_parent(s, a[0].u32(), a[1].u32(), a[2].u32(), op);
}

std::uint32_t path_filestat_get(PluginState& s, const std::vector<Val>& a) {
  struct stat st {};
  const int flags = (a[1].u32() & 1) ? 0 : AT_SYMLINK_NOFOLLOW;
  // Here the lookup flags sit between the descriptor and the path, so the path starts at a[2] and
  // with_parent does not fit.
  const std::uint32_t e = in_parent(s, a[0].u32(), a[2].u32(), a[3].u32(), [&](int dir, const std::string& name) {
    return ::fstatat(dir, name.c_str(), &st, flags);
  });
  if (e != kSuccess) return e;
  return put_filestat(s, a[4].u32(), st) ? kSuccess : kInval;
}

std::uint32_t path_create_directory(PluginState& s, const std::vector<Val>& a) {
  return with_parent(s, a, [](int dir, const std::string& name) { return ::mkdirat(dir, name.c_str(), 0755); });
}
// Without AT_REMOVEDIR a folder is refused; on Linux the guest then gets kIsdir.
std::uint32_t path_unlink_file(PluginState& s, const std::vector<Val>& a) {
  return with_parent(s, a, [](int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), 0); });
}
// Removes only an empty folder; one with entries gives kNotempty.
std::uint32_t path_remove_directory(PluginState& s, const std::vector<Val>& a) {
  return with_parent(s, a,
                     [](int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR); });
}

// Source and target may lie below different descriptors, so in_parent, which handles a single
// path, can't be used. Both parents are resolved before the rename, and each return path closes
// those already opened.
std::uint32_t path_rename(PluginState& s, const std::vector<Val>& a) {
  Descriptor* from_dir = dir_of(s, a[0].u32());
  Descriptor* to_dir = dir_of(s, a[3].u32());
  if (!from_dir || !to_dir) return kBadf;
  auto from = s.text(a[1].u32(), a[2].u32());
  auto to = s.text(a[4].u32(), a[5].u32());
  if (!from || !to) return kInval;
  int p1 = -1, p2 = -1;
  std::string n1, n2;
  if (auto e = parent_beneath(from_dir->fd, *from, p1, n1); e != kSuccess) return e;
  if (auto e = parent_beneath(to_dir->fd, *to, p2, n2); e != kSuccess) {
    ::close(p1);
    return e;
  }
  const int rc = ::renameat(p1, n1.c_str(), p2, n2.c_str());
  const int err = errno;
  ::close(p1);
  ::close(p2);
  return rc == 0 ? kSuccess : wasi_errno(err);
}

// Fills the guest's buffer with records of a 24-byte head and a name. Every call lists the folder
// from the start again and skips the first `cookie` entries.
std::uint32_t fd_readdir(PluginState& s, const std::vector<Val>& a) {
  Descriptor* dir = dir_of(s, a[0].u32());
  if (!dir) return kBadf;
  const std::uint32_t buf = a[1].u32(), len = a[2].u32();
  const std::uint64_t cookie = a[3].u64();
  std::uint8_t* out = s.mem(buf, len);
  if (!out) return kInval;
  // Opening "." gives a separate read position, so calls don't disturb each other; a dup would
  // share it. closedir closes this descriptor as well.
  const int copy = ::openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return wasi_errno(errno);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return wasi_errno(errno);
  }
  std::uint32_t used = 0;
  std::uint64_t index = 0;
  while (dirent* e = ::readdir(d)) {
    if (index++ < cookie) continue;
    const std::uint32_t name_len = static_cast<std::uint32_t>(std::strlen(e->d_name));
    std::uint8_t head[24] = {0};
    // The entry's own cookie is the number of entries up to and including it: with cookie 2, two
    // entries are skipped and the next one carries 3.
    const std::uint64_t next = index;
    const std::uint64_t ino = e->d_ino;
    std::memcpy(head, &next, 8);
    std::memcpy(head + 8, &ino, 8);
    std::memcpy(head + 16, &name_len, 4);
    head[20] = e->d_type == DT_DIR ? 3 : e->d_type == DT_REG ? 4 : e->d_type == DT_LNK ? 7 : 0;
    // A record may be cut off at the end of the buffer. With 30 bytes and a first name of one
    // character, 25 bytes hold that entry and 5 the start of the next head.
    for (std::uint32_t i = 0; i < 24 && used < len; ++i) out[used++] = head[i];
    for (std::uint32_t i = 0; i < name_len && used < len; ++i) out[used++] = static_cast<std::uint8_t>(e->d_name[i]);
    // A full buffer tells the guest there may be more; it calls again with the cookie of the last
    // whole entry. Less than `len` means the end of the folder.
    if (used >= len) break;
  }
  ::closedir(d);
  return s.put_u32(a[4].u32(), used) ? kSuccess : kInval;
}

// Reports no items and a buffer size of 0, for both the arguments and the environment.
std::uint32_t zero_pair(PluginState& s, const std::vector<Val>& a) {
  return s.put_u32(a[0].u32(), 0) && s.put_u32(a[1].u32(), 0) ? kSuccess : kInval;
}

// The precision the guest asks for, a[1], is not used. The two CPU clocks measure the host process
// and thread, not the plug-in alone.
std::uint32_t clock_time_get(PluginState& s, const std::vector<Val>& a) {
  timespec t{};
  const clockid_t id = a[0].u32() == 0   ? CLOCK_REALTIME
                       : a[0].u32() == 1 ? CLOCK_MONOTONIC
                       : a[0].u32() == 2 ? CLOCK_PROCESS_CPUTIME_ID
                       : a[0].u32() == 3 ? CLOCK_THREAD_CPUTIME_ID
                                         : -1;
  if (id == static_cast<clockid_t>(-1)) return kInval;
  ::clock_gettime(id, &t);
  return s.put_u64(a[2].u32(), ns(t)) ? kSuccess : kInval;
}

// Reports 1 ns for every clock id.
std::uint32_t clock_res_get(PluginState& s, const std::vector<Val>& a) {
  return s.put_u64(a[1].u32(), 1) ? kSuccess : kInval;
}

std::uint32_t random_get(PluginState& s, const std::vector<Val>& a) {
  std::uint8_t* p = s.mem(a[0].u32(), a[1].u32());
  if (!p) return kInval;
  platform::random_bytes(std::span(p, a[1].u32()));
  return kSuccess;
}

// Reads no argument. args_get and environ_get can use it because zero_pair has already told the
// guest there is nothing to fetch.
std::uint32_t ok(PluginState&, const std::vector<Val>&) { return kSuccess; }

// Also serves fd_datasync, as fsync covers at least what that call promises.
std::uint32_t fd_sync(PluginState& s, const std::vector<Val>& a) {
  auto it = s.fds.find(a[0].u32());
  if (it == s.fds.end()) return kBadf;
  return ::fsync(it->second.fd) == 0 ? kSuccess : wasi_errno(errno);
}

// The functions index their arguments without a length check, so `sig` must list every argument
// that `fn` reads. plugin_imports compares it with the module's import.
struct WasiFn {
  const char* name;
  Signature sig;
  Fn fn;
};

const std::vector<WasiFn>& wasi_functions() {
  // Built once on first use. Every signature here has a single I32 result, because the wrapper in
  // plugin_imports writes the errno to results[0].
  static const std::vector<WasiFn> table = {
      {"fd_write", {{I32, I32, I32, I32}, {I32}}, fd_write},
      {"fd_read", {{I32, I32, I32, I32}, {I32}}, fd_read},
      {"fd_close", {{I32}, {I32}}, fd_close},
      {"fd_seek", {{I32, I64, I32, I32}, {I32}}, fd_seek},
      {"fd_fdstat_get", {{I32, I32}, {I32}}, fd_fdstat_get},
      {"fd_fdstat_set_flags", {{I32, I32}, {I32}}, ok},
      {"fd_prestat_get", {{I32, I32}, {I32}}, fd_prestat_get},
      {"fd_prestat_dir_name", {{I32, I32, I32}, {I32}}, fd_prestat_dir_name},
      {"fd_filestat_get", {{I32, I32}, {I32}}, fd_filestat_get},
      {"fd_readdir", {{I32, I32, I32, I64, I32}, {I32}}, fd_readdir},
      {"fd_sync", {{I32}, {I32}}, fd_sync},
      {"fd_datasync", {{I32}, {I32}}, fd_sync},
      {"path_open", {{I32, I32, I32, I32, I32, I64, I64, I32, I32}, {I32}}, path_open},
      {"path_filestat_get", {{I32, I32, I32, I32, I32}, {I32}}, path_filestat_get},
      {"path_create_directory", {{I32, I32, I32}, {I32}}, path_create_directory},
      {"path_unlink_file", {{I32, I32, I32}, {I32}}, path_unlink_file},
      {"path_remove_directory", {{I32, I32, I32}, {I32}}, path_remove_directory},
      {"path_rename", {{I32, I32, I32, I32, I32, I32}, {I32}}, path_rename},
      {"args_sizes_get", {{I32, I32}, {I32}}, zero_pair},
      {"args_get", {{I32, I32}, {I32}}, ok},
      {"environ_sizes_get", {{I32, I32}, {I32}}, zero_pair},
      {"environ_get", {{I32, I32}, {I32}}, ok},
      {"clock_time_get", {{I32, I64, I32}, {I32}}, clock_time_get},
      {"clock_res_get", {{I32, I32}, {I32}}, clock_res_get},
      {"random_get", {{I32, I32}, {I32}}, random_get},
      {"sched_yield", {{}, {I32}}, ok},
  };
  return table;
}

void host_log_record(PluginState& s, std::uint64_t handle) {
  auto it = s.blocks.find(handle);
  // A log call can't report errors to the guest, so an unknown handle, invalid UTF-8 or bad JSON
  // drops the record silently.
  if (it == s.blocks.end() || !util::is_valid_utf8(it->second)) return;
  auto doc = nlohmann::json::parse(it->second, nullptr, false);
  if (doc.is_discarded()) return;
  auto member = [&](const char* key, std::string fallback) {
    // JSON that is not an object still gets logged, with the fallback values.
    if (!doc.is_object()) return fallback;
    auto m = doc.find(key);
    return m != doc.end() && m->is_string() ? m->get<std::string>() : fallback;
  };
  // Lowercased first, so "WARN" and "warn" are the same; any other word, such as "notice", is
  // logged as Info.
  const std::string level = paths::unicode_lower(member("level", "INFO"));
  const std::string message = member("message", "");
  const std::string trace_id = member("trace_id", "unknown");
  const log::Level l = level == "error"   ? log::Level::Error
                       : level == "warn"  ? log::Level::Warn
                       : level == "debug" ? log::Level::Debug
                       : level == "trace" ? log::Level::Trace
                                          : log::Level::Info;
  log::write(l, "WASM", "wasm_ext_log", message,
             {{"span", "wasm_ext"}, {"trace_id", trace_id}, {"target", "vorn_lib::core::wasm_executor::executor"}});
}

// Gives a resolver that matches an import by module, name and exact signature; an empty result
// means the import is not provided. The functions keep a raw pointer to `state`, which must
// neither move nor go away while the instance exists.
wasm::ImportResolver plugin_imports(PluginState& state) {
  PluginState* s = &state;
  return [s](const std::string& module, const std::string& name, const Signature& sig) -> std::optional<HostFn> {
    auto wrap = [s](Fn fn) -> HostFn {
      return [s, fn](Instance&, const std::vector<Val>& args, std::vector<Val>& results) {
        // While the module is still loading there is no memory to work on, so the WASI functions
        // answer kInval without being run.
        results[0] = Val::i32(s->instance ? fn(*s, args) : kInval);
        return HostOutcome{};
      };
    };
    if (module == "wasi_snapshot_preview1") {
      if (name == "proc_exit" && sig == Signature{{I32}, {}}) {
        return [s](Instance&, const std::vector<Val>& args, std::vector<Val>&) {
          // Kept beside the message so that run_wasm_backend can treat code 0 as success.
          s->exit_code = args[0].u32();
          return HostOutcome{"the plug-in exited with code " + std::to_string(args[0].u32())};
        };
      }
      for (const auto& f : wasi_functions()) {
        // A known name with another signature is left unresolved and does not fall through to the
        // ENOSYS answer below.
        if (name == f.name) return sig == f.sig ? std::optional<HostFn>(wrap(f.fn)) : std::nullopt;
      }
      // Every other WASI call answers ENOSYS.
      if (sig.results == std::vector<ValType>{I32}) {
        return [](Instance&, const std::vector<Val>&, std::vector<Val>& results) {
          results[0] = Val::i32(kNosys);
          return HostOutcome{};
        };
      }
      // Without a single I32 result there is no place for an errno.
      return std::nullopt;
    }
    if (module == "vorn_user" && name == "ext_host_log" && sig == Signature{{I64}, {}}) {
      return [s](Instance&, const std::vector<Val>& args, std::vector<Val>&) {
        host_log_record(*s, args[0].u64());
        return HostOutcome{};
      };
    }
    if (module != "vorn_plugin") return std::nullopt;
    if (name == "input" && sig == Signature{{}, {I64}}) {
      return [](Instance&, const std::vector<Val>&, std::vector<Val>& r) {
        // 1 is the handle run_wasm_backend gives the input by storing it first.
        r[0] = Val::i64(1);
        return HostOutcome{};
      };
    }
    if (name == "alloc" && sig == Signature{{I64}, {I64}}) {
      return [s](Instance&, const std::vector<Val>& a, std::vector<Val>& r) {
        // The limit is 1 GiB for a single block: 1073741824 bytes pass and one more fails the
        // call.
        if (a[0].u64() > (1ull << 30))
          return HostOutcome{"the plug-in asked for a block of " + std::to_string(a[0].u64()) + " bytes"};
        const std::uint64_t h = s->next_block++;
        s->blocks[h] = std::string(static_cast<std::size_t>(a[0].u64()), '\0');
        r[0] = Val::i64(h);
        return HostOutcome{};
      };
    }
    if (name == "length" && sig == Signature{{I64}, {I64}}) {
      return [s](Instance&, const std::vector<Val>& a, std::vector<Val>& r) {
        auto it = s->blocks.find(a[0].u64());
        // An unknown handle looks the same as an empty block.
        r[0] = Val::i64(it == s->blocks.end() ? 0 : it->second.size());
        return HostOutcome{};
      };
    }
    // Both copy from the start of the block and answer 0, or 1 for an unknown handle, a bad guest
    // range or a length above the block's size. A store never grows the block, and a shorter one
    // leaves its tail as it was.
    if ((name == "load" || name == "store") && sig == Signature{{I64, I32, I32}, {I32}}) {
      const bool load = name == "load";
      return [s, load](Instance&, const std::vector<Val>& a, std::vector<Val>& r) {
        auto it = s->blocks.find(a[0].u64());
        std::uint8_t* p = s->mem(a[1].u32(), a[2].u32());
        if (it == s->blocks.end() || !p || a[2].u32() > it->second.size()) {
          r[0] = Val::i32(1);
          return HostOutcome{};
        }
        if (load) std::memcpy(p, it->second.data(), a[2].u32());
        else std::memcpy(it->second.data(), p, a[2].u32());
        r[0] = Val::i32(0);
        return HostOutcome{};
      };
    }
    if (name == "output" && sig == Signature{{I64}, {}}) {
      return [s](Instance&, const std::vector<Val>& a, std::vector<Val>&) {
        // Only the handle is noted, so a "store" into that block after this call still changes the
        // result.
        s->output = a[0].u64();
        return HostOutcome{};
      };
    }
    if (name == "free" && sig == Signature{{I64}, {}}) {
      return [s](Instance&, const std::vector<Val>& a, std::vector<Val>&) {
        // The input and the block currently named as output are kept, so a guest may call "output"
        // and then "free" on the same handle. Other unknown handles are ignored.
        if (a[0].u64() != 1 && (!s->output || *s->output != a[0].u64())) s->blocks.erase(a[0].u64());
        return HostOutcome{};
      };
    }
    return std::nullopt;
  };
}

}  // namespace

wasm::Limits default_plugin_limits() { return RunOptions::default_limits(); }

std::expected<std::string, std::string> run_wasm_backend(const fs::path& module, std::string_view export_name,
                                                         std::string_view input, const std::optional<fs::path>& space,
                                                         const wasm::Limits& limits) {
  const std::string instantiate = "Failed to instantiate the plug-in: ";
  // Declared before `inst`, so the instance is destroyed first, while the functions' pointer to
  // the state is still valid.
  PluginState state;
  // Has to be the first block made, because "input" answers the fixed handle 1.
  state.blocks[state.next_block++] = std::string(input);
  if (space) {
    const int fd = ::open(space->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(instantiate + "could not open " + space->string() + ": " + std::strerror(errno));
    // Without a workspace there is no preopened folder, so every path call of the guest ends in
    // kBadf.
    state.fds[3] = Descriptor{fd, true, "/workspace"};
  }
  auto bytes = platform::read_file(module);
  if (!bytes) return std::unexpected(instantiate + bytes.error().message);
  wasm::LoadError error;
  auto inst = Instance::create(*bytes, plugin_imports(state), limits, &error);
  if (!inst) return std::unexpected(instantiate + error.message);
  // PluginState::mem looks the memory up under this name, so without it no host function could
  // exchange data with the plug-in.
  if (inst->export_kind("memory") != wasm::ExportKind::Memory) {
    return std::unexpected(instantiate + "the module exports no memory");
  }
  // From here on the host functions work; this must come before "_initialize", which may already
  // call them.
  state.instance = inst.get();
  // A reactor module sets up its C library in "_initialize" before any other export runs.
  if (inst->func_signature("_initialize") == Signature{{}, {}}) {
    auto init = inst->call("_initialize", {});
    if (!init.ok) return std::unexpected("Plugin execution failed: " + init.error);
  }
  const std::string name(export_name);
  auto sig = inst->func_signature(name);
  if (!sig) return std::unexpected("Plugin execution failed: the plug-in has no function \"" + name + "\"");
  // Checked before the call, since the return code is read from the first result below.
  if (*sig != Signature{{}, {I32}}) {
    return std::unexpected("Plugin execution failed: \"" + name + "\" is not a function () -> i32");
  }
  auto call = inst->call(name, {});
  // proc_exit ends the call as a failure, so code 0 is picked out here. An unset exit_code never
  // equals 0, so a trap stays an error, and so does a timeout.
  const bool exited_cleanly = !call.ok && state.exit_code == 0u && !call.timed_out;
  if (!call.ok && !exited_cleanly) return std::unexpected("Plugin execution failed: " + call.error);
  // After a clean exit the function has not returned, so there is no result to read.
  const std::uint32_t rc = exited_cleanly ? 0 : call.results.at(0).u32();
  if (rc != 0) {
    return std::unexpected("Plugin execution failed: the plug-in returned " +
                           std::to_string(static_cast<std::int32_t>(rc)));
  }
  // A plug-in that names no output succeeds with an empty string, and so does one whose output
  // handle has no block.
  if (!state.output) return std::string();
  auto it = state.blocks.find(*state.output);
  return it == state.blocks.end() ? std::string() : it->second;
}

}  // namespace vorn::extensions
