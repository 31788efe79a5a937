#pragma once

// Reading extension packages (zip archives) and unpacking them into a staging folder with the
// checks every entry must pass. Free of <expected> so that the fuzz build (C++20) compiles it.

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::extensions {

inline constexpr std::size_t kMaxPackageEntries = 10'000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 256ull << 20;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// "invalid Zip archive: …" for a libzip error code.
std::string zip_error_text(int code);
// Opens a package held in memory (the bytes must outlive the archive); the error text otherwise.
ZipArchive open_package_memory(std::string_view bytes, std::string& error);
// The entry name as components below the package root; nothing when it is absolute, holds a NUL
// or climbs above the root. A '\' counts as a separator.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name);
// Unpacks every entry beneath `staging`; the full error text ("Failed to unpack the extension: …")
// on the first failure. Files get mode 0644, folders 0755; no link is created or followed.
std::optional<std::string> unpack_package(zip_t* archive, const std::filesystem::path& staging);
// The whole content of one entry of at most `max_bytes`, by name.
std::optional<std::string> read_package_entry(zip_t* archive, const char* name, std::size_t max_bytes);

}  // namespace vorn::extensions
