#pragma once

// A file of a space that is a named pipe, to hold a reader of this process (a CRDT actor) in its
// reading of the file for as long as a test wants: each reading gets the next text the test
// feeds, whole, and ends. Until the pipe is replaced by a regular file (an atomic write over it).

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::test {

class PipeFile {
 public:
  // Replaces `path` by a named pipe.
  explicit PipeFile(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ < 0 || ::inotify_add_watch(watch_, path_.c_str(), IN_CLOSE_NOWRITE) < 0) made_ = false;
  }
  PipeFile(const PipeFile&) = delete;
  PipeFile& operator=(const PipeFile&) = delete;
  bool made() const { return made_; }

  // Whether a reader has the pipe open now (a writer can be opened without waiting).
  bool reader_waiting() const {
    const int fd = open_writer();
    if (fd < 0) return false;
    readers_.push_back(fd);  // kept: closing a writer now would end that reading with nothing
    return true;
  }
  // Whether the path is still the pipe.
  bool still_a_pipe() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }
  // Gives the reading now open (waiting up to `limit` for one) `text` and ends it; false when no
  // reading came or the path is no longer the pipe.
  bool feed(std::string_view text, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    int fd = -1;
    if (!readers_.empty()) {
      fd = readers_.back();
      readers_.pop_back();
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fd < 0) {
      if (!still_a_pipe() || std::chrono::steady_clock::now() > end) return false;
      fd = open_writer();
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct stat st {};
    const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    if (pipe) (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    // The reading is over when its reader closes the pipe, so that the next text is not taken
    // into the same reading.
    if (pipe) (void)reader_closed(end);
    return pipe;
  }
  ~PipeFile() {
    for (int fd : readers_) ::close(fd);
    if (watch_ >= 0) ::close(watch_);
  }

 private:
  int open_writer() const { return ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }
  // Waits for the pipe's reader to close it (inotify's close of a descriptor that did not write).
  bool reader_closed(std::chrono::steady_clock::time_point end) {
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{watch_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t got = ::read(watch_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & IN_CLOSE_NOWRITE) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

  std::filesystem::path path_;
  bool made_ = false;
  mutable std::vector<int> readers_;
  int watch_ = -1;
};

}  // namespace vorn::test
