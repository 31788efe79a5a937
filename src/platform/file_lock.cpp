/*
 * Takes a one-byte advisory lock through fcntl and ties it to the life of a descriptor. Acquiring
 * opens the file and hands the descriptor to the adopting step, which either wraps it in a lock
 * object or closes it. Closing the descriptor is what gives the lock up.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::platform {

namespace {
int lock_fd(int fd, LockMode mode, LockWait wait) {
  struct flock fl {};
  fl.l_type = mode == LockMode::Exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // Open-file-description locks require a zero pid; otherwise fcntl refuses the call with EINVAL.
  fl.l_pid = 0;
  int cmd = wait == LockWait::Block ? F_OFD_SETLKW : F_OFD_SETLK;
  int rc;
  do {
    rc = fcntl(fd, cmd, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}
}  // namespace

std::expected<FileLock, LockError> FileLock::adopt(int fd, LockMode mode, LockWait wait) {
  int err = lock_fd(fd, mode, wait);
  if (err != 0) {
    ::close(fd);
    return std::unexpected(LockError{err == EAGAIN || err == EACCES, std::strerror(err)});
  }
  return FileLock(fd);
}

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& path, LockMode mode, LockWait wait,
                                                     bool create) {
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT;
  } else {
    // A write lock needs a descriptor open for writing, while a read lock needs only reading.
    flags |= mode == LockMode::Exclusive ? O_RDWR : O_RDONLY;
  }
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return std::unexpected(LockError{false, std::strerror(errno)});
  return adopt(fd, mode, wait);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace vorn::platform
