// The local-folder back-end: one file per key directly in the root folder, each value
// replaced atomically (temporary sibling, flush, rename) so readers never see a torn chunk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/files.hpp"
#include "sync/blobs/storage.hpp"

namespace vorn::sync::tier2 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyPiece = 8u << 20;

class LocalBackend final : public StoreBackend {
 public:
  explicit LocalBackend(fs::path root) : root_(std::move(root)) {}

  std::expected<void, StoreError> write(std::string_view key, util::ByteView value) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    auto done = platform::replace_file(path_of(key),
                                       std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    if (!done) return std::unexpected(StoreError{done.error()});
    return {};
  }

  // The value goes to a temporary sibling (a name starting with ".", which no listing shows),
  // and its pages are sent to the disk at once; the commit flushes the file system once for the
  // whole group (one journal commit, where a flush of each file makes one each), then renames each
  // file to its key and flushes the folder.
  std::expected<StagedWrite, StoreError> stage(std::string_view key, util::ByteView value) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    auto temp = platform::temp_sibling_path(path_of(key), platform::TempName::Record);
    if (!temp) return std::unexpected(StoreError{temp.error()});
    const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error("write", key, errno));
    int err = 0;
    for (std::size_t off = 0; off < value.size();) {
      const ssize_t n = ::write(fd, value.data() + off, value.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    if (err == 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(temp->c_str());
      return std::unexpected(os_error("write", key, err));
    }
    return StagedWrite{std::string(key), temp->string(), value.size()};
  }

  std::expected<void, StoreError> commit(std::span<const StagedWrite> staged) override {
    if (staged.empty()) return {};
    std::size_t done = 0;
    auto give_up = [&](const char* what, const StagedWrite& at, int err) {
      for (std::size_t i = done; i < staged.size(); ++i) ::unlink(staged[i].token.c_str());
      return std::unexpected(os_error(what, at.key, err));
    };
    {
      const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return give_up("write", staged.front(), errno);
      int err = ::syncfs(fd) != 0 ? errno : 0;
      ::close(fd);
      if (err != 0) return give_up("write", staged.front(), err);
    }
    for (; done < staged.size(); ++done) {
      const auto& w = staged[done];
      if (::rename(w.token.c_str(), path_of(w.key).c_str()) != 0) return give_up("write", w, errno);
    }
    const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(os_error("write", staged.front().key, errno));
    const int err = ::fsync(dir) != 0 ? errno : 0;
    ::close(dir);
    if (err != 0) return std::unexpected(os_error("write", staged.front().key, err));
    return {};
  }

  void discard(std::span<const StagedWrite> staged) override {
    for (const auto& w : staged)
      if (!w.token.empty()) ::unlink(w.token.c_str());
  }

  std::expected<util::Bytes, StoreError> read(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    // Straight into the value's buffer: a chunk is megabytes, and the chunk server and the landing
    // read one for every request.
    const int fd = ::open(path_of(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("read", key, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error("read", key, err));
    }
    util::Bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
      ssize_t n;
      if (got < out.size()) {
        n = ::read(fd, out.data() + got, out.size() - got);
      } else {
        // The buffer is full: a small read tells the end of the file from a file that grew since
        // the stat, without moving the whole value to a larger buffer first.
        std::uint8_t more[16 * 1024];
        n = ::read(fd, more, sizeof more);
        if (n > 0) out.insert(out.end(), more, more + n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error("read", key, err));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
  }

  // The landing puts a pulled file together from its chunks: copy_file_range moves the pages
  // inside the kernel (or shares the blocks, where the file system can) instead of a read into
  // this process and a write back out of it.
  std::expected<std::uint64_t, StoreError> append_to(std::string_view key, int out) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    const int fd = ::open(path_of(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("read", key, errno));
    std::uint64_t copied = 0;
    int err = 0;
    bool in_kernel = true;
    for (;;) {
      const ssize_t n = ::copy_file_range(fd, nullptr, out, nullptr, kCopyPiece, 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Not between these two files (another file system on an older kernel, a special file):
      // the rest goes through a buffer.
      if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        break;
      }
      err = errno;
      break;
    }
    if (!in_kernel) {
      auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyPiece);
      for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kCopyPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) break;
        if (auto wrote = write_fully(out, util::ByteView(buffer.get(), static_cast<std::size_t>(n))); !wrote) {
          err = wrote.error();
          break;
        }
        copied += static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
    if (err != 0) return std::unexpected(os_error("copy", key, err));
    return copied;
  }

  std::expected<bool, StoreError> exists(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    struct stat st {};
    if (::stat(path_of(key).c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(os_error("check", key, errno));
  }

  std::expected<std::uint64_t, StoreError> stat(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    struct stat st {};
    if (::stat(path_of(key).c_str(), &st) != 0) return std::unexpected(os_error("stat", key, errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error("stat", key, EISDIR));
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<std::vector<StoreEntry>, StoreError> list() override {
    std::vector<StoreEntry> out;
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    if (ec) return std::unexpected(StoreError{"Could not list the blob store " + root_.string() + ": " + ec.message()});
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name.empty() || name.front() == '.') continue;  // temporary files of unfinished writes
      std::error_code type_ec;
      out.push_back(StoreEntry{std::move(name), it->is_directory(type_ec)});
    }
    if (ec) return std::unexpected(StoreError{"Could not list the blob store " + root_.string() + ": " + ec.message()});
    return out;
  }

  std::expected<void, StoreError> remove(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    if (::unlink(path_of(key).c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(os_error("delete", key, errno));
  }

  std::string describe() const override { return "fs " + root_.string(); }

 private:
  fs::path path_of(std::string_view key) const { return root_ / fs::path(std::string(key)); }

  StoreError os_error(const char* what, std::string_view key, int err) const {
    return StoreError{"Could not " + std::string(what) + " " + std::string(key) + " in the blob store " +
                          root_.string() + ": " + std::strerror(err),
                      err == ENOENT};
  }

  fs::path root_;
};

}  // namespace

std::expected<StoreHandle, std::string> open_local_store(const LocalStoreConfig& config) {
  fs::path root = config.root.empty() ? fs::path(".") : config.root;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("Could not create the blob store folder " + root.string() + ": " + ec.message());
  if (!fs::is_directory(root, ec))
    return std::unexpected("The blob store folder " + root.string() + " is not a folder");
  return StoreHandle(std::make_shared<LocalBackend>(root));
}

}  // namespace vorn::sync::tier2
