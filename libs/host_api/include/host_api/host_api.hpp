#pragma once

// File, lock and randomness operations that the sheets engine reaches the host through.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"

namespace vorn::host_api {

using Bytes = std::vector<std::uint8_t>;

// A source of randomness: `count` bytes, or an error text.
using RandomSource = std::function<std::expected<Bytes, std::string>(std::size_t count)>;

// `count` bytes from the operating system's cryptographic generator.
std::expected<Bytes, std::string> host_api_random_bytes(std::size_t count);

// A random UUID version 4 in hyphenated lower-case form (36 characters).
std::string host_api_new_id();
// The same, built from 16 bytes of `source`. A failing source, or one that returns other than
// 16 bytes, stops the program with "no random bytes for a new id: <error>" or
// "<n> random bytes for a new id, not 16".
std::string host_api_new_id(const RandomSource& source);

// The whole file as bytes, or the operating system's error text.
std::expected<std::string, std::string> host_api_read_file(const std::string& path);

// Replaces the file's content with `bytes`. The new content goes to a temporary sibling that is
// flushed and renamed over the file, so a failure or a crash leaves the old file or the new one,
// never a torn one. The parent folder is not created. A symbolic link is followed: its target
// is replaced. An existing file keeps its permission bits.
std::expected<void, std::string> host_api_write_file(const std::string& path, const std::string& bytes);

// An exclusive lock on the file at `path`, held until the handle is dropped. It excludes other
// holders of the same file's lock in this process and in others. A missing file takes no
// operating-system lock (there is nothing to exclude until it exists); the handle still carries
// the token "1". The lock follows the file through the replace-by-rename of
// host_api_write_file: a waiter that wakes on a replaced file locks the new one.
struct HostLock {
  std::string token = "1";
  std::string path;
  std::optional<platform::FileLock> os_lock;
};
std::expected<HostLock, std::string> host_api_lock_file(const std::string& path);

}  // namespace vorn::host_api
