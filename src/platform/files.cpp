#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system.hpp"
#include "util/hex.hpp"

namespace vorn::platform {

namespace fs = std::filesystem;

bool ReadError::not_found() const { return code == ENOENT; }

std::expected<std::string, ReadError> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{errno, std::strerror(errno)});
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError{EISDIR, std::strerror(EISDIR)});
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{err, std::strerror(err)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view data, unsigned mode) {
  std::uint8_t rnd[6];
  random_bytes(rnd);
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + util::to_hex(std::span(rnd)));
  auto fail = [&](const char* what, int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("Could not ") + what + " " + path.string() + ": " + std::strerror(err));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail("write", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail("write", err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("replace", errno);
  sync_dir(path.parent_path());
  return {};
}

std::expected<void, std::string> create_private_dir(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Could not create " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), mode) != 0)
    return std::unexpected("Could not set the permissions of " + dir.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace vorn::platform
