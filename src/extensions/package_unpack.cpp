/*
 * Opens zip packages held in memory with libzip and writes their entries below a staging folder.
 * unpack_package turns each name into components with safe_entry_components, then open_dirs walks
 * them one folder at a time from the staging descriptor, so no path is ever resolved as a whole.
 * Entry count and total unpacked size are limited. read_package_entry reads a single entry without
 * touching the disk.
 */
#include "extensions/package_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vorn::extensions {

namespace {

constexpr std::string_view kUnpack = "Failed to unpack the extension: ";

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Owns one file descriptor and closes it on destruction; -1 stands for none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap hands the old descriptor to the moved-from object, which closes it when it is
  // destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string unpack_error(std::string_view text) { return std::string(kUnpack) + std::string(text); }

// Opens (making it when missing) the folder parts[0..count) below `root`, following no link.
Fd open_dirs(int root, const std::vector<std::string>& parts, std::size_t count, std::string& error) {
  // Works on a duplicate of `root`, so the returned Fd can be closed without closing the caller's
  // descriptor, even when `count` is 0.
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count; ++i) {
    // A folder left by an earlier entry is fine. If the existing name is a file or a link, the
    // openat below fails on it.
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      error = std::strerror(errno);
      return Fd();
    }
    Fd next(::openat(dir.get(), parts[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      error = std::strerror(errno);
      return Fd();
    }
    ::fchmod(next.get(), 0755);
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::string zip_error_text(int code) {
  // This code has a fixed text of its own; the others use libzip's wording.
  if (code == ZIP_ER_NOZIP) return "invalid Zip archive: Could not find central directory end";
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = std::string("invalid Zip archive: ") + zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

ZipArchive open_package_memory(std::string_view bytes, std::string& error) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) {
    // zip_open_from_source takes over the source only when it succeeds, so after a failure it has
    // to be freed here.
    if (src) zip_source_free(src);
    error = zip_error_text(zip_error_code_zip(&err));
  }
  zip_error_fini(&err);
  return ZipArchive(z);
}

// Works on the text alone: "a/./b//c" gives a, b, c and "a/../b" gives b, while "../x" is refused.
// A name such as "./" gives an empty list, meaning the root itself.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(name);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.front() == '/') return std::nullopt;
  // Refuses drive prefixes such as "C:", and with them any name whose second character is a colon.
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// Nothing is rolled back on failure: entries unpacked before it stay in `staging`.
std::optional<std::string> unpack_package(zip_t* z, const std::filesystem::path& staging) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return unpack_error(zip_strerror(z));
  if (static_cast<std::uint64_t>(count) > kMaxPackageEntries) {
    return unpack_error("the package holds more than " + std::to_string(kMaxPackageEntries) + " entries");
  }
  Fd root(::open(staging.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (root.get() < 0) return unpack_error(std::strerror(errno));
  // Runs across all entries and counts the bytes really unpacked, not the sizes the archive
  // declares.
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return unpack_error(zip_strerror(z));
    const std::string name = st.name;
    auto parts = safe_entry_components(name);
    if (!parts) return unpack_error("invalid Zip archive: Invalid file path");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode, where the
    // link type shows.
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & S_IFMT) == S_IFLNK) {
      return unpack_error(name + " is a symbolic link");
    }
    std::string error;
    const bool is_dir = name.back() == '/' || name.back() == '\\';
    // Names that reduce to the root, such as "a/..", have no last component to create a file from,
    // so they are handled like folders.
    if (is_dir || parts->empty()) {
      if (open_dirs(root.get(), *parts, parts->size(), error).get() < 0) return unpack_error(error);
      continue;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return unpack_error(name + " is encrypted");
    }
    Fd dir = open_dirs(root.get(), *parts, parts->size() - 1, error);
    if (dir.get() < 0) return unpack_error(error);
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
    if (!in) return unpack_error(zip_strerror(z));
    // O_NOFOLLOW makes the open fail if the name is already a link. A repeated entry name
    // overwrites the earlier file. The umask can narrow the creation mode, hence the fchmod after
    // it.
    Fd out(::openat(dir.get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return unpack_error(std::strerror(errno));
    ::fchmod(out.get(), 0644);
    while (true) {
      const zip_int64_t got = zip_fread(in.get(), buf.data(), buf.size());
      if (got < 0) return unpack_error(zip_file_strerror(in.get()));
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      // Checked before the write, so the chunk that crosses the limit never reaches the disk.
      if (total > kMaxUnpackedBytes) return unpack_error("the package unpacks to more than 256 MiB");
      const char* p = buf.data();
      auto left = static_cast<std::size_t>(got);
      while (left > 0) {
        const ssize_t w = ::write(out.get(), p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return unpack_error(std::strerror(errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_package_entry(zip_t* z, const char* name, std::size_t max_bytes) {
  const zip_int64_t index = zip_name_locate(z, name, 0);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  // The declared size is checked before it is used to allocate the buffer.
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      st.size > max_bytes) {
    return std::nullopt;
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
  if (!in) return std::nullopt;
  std::string data(static_cast<std::size_t>(st.size), '\0');
  // A read shorter than the declared size counts as a failure, so callers never get partial
  // content.
  if (zip_fread(in.get(), data.data(), data.size()) != static_cast<zip_int64_t>(data.size())) return std::nullopt;
  return data;
}

}  // namespace vorn::extensions
