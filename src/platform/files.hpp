#pragma once

// Whole-file reads, the one atomic writer, and private folders.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform {

// An I/O failure: the errno (0 when the failure is not the system's) and the sentence shown to
// people; `would_block` when a lock that did not wait found another holder.
struct IoError {
  int code = 0;
  std::string message;
  bool would_block = false;
  bool not_found() const { return code == ENOENT; }
};

// Reads the whole file as bytes. The error is the OS text (for example "No such file or directory").
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// `read_file` for a file a listing just saw with `expected_size` bytes: the buffer is sized from
// that, and a read that returns exactly that many bytes of a larger request ends the file (no
// final empty read). A file of another size is read to its end as `read_file` reads it.
std::expected<std::string, IoError> read_file_of_size(const std::filesystem::path& path, std::uint64_t expected_size);

// ---- atomic replacement -------------------------------------------------------------------
//
// A file is replaced through a temporary sibling: the bytes go to a new file in the target's
// folder, which is flushed to disk, renamed over the target, and the folder is flushed, so that a
// crash leaves either the old or the new file, never a torn one. A partly written temporary file
// is removed. These functions hold no locks and keep no state.
//
// Temporary siblings are named by one scheme, a prefix of their kind and a random tag:
//   TempName::Data    ".vorn.tmp.<uuid v4>", for `atomic_write` (documents, state files, the
//                     space manifest). The manifest loader takes such a name in ".vorn" as the
//                     sign of an interrupted manifest write, so no other write uses the prefix.
//   TempName::Record  ".<target name>.tmp-<12 hex>", for `replace_file` (record files).

inline constexpr std::string_view kAtomicTempPrefix = ".vorn.tmp.";
inline constexpr std::string_view kRecordTempInfix = ".tmp-";
inline constexpr int kReplaceAttempts = 20;
inline constexpr std::chrono::milliseconds kReplacePause{5};

enum class TempName { Data, Record };

// The temporary sibling of `target`. Data: "<parent>/.vorn.tmp.<uuid v4>", or "File has no parent
// directory" when the target has none (an empty path or a bare root). Record: never fails.
std::expected<std::filesystem::path, std::string> temp_sibling_path(const std::filesystem::path& target,
                                                                    TempName kind = TempName::Data);

// The bytes of a write, handed over in pieces: the producer calls the sink once per piece, in
// order (for large files that should not be built in memory first).
using PieceSink = std::function<void(std::string_view)>;
using PieceProducer = std::function<void(const PieceSink&)>;

struct AtomicWriteOptions {
  TempName temp = TempName::Data;
  unsigned mode = 0666;                                 // of the new file, before the umask
  const std::filesystem::path* keep_mode_of = nullptr;  // a regular file whose permission bits it takes
  int attempts = kReplaceAttempts;                      // renames tried, kReplacePause apart
  bool durable = true;  // false: neither the file nor its folder is flushed (see write_unflushed)
};

struct AtomicWriteError {
  enum class Step { NoParent, Write, Replace };
  Step step = Step::Write;
  int code = 0;         // errno of the write or of the last rename
  std::string message;  // NoParent: the refusal; Write: the system's text; Replace: see below
};

// The whole replacement. A failed Replace with several attempts says "atomic replace of {target}
// failed after {n} attempts: {error}"; with one attempt it is the system's text.
std::expected<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                       const PieceProducer& produce,
                                                       const AtomicWriteOptions& options = {});

// Writes `bytes` through a Data temporary sibling and renames it over `target` with
// `replace_with_retry`. Errors: "File has no parent directory", "Failed to write temp bytes:
// {error}", or the replace error.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes);
// As `atomic_write`, with the bytes in pieces.
std::expected<void, std::string> atomic_write_pieces(const std::filesystem::path& target, const PieceProducer& produce);

// Renames `temp` over `target`: up to 20 attempts with a 5 ms pause between two of them. After
// the last failure the temporary file is removed and the error is "atomic replace of {target}
// failed after 20 attempts: {last error}".
std::expected<void, std::string> replace_with_retry(const std::filesystem::path& temp,
                                                    const std::filesystem::path& target);

// Writes `data` through a Record temporary sibling and renames it over `path` once. `mode`
// applies to a new file. The error is a sentence naming the path ("Could not write {path}:
// {error}", "Could not replace {path}: {error}").
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view data,
                                              unsigned mode = 0644);

namespace detail {
// `replace_with_retry` with the pause made by `sleep` (tests count the pauses).
std::expected<void, std::string> replace_with_retry(const std::filesystem::path& temp,
                                                    const std::filesystem::path& target,
                                                    const std::function<void(std::chrono::milliseconds)>& sleep);
}  // namespace detail

// ---- writes made durable together ----------------------------------------------------------
//
// Many new files written at once (the first pass over a large space) are not flushed one by one:
//
//   for (...) platform::write_unflushed(state_file, bytes);   // each appears whole, or not at all
//   platform::sync_file_system(root);                          // one flush for all of them
//   ... only now save what names them ...
//
// A file written so appears under its name only once all its bytes are written (an anonymous
// file linked in under its name; where that is not possible, a Data temporary sibling renamed
// over it), so a crash of the process never leaves it torn. Until `sync_file_system` returns a
// power loss may lose it, so nothing that names it may be made durable before.

// Errors: "File has no parent directory", "Failed to write temp bytes: {error}", or the replace
// error of `atomic_write`.
std::expected<void, std::string> write_unflushed(const std::filesystem::path& target, std::string_view bytes);

// True when the file at `path` holds exactly `bytes`; false when it differs or cannot be read.
// Cheaper than a rewrite that changes nothing: a read takes no lock on the folder.
bool file_holds(const std::filesystem::path& path, std::string_view bytes);

// Many new files in one folder (the state files of a first pass): the folder is opened once and
// each file is written as `write_unflushed` writes a new one, but a name that is already taken is
// left as it is and reported, so that the caller can read what is there first.
class NewFilesFolder {
 public:
  // nullopt when the folder cannot be opened.
  static std::optional<NewFilesFolder> open(const std::filesystem::path& folder);

  enum class Outcome {
    Written,      // `name` now holds `bytes`
    Taken,        // a file of that name was there: nothing was written
    Unsupported,  // this folder takes no anonymous files: nothing was written (use write_unflushed)
  };
  // `name` is a plain file name in the folder. Error: "Failed to write temp bytes: {error}".
  std::expected<Outcome, std::string> write_new(const std::string& name, std::string_view bytes) const;

  const std::filesystem::path& path() const { return path_; }

  NewFilesFolder(NewFilesFolder&& o) noexcept;
  NewFilesFolder& operator=(NewFilesFolder&& o) noexcept;
  NewFilesFolder(const NewFilesFolder&) = delete;
  NewFilesFolder& operator=(const NewFilesFolder&) = delete;
  ~NewFilesFolder();

 private:
  NewFilesFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Flushes the whole file system that holds `path` (syncfs): once per batch, never per file.
// Error: "Could not flush the file system of {path}: {error}".
std::expected<void, std::string> sync_file_system(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename into it).
void sync_dir(const std::filesystem::path& dir);

// Creates a folder (and its parents) with the given mode for the last component, and sets that
// mode even when it already existed.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace vorn::platform
