#pragma once

// The fast hash: BLAKE3 of the file size (8 bytes, little-endian) followed by at most the first
// 64 KiB of the file, as 64 lower-case hex characters. It tells cheaply whether a file changed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "paths.hpp"

namespace vorn::workspace {

inline constexpr std::size_t kFastHashPrefix = 65536;

// The hash of `size` followed by `bytes` (the caller passes the file's size, not the length).
std::string fast_hash(std::uint64_t size, std::span<const std::uint8_t> bytes);
inline std::string fast_hash(std::uint64_t size, std::string_view bytes) {
  return fast_hash(size, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Opens the file read-only (never blocking writers, renamers or deleters), reads once into a
// 64 KiB buffer and hashes what that read returned with `size` in front.
std::expected<std::string, platform::IoError> fast_hash_of_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace vorn::workspace
