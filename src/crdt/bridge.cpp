/*
 * Carries a document between the file's bytes, the LF-only text it is built from, and the state
 * saved for it under a space root. Loading checks the file id and the encoding, normalises line
 * ends, then reconciles the saved state with the text or, without one, seeds a new document.
 * Saving runs the other way: the text gets its line ends back, is compared with the disk, replaces
 * the file atomically if it differs, and then the state is saved. Board files are seeded line by
 * line and get no line ending recorded here.
 */
#include "crdt/bridge.hpp"

#include <system_error>

#include "crdt/board.hpp"
#include "crdt/state_file.hpp"
#include "platform/files.hpp"
#include "platform/write_if.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "workspace/hasher.hpp"

namespace vorn::crdt {

namespace {
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
}

// An absent state is a success holding nullopt, which lets the caller seed. A state that exists
// but fails to read or parse is an error instead, so that its history is not silently replaced by
// a freshly seeded document.
std::expected<std::optional<Document>, std::string> read_sidecar_state(const fs::path& space_root,
                                                                       std::string_view file_id) {
  VORN_TRY(auto path, sidecar_path(space_root, file_id));
  if (!path) return std::optional<Document>{};
  // A state file whose metadata cannot be read counts as absent.
  std::error_code ec;
  auto st = fs::status(*path, ec);
  if (ec || !fs::exists(st)) return std::optional<Document>{};
  auto bytes = platform::read_file(*path);
  if (!bytes)
    return std::unexpected("CRDT state exists but could not be read (" + path->string() +
                           "): " + bytes.error().message);
  Bytes state(bytes->begin(), bytes->end());
  auto doc = from_saved_state(state);
  if (!doc)
    return std::unexpected("CRDT state exists but could not be parsed (" + path->string() + "): " + doc.error());
  return std::optional<Document>(std::move(*doc));
}

namespace {

// The document for a file with no state file whose text (CR LF already turned into LF) is `text`;
// `has_crlf`: the file's bytes held CR LF.
Document seeded_document(std::string_view text, const fs::path& path, bool has_crlf) {
  log::debug("CRDT", "crdt_state_seeded", "No CRDT sidecar for " + path.string() + "; seeding from file text");
  // The path alone decides this, not the content. `has_crlf` goes unused for a board.
  if (is_board_file(path)) {
    Document doc = new_document_with_client_id();
    board_from_lines(doc, text);
    return doc;
  }
  Document doc = from_text(text);
  (void)take_line_ending_from_disk(doc, has_crlf);
  return doc;
}

// The document for a file whose text (CR LF already turned into LF) is `text`.
std::expected<Document, std::string> document_for_text(std::string_view text, const fs::path& path,
                                                       const fs::path& space_root, std::string_view file_id,
                                                       bool has_crlf) {
  VORN_TRY(auto state, read_sidecar_state(space_root, file_id));
  if (state) {
    log::debug("CRDT", "crdt_state_loaded", "Loaded CRDT state from shadow registry for " + std::string(file_id));
    Document doc = std::move(*state);
    // The saved state can lag behind an edit made directly to the file, so the disk text is
    // brought in before the document is handed out.
    reconcile_document_with_disk(doc, text, file_id, is_board_file(path));
    if (!is_board_file(path)) (void)take_line_ending_from_disk(doc, has_crlf);
    return doc;
  }
  return seeded_document(text, path, has_crlf);
}

}  // namespace

std::expected<Document, std::string> seed_document_for_bytes(std::string_view bytes, const fs::path& path) {
  if (!paths::is_valid_utf8(bytes)) return std::unexpected(std::string("Failed to read file: ") + kNotUtf8);
  if (bytes.find('\r') == std::string_view::npos) return seeded_document(bytes, path, false);
  // A lone CR also ends up here, but is not reported as CR LF: "a\rb" passes through unchanged
  // with false, while "a\r\nb" becomes "a\nb" with true. The converted temporary lives until the
  // call returns, so the view of it stays valid.
  return seeded_document(crlf_to_lf(bytes), path, bytes.find("\r\n") != std::string_view::npos);
}

std::expected<Document, std::string> load_document_for_file(const fs::path& path, const fs::path& space_root,
                                                            std::string_view file_id) {
  // Checked before the file is read, so a refused id is reported ahead of any read error.
  // `load_document_for_bytes` repeats the check for those who call it directly.
  if (auto p = sidecar_path(space_root, file_id); !p) return std::unexpected(p.error());
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected("Failed to read file: " + bytes.error().message);
  return load_document_for_bytes(*bytes, path, space_root, file_id);
}

std::expected<Document, std::string> load_document_for_bytes(std::string_view bytes, const fs::path& path,
                                                             const fs::path& space_root, std::string_view file_id) {
  if (auto p = sidecar_path(space_root, file_id); !p) return std::unexpected(p.error());
  if (!paths::is_valid_utf8(bytes)) return std::unexpected(std::string("Failed to read file: ") + kNotUtf8);
  if (bytes.find('\r') == std::string_view::npos) return document_for_text(bytes, path, space_root, file_id, false);
  return document_for_text(crlf_to_lf(bytes), path, space_root, file_id, bytes.find("\r\n") != std::string_view::npos);
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR is dropped; the LF is copied on the next turn. The bounds test keeps a CR that
    // is the last byte. Pairs are judged on the input, so "\r\r\n" gives "\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::expected<std::string, platform::IoError> read_text_lf(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  if (!paths::is_valid_utf8(*bytes)) {
    return std::unexpected(platform::IoError{EILSEQ, kNotUtf8});
  }
  // Without a CR there is nothing to convert, so the buffer is moved out instead of copied.
  if (bytes->find('\r') == std::string::npos) return std::move(*bytes);
  return crlf_to_lf(*bytes);
}

