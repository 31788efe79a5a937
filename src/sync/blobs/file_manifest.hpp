#pragma once

// The file manifest a handshake sends: one entry per folder and file of a space, in walk order,
// with the file's id, its content hash and the BLAKE3 of its stored CRDT state vector. The content
// hash of a text file is the SHA-256 of its raw bytes; that of an opaque file (stored by content,
// see workspace/file_kind.hpp) is the hash of its chunk manifest, taken by streaming the file
// through the chunker, so two devices compare such files without either reading one whole.
// Blocking: run it on the blocking pool.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crdt/document.hpp"
#include "paths.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/wire/protocol_core.hpp"

namespace vorn::sync {

// Walks the space (dot-names left out except ".vornignore", links skipped), drops what the ignore
// rules exclude, mints missing file ids under the manifest lock and fills ids and history hashes.
// Errors: "Failed to read dir ...", "strip_prefix failed: ...", "Failed to read ...",
// "refusing to mint file identities: ...", "failed to mint file identities: ...",
// "refusing to build a file manifest: ...".
std::expected<std::vector<FileManifestEntry>, std::string> build_file_manifest(const std::filesystem::path& space_root);

// Appends the entries of `folder` and its sub-folders, paths relative to `root`.
std::expected<void, std::string> walk_space_files(const std::filesystem::path& root,
                                                  const std::filesystem::path& folder,
                                                  std::vector<FileManifestEntry>& out);

// The content hash of an opaque file: `chunk_list_hash` of the file cut as `hash_file_chunks`
// cuts it. Errors: the reading's.
std::expected<Hash32, std::string> opaque_content_hash(const std::filesystem::path& path);
// BLAKE3 of the concatenated chunk hashes (the chunk manifest file's bytes).
Hash32 chunk_list_hash(std::span<const tier2::ChunkHash> hashes);

// Gives every listed path whose manifest entry has an empty id a new id, and saves the manifest.
std::expected<std::size_t, platform::IoError> mint_file_identities(const std::filesystem::path& space_root,
                                                                   const std::vector<std::string>& relative_paths);

// The file's stored CRDT state as one whole-state update; nullopt when it has none.
std::expected<std::optional<crdt::Bytes>, std::string> load_crdt_sidecar(const std::filesystem::path& space_root,
                                                                         const std::string& file_id);

// BLAKE3 of the encoded state vector of the file's stored document; zero without a readable one.
Hash32 history_hash_of(const std::filesystem::path& space_root, const std::string& file_id);

}  // namespace vorn::sync
