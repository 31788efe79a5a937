/*
 * Reads whole files and writes new or replacement ones so that a reader sees either the old
 * content or the complete new content. A replacement goes to a temporary sibling, is flushed if
 * durability was asked for, and is then renamed over the target. The unflushed and new-file routes
 * instead fill a nameless file and link it in once complete, which cannot overwrite an existing
 * name. Failures travel up as errno values and become text near the public functions. Temporary
 * files are removed on the failure paths after their creation.
 */
#include "platform/files.hpp"
#include "platform/write_if.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/system.hpp"
#include "util/hex.hpp"

namespace vorn::platform {

namespace fs = std::filesystem;

std::expected<std::string, IoError> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError{errno, std::strerror(errno)});
  std::string out;
  struct stat st {};
  // Opening a folder read-only succeeds on Linux, so it is turned away here with the error a read
  // would give.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError{EISDIR, std::strerror(EISDIR)});
  }
  // The size only saves reallocations. The loop below reads until end of file, so a file that
  // grows, shrinks or reports size 0 is still read in full.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError{err, std::strerror(err)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Saves the extra read that would only confirm the end of the file. The buffer has one byte more
// than expected: for a 10-byte file 11 are asked for, and a reply of 10 ends the loop at once. If
// the file has grown to 25 bytes, the buffer goes from 11 to 22 to 44 and reading continues until
// a read returns 0. A shorter file also ends on that zero read, and the final resize cuts the text
// to what arrived.
std::expected<std::string, IoError> read_file_of_size(const fs::path& path, std::uint64_t expected_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError{errno, std::strerror(errno)});
  // A folder fails its first read with EISDIR, as `read_file` reports it.
  std::string out(static_cast<std::size_t>(expected_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const std::size_t asked = out.size() - have;
    ssize_t n = ::read(fd, out.data() + have, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError{err, std::strerror(err)});
    }
    have += static_cast<std::size_t>(n);
    if (n == 0 || (have == expected_size && static_cast<std::size_t>(n) < asked)) break;
  }
  ::close(fd);
  out.resize(have);
  return out;
}

// Makes a rename in this folder durable, since flushing a file does not flush the folder entry
// naming it. It is best effort: the caller is not told of a failure.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The temporary file must share the target's folder, because rename cannot cross file systems. A
// Record name contains the target's own name and random hex digits, and this kind returns before
// the parent check; the other kind uses only the fixed prefix and a UUID.
std::expected<fs::path, std::string> temp_sibling_path(const fs::path& target, TempName kind) {
  fs::path parent = target.parent_path();
  if (kind == TempName::Record) {
    std::uint8_t rnd[6];
    random_bytes(rnd);
    return parent / ("." + target.filename().string() + std::string(kRecordTempInfix) + util::to_hex(std::span(rnd)));
  }
  // A bare name has the current folder as its parent; an empty path or a bare root has none.
  if (target.empty() || !target.has_filename() || target == target.root_path())
    return std::unexpected(std::string("File has no parent directory"));
  std::string name(kAtomicTempPrefix);
  name += uuid_v4();
  return parent.empty() ? fs::path(name) : parent / name;
}

namespace {

// Writes all of `bytes` to `fd`. Returns errno or 0.
int write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data, so the next round continues from where this one
    // stopped.
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Creates `path` (a fresh name), lets `produce` write to it and flushes it to disk. Returns
// errno or 0; the file is removed on failure.
int write_and_flush(const fs::path& path, const PieceProducer& produce, const AtomicWriteOptions& options) {
  // O_EXCL makes an existing name an error, so another writer's file is never opened or truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
  if (fd < 0) return errno;
  if (options.keep_mode_of != nullptr) {
    struct stat st {};
    // The mode given to open is reduced by the umask, but fchmod is not, so a 0640 original passes
    // on exactly 0640. If the original is missing or is not a regular file, the mode from open
    // stands.
    if (::stat(options.keep_mode_of->c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);
  }
  int err = 0;
  // A large durable file has its pages sent to the disk while the rest is still being written,
  // so that the flush at the end waits only for the last of them.
  constexpr off_t kWriteBehind = 8 << 20;
  off_t written = 0, sent = 0;
  produce([&](std::string_view piece) {
    // The producer gets no result back and may go on sending pieces after a failure. They are
    // dropped here, so the first error is the one reported.
    if (err != 0) return;
    err = write_all(fd, piece);
    written += static_cast<off_t>(piece.size());
    // With 3 MiB pieces the third brings the total to 9 MiB, which passes the 8 MiB step: bytes 0
    // to 9 MiB are started on their way and counting resumes from there. This call only starts the
    // transfer and writes no metadata, so the fsync below is still needed.
    if (err == 0 && options.durable && written - sent >= kWriteBehind) {
      (void)::sync_file_range(fd, sent, written - sent, SYNC_FILE_RANGE_WRITE);
      sent = written;
    }
  });
  if (err == 0 && options.durable && ::fsync(fd) != 0) err = errno;
  // Some file systems report a delayed write error only at close, so its result counts too, though
  // it does not replace an earlier error.
  if (::close(fd) != 0 && err == 0) err = errno;
  // A partly written temporary file is of no use to anyone, and one left in ".vorn" would read
  // as an interrupted manifest write: remove it.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

// Tries the rename up to the given number of times, pausing between tries but not after the last:
// three attempts mean two pauses. On final failure the temporary file is removed and the target
// keeps its old content. The error number is saved before the unlink, which may overwrite errno.
std::expected<void, AtomicWriteError> rename_over(const fs::path& temp, const fs::path& target, int attempts,
                                                  const std::function<void(std::chrono::milliseconds)>& sleep) {
  int err = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    err = errno;
    if (attempt < attempts) sleep(kReplacePause);
  }
  ::unlink(temp.c_str());
  std::string message = std::strerror(err);
  if (attempts > 1)
    message =
        "atomic replace of " + target.string() + " failed after " + std::to_string(attempts) + " attempts: " + message;
  return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Replace, err, std::move(message)});
}

