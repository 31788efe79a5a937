// Chunk manifest files: <space>/.vorn/states/<relative path>.manifest holding the file's chunk
// hashes concatenated in file order.

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"
#include "sync/tier2/storage.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::sync::tier2 {

namespace fs = std::filesystem;
using workspace::check_space_relative_path;
using workspace::reason;

// Refused paths carry true as the error's first field, while the I/O failures in
// write_chunk_manifest carry false.
std::expected<fs::path, ManifestError> chunk_manifest_path(const fs::path& space, std::string_view relative_path) {
  if (auto ok = check_space_relative_path(relative_path); !ok) {
    return std::unexpected(ManifestError{
        true, "rejected peer path " + std::string(relative_path) + ": " + std::string(reason(ok.error()))});
  }
  std::string rel(relative_path);
  // A backslash that passes the check becomes a folder separator, so both spellings of a path lead
  // to one manifest.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // The suffix is added to the whole name: notes/a.md gives notes/a.md.manifest, which cannot
  // collide with the manifest of notes/a.txt.
  return space / ".vorn" / "states" / fs::path(rel + ".manifest");
}

std::expected<void, ManifestError> write_chunk_manifest(const fs::path& space, std::string_view relative_path,
                                                        std::span<const ChunkHash> hashes) {
  auto path = chunk_manifest_path(space, relative_path);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // The states tree mirrors the space's folders, so a nested file needs its parents created first.
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected(ManifestError{false, "Could not create " + path->parent_path().string() + ": " + ec.message()});
  std::string bytes;
  // No count or separator is stored, so the order and the file length carry the structure: three
  // 32-byte hashes give 96 bytes, and an empty list gives an empty file.
  bytes.reserve(hashes.size() * 32);
  for (const auto& h : hashes) bytes.append(reinterpret_cast<const char*>(h.data()), h.size());
  // Replaced atomically: a crash leaves the old manifest or the new one, never a short file.
  auto written = platform::replace_file(*path, bytes);
  if (!written) return std::unexpected(ManifestError{false, written.error()});
  return {};
}

}  // namespace vorn::sync::tier2
