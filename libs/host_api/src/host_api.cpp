#include "host_api/host_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/system.hpp"
#include "util/hex.hpp"

namespace vorn::host_api {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::expected<Bytes, std::string> host_api_random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0) platform::random_bytes(out);
  return out;
}

std::string host_api_new_id() { return platform::uuid_v4(); }

std::string host_api_new_id(const RandomSource& source) {
  auto bytes = source(16);
  if (!bytes) fatal("no random bytes for a new id: " + bytes.error());
  if (bytes->size() != 16) fatal(std::to_string(bytes->size()) + " random bytes for a new id, not 16");
  Bytes b = std::move(*bytes);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = util::to_hex(std::span<const std::uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::expected<std::string, std::string> host_api_read_file(const std::string& path) {
  auto data = platform::read_file(path);
  if (!data) return std::unexpected(data.error().message);
  return std::move(*data);
}

std::expected<void, std::string> host_api_write_file(const std::string& path, const std::string& bytes) {
  fs::path target(path);
  unsigned mode = 0644;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
    // Replacing by rename needs only the folder's permission; a file that may not be written
    // stays refused, as an in-place write would be.
    if (::access(target.c_str(), W_OK) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  return platform::replace_file(target, bytes, mode);
}

std::expected<HostLock, std::string> host_api_lock_file(const std::string& path) {
  HostLock handle;
  handle.path = path;
  // The file is replaced by rename on every write, so a lock taken on the descriptor of a file
  // that has since been replaced protects nothing: after locking, check that the path still
  // names the locked file, and start again on the new one when it does not.
  for (;;) {
    platform::LockMode mode = platform::LockMode::Exclusive;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
      // A file we may not write: a shared lock still keeps out a writer holding the lock.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      mode = platform::LockMode::Shared;
    }
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return handle;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    auto lock = platform::FileLock::adopt(fd, mode, platform::LockWait::Block);
    if (!lock) return std::unexpected(lock.error().message);
    struct stat held {
    }, now{};
    if (::fstat(lock->fd(), &held) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::stat(path.c_str(), &now) != 0) {
      if (errno == ENOENT) return handle;  // removed while we waited
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      handle.os_lock.emplace(std::move(*lock));
      return handle;
    }
  }
}

}  // namespace vorn::host_api