void pause_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

// The order carries the guarantee: content is flushed before the rename, so the target's name
// cannot lead to unwritten data after a crash, and the folder is flushed after it, so that the new
// entry lasts.
std::expected<void, AtomicWriteError> write_atomically(const fs::path& target, const PieceProducer& produce,
                                                       const AtomicWriteOptions& options) {
  auto temp = temp_sibling_path(target, options.temp);
  if (!temp) return std::unexpected(AtomicWriteError{AtomicWriteError::Step::NoParent, 0, temp.error()});
  if (int err = write_and_flush(*temp, produce, options); err != 0)
    return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Write, err, std::strerror(err)});
  if (auto renamed = rename_over(*temp, target, options.attempts, pause_for); !renamed) return renamed;
  if (options.durable) sync_dir(target.parent_path());
  return {};
}

std::expected<bool, AtomicWriteError> write_atomically_if(const fs::path& target, const PieceProducer& produce,
                                                          const AtomicWriteOptions& options,
                                                          const std::function<bool()>& still_wanted) {
  auto temp = temp_sibling_path(target, options.temp);
  if (!temp) return std::unexpected(AtomicWriteError{AtomicWriteError::Step::NoParent, 0, temp.error()});
  if (int err = write_and_flush(*temp, produce, options); err != 0)
    return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Write, err, std::strerror(err)});
  // Asked only once the temporary file is complete, as late as possible before the rename. An
  // answer of no leaves the target untouched and is reported as false, not as an error.
  if (!still_wanted()) {
    ::unlink(temp->c_str());
    return false;
  }
  if (auto renamed = rename_over(*temp, target, options.attempts, pause_for); !renamed)
    return std::unexpected(std::move(renamed.error()));
  if (options.durable) sync_dir(target.parent_path());
  return true;
}

