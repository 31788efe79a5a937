/*
 * Replaces files in one step and reads them back with uniform line ends. A write goes to a fresh
 * temporary sibling, is flushed, and is then renamed over the target, with the rename repeated for
 * a while if it fails. When the write or the last rename fails, the temporary file is removed and
 * the target keeps its old content.
 */
#include "crdt/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/files.hpp"
#include "platform/system.hpp"

namespace vorn::crdt {

// The temporary file lies in the target's own folder because a rename cannot cross file systems.
// For the bare name "a.txt" the result is a bare name too, relative to the current folder.
std::expected<fs::path, std::string> temp_sibling_path(const fs::path& target) {
  fs::path parent = target.parent_path();
  // A bare name has the current folder as its parent; an empty path or a bare root has none.
  if (target.empty() || !target.has_filename() || target == target.root_path())
    return std::unexpected(std::string("File has no parent directory"));
  std::string name(paths::kAtomicTempPrefix);
  name += platform::uuid_v4();
  return parent.empty() ? fs::path(name) : parent / name;
}

namespace {

// Writes all of `bytes` to `fd`. Returns errno or 0.
int write_all(int fd, std::string_view bytes) {
  // A write may take fewer bytes than offered, so the loop goes on from `off`; a call interrupted
  // by a signal is repeated without moving it.
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Creates (or truncates) `path`, lets `produce` write to it and flushes it to disk. Returns
// errno or 0.
int write_and_flush(const fs::path& path, const std::function<void(const PieceSink&)>& produce) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  // After the first failure further pieces are dropped, though `produce` still runs to its end.
  // The first error is therefore the one reported.
  produce([&](std::string_view piece) {
    if (err == 0) err = write_all(fd, piece);
  });
  // The data must reach the disk before the caller renames the file, or a crash could leave the
  // target's name on incomplete content. The descriptor is closed even after an error, and a
  // failed close counts only if nothing failed earlier.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view bytes) {
  return atomic_write_pieces(target, [&](const PieceSink& sink) { sink(bytes); });
}

std::expected<void, std::string> atomic_write_pieces(const fs::path& target,
                                                     const std::function<void(const PieceSink&)>& produce) {
  auto temp = temp_sibling_path(target);
  if (!temp) return std::unexpected(temp.error());
  if (int err = write_and_flush(*temp, produce); err != 0) {
    // A partly written temporary file is of no use to anyone, and one left in ".vorn" would
    // read as an interrupted manifest write: remove it.
    ::unlink(temp->c_str());
    return std::unexpected("Failed to write temp bytes: " + std::string(std::strerror(err)));
  }
  auto replaced = replace_with_retry(*temp, target);
  // The new name is an entry of the folder, not part of the file, so the folder is flushed as well
  // once the rename is done.
  if (replaced) platform::sync_dir(target.parent_path());
  return replaced;
}

namespace detail {

std::expected<void, std::string> replace_with_retry(const fs::path& temp, const fs::path& target,
                                                    const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::string last_error;
  for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    // The text is taken at once, before the pause or the unlink can change errno. No pause follows
    // the last attempt, so 20 attempts wait at most 19 times, about 95 ms with the 5 ms pause.
    last_error = std::strerror(errno);
    if (attempt < kReplaceAttempts) sleep(kReplacePause);
  }
  ::unlink(temp.c_str());
  return std::unexpected("atomic replace of " + target.string() + " failed after " +
                         std::to_string(kReplaceAttempts) + " attempts: " + last_error);
}

}  // namespace detail

std::expected<void, std::string> replace_with_retry(const fs::path& temp, const fs::path& target) {
  return detail::replace_with_retry(temp, target, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR directly before an LF is dropped, and the output is not scanned again:
    // "a\r\r\nb" becomes "a\r\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::expected<std::string, paths::IoError> read_text_lf(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return std::unexpected(
        paths::IoError{std::error_code(bytes.error().code, std::generic_category()), bytes.error().message});
  }
  if (!paths::is_valid_utf8(*bytes)) {
    return std::unexpected(paths::IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                                          "stream did not contain valid UTF-8"});
  }
  if (bytes->find('\r') == std::string::npos) return std::move(*bytes);
  return crlf_to_lf(*bytes);
}

}  // namespace vorn::crdt
