#pragma once

// Which road a file of a space takes. A text file is kept as a CRDT document and travels as its
// edits; an opaque file (bytes that are not UTF-8 text, or text too large to keep as a document)
// is stored by content, as chunks in the blob store, and travels as its chunk manifest. Every
// place that picks a road (the watcher loop, the handshake's file manifest, the watcher's
// creation pass, the desktop's file commands) asks `file_kind`, so a file never takes one road
// in one place and the other elsewhere.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vorn::workspace {

// The largest file kept as a CRDT document. A document costs several times the text's size in
// memory and its whole history is read, merged and written back on every edit; past a few MiB
// that stops being an editor's file (logs, dumps, data exports) and the edit-by-edit road costs
// more than sending the changed chunks. 8 MiB keeps every hand-written text on the CRDT road.
inline constexpr std::uint64_t kDefaultMaxTextFileBytes = 8ull << 20;

enum class FileKind { Text, Opaque };

std::string_view kind_name(FileKind kind);

// The kind of bytes held in memory: opaque when longer than `max_text_bytes`, holding a NUL byte
// or not valid UTF-8.
FileKind kind_of_bytes(std::span<const std::uint8_t> bytes, std::uint64_t max_text_bytes = kDefaultMaxTextFileBytes);
inline FileKind kind_of_bytes(std::string_view bytes, std::uint64_t max_text_bytes = kDefaultMaxTextFileBytes) {
  return kind_of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), max_text_bytes);
}

// Blocking. The kind of a regular file on disk, decided without holding it in memory: a file
// larger than `max_text_bytes` is opaque from its size alone; a smaller one is read through one
// 64 KiB buffer and the reading stops at the first NUL byte or broken UTF-8 sequence. Errors:
// the file cannot be opened or read ("Could not read {path}: {reason}").
std::expected<FileKind, std::string> file_kind(const std::filesystem::path& path,
                                               std::uint64_t max_text_bytes = kDefaultMaxTextFileBytes);

// `file_kind` as a yes/no; a file that cannot be read is not opaque (the text road reports it).
bool is_opaque_file(const std::filesystem::path& path, std::uint64_t max_text_bytes = kDefaultMaxTextFileBytes);

}  // namespace vorn::workspace
