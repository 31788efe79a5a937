// Chunk manifest files: <space>/.vorn/states/<relative path>.manifest holding the file's chunk
// hashes concatenated in file order.

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"
#include "sync/blobs/storage.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::sync::tier2 {

namespace fs = std::filesystem;
using workspace::check_space_relative_path;
using workspace::reason;

// The guard has to run before the join, which cannot itself keep the result inside the space:
// operator/ drops its left side when the right is absolute, and it does not resolve "..". A
// refusal is the one error with invalid_input set; the read and write functions below pass it on
// unchanged, while their own failures leave it false.
std::expected<fs::path, ManifestError> chunk_manifest_path(const fs::path& space, std::string_view relative_path) {
  if (auto ok = check_space_relative_path(relative_path); !ok) {
    return std::unexpected(ManifestError{true, "rejected peer path " + std::string(relative_path) + ": " +
                                                   std::string(reason(ok.error()))});
  }
  // Both separator styles lead to one manifest: docs\a.txt and docs/a.txt each give
  // .vorn/states/docs/a.txt.manifest. The suffix follows the full name, so a.txt and a.md in one
  // folder keep separate manifests.
  std::string rel(relative_path);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return space / ".vorn" / "states" / fs::path(rel + ".manifest");
}

std::expected<void, ManifestError> write_chunk_manifest(const fs::path& space, std::string_view relative_path,
                                                        std::span<const ChunkHash> hashes) {
  auto path = chunk_manifest_path(space, relative_path);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected(
        ManifestError{false, "Could not create " + path->parent_path().string() + ": " + ec.message()});
  std::string bytes;
  bytes.reserve(hashes.size() * 32);
  for (const auto& h : hashes) bytes.append(reinterpret_cast<const char*>(h.data()), h.size());
  // Replaced atomically: a crash leaves the old manifest or the new one, never a short file.
  auto written = platform::replace_file(*path, bytes);
  if (!written) return std::unexpected(ManifestError{false, written.error()});
  return {};
}

std::expected<HashList, ManifestError> read_chunk_manifest(const fs::path& space, std::string_view relative_path) {
  auto path = chunk_manifest_path(space, relative_path);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  auto st = fs::status(*path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    return std::unexpected(ManifestError{false, "no chunk manifest for " + std::string(relative_path)});
  }
  auto bytes = platform::read_file(*path);
  if (!bytes) {
    return std::unexpected(
        ManifestError{false, "could not read the chunk manifest " + path->string() + ": " + bytes.error().message});
  }
  // Zero is also a multiple of 32, so without this check an empty file would pass the next one and
  // come back as a list of no chunks.
  if (bytes->empty())
    return std::unexpected(ManifestError{false, "the chunk manifest " + path->string() + " is empty"});
  if (bytes->size() % 32 != 0) {
    return std::unexpected(ManifestError{false, "the chunk manifest " + path->string() + " holds " +
                                                    std::to_string(bytes->size()) +
                                                    " bytes, not a whole number of 32-byte hashes"});
  }
  // The index of an entry is the chunk's place in the file: a 96-byte manifest gives three
  // entries, the second taken from bytes 32 to 63. The size check above keeps the last copy inside
  // the buffer.
  HashList out(bytes->size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(bytes->data() + i * 32, 32, out[i].begin());
  return out;
}

}  // namespace vorn::sync::tier2
