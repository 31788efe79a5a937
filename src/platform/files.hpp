#pragma once

// Whole-file reads and the replace-by-rename write used for record files.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::platform {

// Reads the whole file as bytes. The error is the OS text (for example "No such file or directory").
struct ReadError {
  int code = 0;  // errno
  std::string message;
  bool not_found() const;
};
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path);

// Writes `data` to a temporary sibling with a name of its own (".<name>.tmp-<random>"), flushes
// it to disk, renames it over `path` and flushes the folder, so that a crash leaves either the
// old or the new file. The temporary file is removed on failure. `mode` applies to a new file.
// The error is a sentence naming the path.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view data,
                                              unsigned mode = 0644);

// Flushes a folder's entries (after a rename into it).
void sync_dir(const std::filesystem::path& dir);

// Creates a folder (and its parents) with the given mode for the last component, and sets that
// mode even when it already existed.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace vorn::platform