// Expects LF-only `text`, since a CR LF already in it would come out as CR CR LF. One CR LF in
// `existing` converts every line, even if the file mixes both: "a\nb\n" becomes "a\r\nb\r\n".
std::string match_line_endings(std::optional<std::string_view> existing, std::string_view text) {
  if (!existing || existing->find("\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  // Leaves room for one added CR per 16 bytes; text with shorter lines merely makes the string
  // grow again.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

namespace {
// Covers the length and at most the first `kFastHashPrefix` bytes, so two contents that differ
// only later hash alike. That is why the writers below compare whole contents to detect an
// unchanged file.
std::string content_fast_hash(std::string_view content) {
  return workspace::fast_hash(content.size(), content.substr(0, workspace::kFastHashPrefix));
}
}  // namespace

std::string text_for_disk(std::string_view text, std::optional<LineEnding> line_ending,
                          std::optional<std::string_view> existing) {
  if (!line_ending) return match_line_endings(existing, text);
  if (*line_ending == LineEnding::Lf) return std::string(text);
  // The literal stands in for an existing file with CR LF, which forces the conversion whatever is
  // on disk.
  return match_line_endings(std::string_view("\r\n"), text);
}

std::expected<WriteOutcome, std::string> write_document_text(const fs::path& path, std::string_view text,
                                                             std::optional<LineEnding> line_ending) {
  std::optional<std::string> current;
  // A file that is missing, unreadable or not UTF-8 leaves `current` empty: it lends no line ends
  // and cannot count as unchanged, and the write is still attempted.
  if (auto r = platform::read_file(path); r && paths::is_valid_utf8(*r)) current = std::move(*r);
  std::string content =
      text_for_disk(text, line_ending, current ? std::optional<std::string_view>(*current) : std::nullopt);
  // Compared after the line ends are applied, so a file that differs only in line ends is
  // rewritten.
  if (current && *current == content) {
    log::debug("IO", "write_document_noop", "content already on disk; skipping the write", {{"path", path.string()}});
    return WriteOutcome{WriteOutcome::Kind::Unchanged, content_fast_hash(content)};
  }
  auto written = platform::write_atomically(
      path, [&](const platform::PieceSink& sink) { sink(content); },
      platform::AtomicWriteOptions{.keep_mode_of = &path});
  if (!written) {
    if (written.error().step == platform::AtomicWriteError::Step::Write)
      return std::unexpected("Failed to write temp file: " + written.error().message);
    return std::unexpected(std::move(written.error().message));
  }
  return WriteOutcome{WriteOutcome::Kind::Written, content_fast_hash(content)};
}

namespace {
// The file's bytes, or nullopt when it is not there (or cannot be read).
std::optional<std::string> bytes_on_disk(const fs::path& path) {
  auto r = platform::read_file(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}
}  // namespace

std::expected<WriteOutcome, std::string> write_document_text_over(const fs::path& path, std::string_view text,
                                                                  const std::optional<std::string>& seen,
                                                                  std::optional<LineEnding> line_ending) {
  // Keeps the raw bytes even when they are not UTF-8, because the comparison with `seen` needs
  // them; only the line ends and the unchanged test depend on valid text.
  const std::optional<std::string> current = bytes_on_disk(path);
  const bool text_file = current && paths::is_valid_utf8(*current);
  std::string content =
      text_for_disk(text, line_ending, text_file ? std::optional<std::string_view>(*current) : std::nullopt);
  if (text_file && *current == content) return WriteOutcome{WriteOutcome::Kind::Unchanged, content_fast_hash(content)};
  // Comparing optionals also catches a file that appeared (`seen` is nullopt) or vanished
  // (`current` is nullopt) since the writer's read.
  if (current != seen) return WriteOutcome{WriteOutcome::Kind::Superseded, {}};
  // The check above spares a pointless temporary file; the predicate reads the disk afresh to
  // catch an edit made after that check.
  auto written = platform::write_atomically_if(
      path, [&](const platform::PieceSink& sink) { sink(content); },
      platform::AtomicWriteOptions{.keep_mode_of = &path}, [&] { return bytes_on_disk(path) == seen; });
  if (!written) {
    if (written.error().step == platform::AtomicWriteError::Step::Write)
      return std::unexpected("Failed to write temp file: " + written.error().message);
    return std::unexpected(std::move(written.error().message));
  }
  // The call succeeded but the predicate refused the replacement, which is an outcome and not an
  // error.
  if (!*written) return WriteOutcome{WriteOutcome::Kind::Superseded, {}};
  return WriteOutcome{WriteOutcome::Kind::Written, content_fast_hash(content)};
}

// The file goes first. If saving the state then fails, the next load reconciles the older state
// with the new text; in the reverse order, a failed file write would leave a newer state that the
// next load pulls back to the old text. The state is saved even when the file was unchanged.
std::expected<WriteOutcome, std::string> persist_document(Document& doc, const fs::path& path,
                                                          const fs::path& space_root, std::string_view file_id) {
  auto written = write_document_text(path, document_text(doc), document_line_ending(doc));
  if (!written) return written;
  if (auto s = save_document_state(doc, space_root, file_id); !s) return std::unexpected(s.error());
  return written;
}

std::expected<SaveInPlace, std::string> save_in_place(Document& doc, const fs::path& path, const fs::path& space_root,
                                                      std::string_view file_id) {
  std::error_code ec;
  // Does not follow a symbolic link, so a link whose target is missing still counts as present.
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    log::debug("IO", "save_in_place_absent", "the file is not there; a save in place never creates it",
               {{"path", path.string()}});
    return SaveInPlace{SaveInPlace::Kind::Absent, {}};
  }
  VORN_TRY(auto r, persist_document(doc, path, space_root, file_id));
  // Two cases suffice: `persist_document` writes through `write_document_text`, which never yields
  // Superseded.
  return SaveInPlace{r.kind == WriteOutcome::Kind::Written ? SaveInPlace::Kind::Written : SaveInPlace::Kind::Unchanged,
                     r.fast_hash};
}

}  // namespace vorn::crdt
