#pragma once

// Exclusive and shared locks on byte 0 of a file. They are open-file-description locks, so
// two threads of one process exclude each other as two processes do. The lock is released
// when the object is destroyed (its descriptor is closed).

#include <expected>
#include <filesystem>
#include <string>

namespace vorn::platform {

enum class LockMode { Shared, Exclusive };
enum class LockWait { Block, NoWait };

struct LockError {
  bool would_block = false;  // NoWait and someone else holds a conflicting lock
  std::string message;       // the operating system's text
};

class FileLock {
 public:
  // Opens (creating it when `create`) the file read-write (read-only for a shared lock of a
  // file that is not created) and takes the lock.
  static std::expected<FileLock, LockError> acquire(const std::filesystem::path& path, LockMode mode, LockWait wait,
                                                    bool create = true);
  // Takes the lock on a descriptor the caller owns; the FileLock takes over the descriptor.
  static std::expected<FileLock, LockError> adopt(int fd, LockMode mode, LockWait wait);

  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  int fd() const { return fd_; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vorn::platform
