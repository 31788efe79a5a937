// The local-folder back-end: one file per key directly in the root folder, each value
// replaced atomically (temporary sibling, flush, rename) so readers never see a torn chunk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.hpp"
#include "sync/tier2/storage.hpp"

namespace vorn::sync::tier2 {

namespace fs = std::filesystem;

namespace {

// Keys map straight to file names under root_. Each method that takes a key runs check_store_key
// before it builds a path, and failed system calls become a StoreError through os_error. There is
// no lock or cache: the directory itself is the only state.
class LocalBackend final : public StoreBackend {
 public:
  // Does not touch the disk; open_local_store creates and checks the root before it constructs
  // one.
  explicit LocalBackend(fs::path root) : root_(std::move(root)) {}

  std::expected<void, StoreError> write(std::string_view key, util::ByteView value) override {
    // A value from check_store_key is the refusal itself, so a bad key returns before any path is
    // formed.
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    // The explicit size keeps zero bytes inside the value; nothing here relies on a terminator.
    auto done = platform::replace_file(path_of(key),
                                       std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    if (!done) return std::unexpected(StoreError{done.error()});
    return {};
  }

  std::expected<util::Bytes, StoreError> read(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    // Straight into the value's buffer: a chunk is megabytes, and the chunk server and the landing
    // read one for every request.
    const int fd = ::open(path_of(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("read", key, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // close can overwrite errno, so the code is saved before the descriptor is released.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error("read", key, err));
    }
    // The size is only a first guess for the buffer. The loop below decides where the value ends.
    util::Bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
      // A read into zero bytes of room would return 0 and look like the end of the file, so a full
      // buffer grows first. A 100-byte file fills its 100 bytes, grows to 65636, gets 0 from the
      // next read and is trimmed back to 100.
      if (got == out.size()) out.resize(out.size() + 64 * 1024);  // the file is longer than it was
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      // A signal interrupted the call before it moved data, so the same read is repeated.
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
    // Drops the spare room, and also shortens the value if the file shrank after fstat.
    out.resize(got);
    return out;
  }

  std::expected<bool, StoreError> exists(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    struct stat st {};
    if (::stat(path_of(key).c_str(), &st) == 0) return true;
    // ENOTDIR means that part of the path is not a folder, so nothing can exist there. Other
    // failures, such as a denied permission, stay errors and are not reported as absent.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(os_error("check", key, errno));
  }

  std::expected<std::uint64_t, StoreError> stat(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    struct stat st {};
    if (::stat(path_of(key).c_str(), &st) != 0) return std::unexpected(os_error("stat", key, errno));
    // A folder has an st_size too, but it is not the length of a value, so it is refused with
    // EISDIR.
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
      // If the type cannot be determined, is_directory returns false and the entry is still
      // listed, as a non-folder.
      out.push_back(StoreEntry{std::move(name), it->is_directory(type_ec)});
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop normally;
    // this check keeps a partial list from being returned as complete.
    if (ec) return std::unexpected(StoreError{"Could not list the blob store " + root_.string() + ": " + ec.message()});
    return out;
  }

  std::expected<void, StoreError> remove(std::string_view key) override {
    if (auto bad = check_store_key(key)) return std::unexpected(*bad);
    // A missing file counts as removed, so repeating a removal succeeds.
    if (::unlink(path_of(key).c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(os_error("delete", key, errno));
  }

  std::string describe() const override { return "fs " + root_.string(); }

 private:
  // Joining with an absolute path would discard root_, which is why callers check the key first.
  fs::path path_of(std::string_view key) const { return root_ / fs::path(std::string(key)); }

  // The last field is true for ENOENT alone, which lets a caller tell a missing key from a real
  // failure.
  StoreError os_error(const char* what, std::string_view key, int err) const {
    return StoreError{"Could not " + std::string(what) + " " + std::string(key) + " in the blob store " +
                          root_.string() + ": " + std::strerror(err),
                      err == ENOENT};
  }

  fs::path root_;
};

}  // namespace

std::expected<StoreHandle, std::string> open_local_store(const LocalStoreConfig& config) {
  // An empty path cannot be created as a folder, so an empty setting means the current directory.
  fs::path root = config.root.empty() ? fs::path(".") : config.root;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("Could not create the blob store folder " + root.string() + ": " + ec.message());
  // is_directory also returns false when it fails itself, so that case ends in the same message.
  if (!fs::is_directory(root, ec))
    return std::unexpected("The blob store folder " + root.string() + " is not a folder");
  return StoreHandle(std::make_shared<LocalBackend>(root));
}

}  // namespace vorn::sync::tier2