namespace {

// Only a failed write gains a prefix; the messages for a missing parent and a failed replace
// already stand on their own.
std::expected<void, std::string> as_atomic_write_error(std::expected<void, AtomicWriteError> written) {
  if (written) return {};
  if (written.error().step == AtomicWriteError::Step::Write)
    return std::unexpected("Failed to write temp bytes: " + written.error().message);
  return std::unexpected(std::move(written.error().message));
}

// Writes `bytes` to an anonymous file in the target's folder and links it in under the target's
// name. 0 on success; EEXIST when the name is taken; ENOTSUP when the folder or the system cannot
// make anonymous files; another errno on a failed write.
int link_in_anonymous(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  int fd = ::open(parent.empty() ? "." : parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  // A kernel that does not know O_TMPFILE sees an attempt to open a folder for writing and answers
  // EISDIR; the other two codes also mean that anonymous files are unavailable. Mapping them to
  // ENOTSUP lets the caller fall back.
  if (fd < 0) return (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL) ? ENOTSUP : errno;
  int err = write_all(fd, bytes);
  if (err == 0) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link to the open file, so it must be followed to give that
    // file a name. ENOENT can mean that /proc is not mounted, which is why it too selects the
    // fallback. If linking fails, closing the descriptor discards the nameless file.
    if (::linkat(AT_FDCWD, self, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
      err = errno == EEXIST ? EEXIST : (errno == ENOENT || errno == EXDEV || errno == EPERM) ? ENOTSUP : errno;
  }
  ::close(fd);
  return err;
}

}  // namespace

std::expected<void, std::string> write_unflushed(const fs::path& target, std::string_view bytes) {
  // The same test as for temporary names, repeated because the anonymous route never asks for one.
  if (target.empty() || !target.has_filename() || target == target.root_path())
    return std::unexpected(std::string("File has no parent directory"));
  const int err = link_in_anonymous(target, bytes);
  if (err == 0) return {};
  if (err != EEXIST && err != ENOTSUP)
    return std::unexpected("Failed to write temp bytes: " + std::string(std::strerror(err)));
  // A file that is replaced, or a folder without anonymous files: through a temporary sibling.
  return as_atomic_write_error(write_atomically(
      target, [&](const PieceSink& sink) { sink(bytes); }, AtomicWriteOptions{.durable = false}));
}

// Compares sizes first, so a file of another length is rejected without being read. A file that is
// missing or cannot be read counts as not holding the bytes.
bool file_holds(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size != bytes.size()) return false;
  auto held = read_file(path);
  return held && std::string_view(*held) == bytes;
}

// Keeps the folder open so that many new files can be made in it without resolving its path each
// time. The object owns the descriptor, and -1 marks one that has been moved from.
std::optional<NewFilesFolder> NewFilesFolder::open(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return NewFilesFolder(fd, folder);
}

NewFilesFolder::NewFilesFolder(NewFilesFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

NewFilesFolder& NewFilesFolder::operator=(NewFilesFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

NewFilesFolder::~NewFilesFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// Both the anonymous file and its final name are resolved against the held descriptor, so they
// land in the same folder even if it is renamed meanwhile. Taken means the name already exists and
// was left as it is; Unsupported tells the caller to use another route. Neither is an error,
// unlike a failed write. Nothing is flushed here.
std::expected<NewFilesFolder::Outcome, std::string> NewFilesFolder::write_new(const std::string& name,
                                                                              std::string_view bytes) const {
  int fd = ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL) return Outcome::Unsupported;
    return std::unexpected("Failed to write temp bytes: " + std::string(std::strerror(errno)));
  }
  int err = write_all(fd, bytes);
  Outcome outcome = Outcome::Written;
  if (err == 0) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) outcome = Outcome::Taken;
      else if (errno == ENOENT || errno == EXDEV || errno == EPERM) outcome = Outcome::Unsupported;
      else err = errno;
    }
  }
  ::close(fd);
  if (err != 0) return std::unexpected("Failed to write temp bytes: " + std::string(std::strerror(err)));
  return outcome;
}

std::expected<void, std::string> sync_file_system(const fs::path& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // Flushes the whole file system that holds the path, so one call can cover many files written
    // without a flush of their own.
    if (::syncfs(fd) != 0) err = errno;
    ::close(fd);
  }
  if (err == 0) return {};
  return std::unexpected("Could not flush the file system of " + path.string() + ": " + std::strerror(err));
}

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view bytes) {
  return atomic_write_pieces(target, [&](const PieceSink& sink) { sink(bytes); });
}

std::expected<void, std::string> atomic_write_pieces(const fs::path& target, const PieceProducer& produce) {
  return as_atomic_write_error(write_atomically(target, produce));
}

namespace detail {

// Takes the pause as a parameter, so the retries can run without real waiting; the public overload
// passes the sleeping one.
std::expected<void, std::string> replace_with_retry(const fs::path& temp, const fs::path& target,
                                                    const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto renamed = rename_over(temp, target, kReplaceAttempts, sleep);
  if (!renamed) return std::unexpected(std::move(renamed.error().message));
  return {};
}

}  // namespace detail

std::expected<void, std::string> replace_with_retry(const fs::path& temp, const fs::path& target) {
  return detail::replace_with_retry(temp, target, pause_for);
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view data, unsigned mode) {
  auto written = write_atomically(
      path, [&](const PieceSink& sink) { sink(data); },
      AtomicWriteOptions{.temp = TempName::Record, .mode = mode, .attempts = 1});
  // A single attempt keeps the retry wording out of the message, so the text below can name the
  // path itself. Record names skip the parent check, leaving only the write and replace steps to
  // tell apart.
  if (written) return {};
  const char* what = written.error().step == AtomicWriteError::Step::Replace ? "replace" : "write";
  return std::unexpected(std::string("Could not ") + what + " " + path.string() + ": " + written.error().message);
}

std::expected<void, std::string> create_private_dir(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Could not create " + dir.string() + ": " + ec.message());
  // Applied even when the folder already existed, and not reduced by the umask. Only the last
  // folder gets this mode; missing parents are created with the default permissions.
  if (::chmod(dir.c_str(), mode) != 0)
    return std::unexpected("Could not set the permissions of " + dir.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace vorn::platform
