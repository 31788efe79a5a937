#pragma once

// The bridge between a file on disk and its CRDT document: opening a document for a file (from
// its state file when there is one, brought in line with the disk), and writing a document back
// to its file and state file. The file on disk is the truth.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/document.hpp"
#include "paths.hpp"

namespace vorn::crdt {

namespace fs = std::filesystem;

// The restored document; nullopt when there is no state file (no space, or no file).
// Errors: the refusal of an empty file id, "CRDT state exists but could not be read ({path}):
// {error}", "CRDT state exists but could not be parsed ({path}): {error}".
std::expected<std::optional<Document>, std::string> read_sidecar_state(const fs::path& space_root,
                                                                       std::string_view file_id);

// The file's document: its state file reconciled with the disk text, or seeded from the text.
std::expected<Document, std::string> load_document_for_file(const fs::path& path, const fs::path& space_root,
                                                            std::string_view file_id);

// `load_document_for_file` for a caller that has already read the file at `path`: `bytes` are
// its contents as read, with the same errors (text that is not UTF-8 is a read failure).
std::expected<Document, std::string> load_document_for_bytes(std::string_view bytes, const fs::path& path,
                                                             const fs::path& space_root, std::string_view file_id);

// The document `load_document_for_bytes` gives a file that has no state file, without looking for
// one (the caller knows there is none): seeded from the text. Error: the not-UTF-8 read failure.
std::expected<Document, std::string> seed_document_for_bytes(std::string_view bytes, const fs::path& path);

// Reads a file as UTF-8 text with every CR LF turned into LF (a lone CR stays). Text that is
// not UTF-8 fails with an invalid-data error.
std::expected<std::string, platform::IoError> read_text_lf(const fs::path& path);

// Turns every CR LF pair into LF.
std::string crlf_to_lf(std::string_view text);

// `text` with LF turned into CR LF when `existing` holds a CR LF anywhere.
std::string match_line_endings(std::optional<std::string_view> existing, std::string_view text);

struct WriteOutcome {
  // Superseded: only from `write_document_text_over`, nothing was written.
  enum class Kind { Written, Unchanged, Superseded };
  Kind kind = Kind::Written;
  std::string fast_hash;  // the fast hash of the content on disk afterwards
};

// The bytes of `text` (LF line ends) for the disk: with the document's line ending when one is
// given, else with that of the file it replaces (`existing`).
std::string text_for_disk(std::string_view text, std::optional<LineEnding> line_ending,
                          std::optional<std::string_view> existing);

// Writes `text` (with `line_ending`, else with the file's line ends) through a temporary sibling;
// skips the write when the file already holds it. A replaced file keeps its permission bits.
std::expected<WriteOutcome, std::string> write_document_text(const fs::path& path, std::string_view text,
                                                             std::optional<LineEnding> line_ending = std::nullopt);

// `write_document_text` for a writer whose text was made from the file as it last read it:
// `seen` are those bytes (nullopt: there was no file). Written only over those bytes; when the
// file holds others, before the write or by the time the new bytes would replace it (an edit made
// meanwhile), nothing is written and the outcome is Superseded, so that the writer can take the
// edit in first. A file that already holds the text is Unchanged, whatever was seen.
std::expected<WriteOutcome, std::string> write_document_text_over(const fs::path& path, std::string_view text,
                                                                  const std::optional<std::string>& seen,
                                                                  std::optional<LineEnding> line_ending = std::nullopt);

// Writes the document's text to the file (with its line ending), then its state to the state file.
std::expected<WriteOutcome, std::string> persist_document(Document& doc, const fs::path& path,
                                                          const fs::path& space_root, std::string_view file_id);

struct SaveInPlace {
  enum class Kind { Written, Unchanged, Absent };
  Kind kind = Kind::Absent;
  std::string fast_hash;
};
// `persist_document`, unless the file is not there: then nothing is written.
std::expected<SaveInPlace, std::string> save_in_place(Document& doc, const fs::path& path, const fs::path& space_root,
                                                      std::string_view file_id);

}  // namespace vorn::crdt
