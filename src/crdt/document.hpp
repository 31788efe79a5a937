#pragma once

// CRDT documents: every document of this device is made here with the device's client id, holds
// its text in the root text "content" (offsets in UTF-8 bytes), and is changed by single local
// edits, by a character diff, or by a peer's update. Board documents (board.hpp) add three maps.
// A document is used by one thread at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ycrdt/ycrdt.hpp>

namespace vorn::crdt {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kContentRoot = "content";

struct Document {
  ycrdt::Doc doc;
  std::string root_name{kContentRoot};

  explicit Document(std::uint32_t client_id) : doc(client_id) {}
  ycrdt::TextRef text() { return doc.get_text(root_name); }
  std::uint32_t client_id() const { return doc.client_id(); }
};

// A new, empty document with this device's client id and its root text "content".
Document new_document_with_client_id();

// One local edit the diff applied: text inserted, UTF-8 byte index, bytes deleted.
struct EditOp {
  std::string insert;
  std::uint32_t index = 0;
  std::uint32_t delete_len = 0;
  bool operator==(const EditOp&) const = default;
};

// A document restored from a whole state (version-1 update). Errors: "Failed to decode binary
// state: {error}", "Failed to apply binary state update: {error}".
std::expected<Document, std::string> from_state(const Bytes& state);
// The same for a state file this device wrote (its sidecar): the own client's structs may use
// the clocks kept for local edits. Never for bytes from a peer.
std::expected<Document, std::string> from_saved_state(const Bytes& state);
// A new text document holding `text`.
Document from_text(std::string_view text);
// The text (a board document renders its lines).
std::string document_text(Document& doc);
// True while the document holds received changes that wait for history it has not seen.
bool has_missing_updates(const Document& doc);

// Applies one edit, trimmed to the document; true when it had to be trimmed.
bool apply_local_edit(Document& doc, std::uint32_t index, std::uint32_t delete_len, std::string_view insert);
// Turns the document's text (believed to be `baseline`) into `new_text` by character edits.
std::vector<EditOp> apply_diff_to_doc(Document& doc, std::string_view baseline, std::string_view new_text);
// Brings the document in line with the file's text on disk, as this device's edits.
void reconcile_document_with_disk(Document& doc, std::string_view disk_text, std::string_view file_id, bool is_board);
// Applies a peer's version-1 update. Errors: "Failed to decode update: {error}", "Failed to
// apply update: {error}".
std::expected<void, std::string> apply_remote_update(Document& doc, const Bytes& update);

// A text file's line ending travels with its document, so that every device writes the file the
// same way: the root map "file" holds "line_ending", "crlf" or "lf". It is set by this device's
// reading of the file (a local edit, a load that brings the document in line with the disk) and
// taken from peers like any other change. A document without it (an older state file, an older
// peer) leaves each write to keep the ending of the file it replaces.
enum class LineEnding { Lf, Crlf };
inline constexpr std::string_view kFileMetaRoot = "file";
inline constexpr std::string_view kLineEndingKey = "line_ending";
// The document's line ending; nullopt when it holds none.
std::optional<LineEnding> document_line_ending(Document& doc);
// Takes the line ending of the file as read (`has_crlf`: its bytes hold a CR LF) into the
// document, as a local change: a CRLF file makes it "crlf", a file without CR LF turns a "crlf"
// into "lf" (a document without one stays without). True when the document changed.
bool take_line_ending_from_disk(Document& doc, bool has_crlf);

// The state vector in the version-1 encoding.
Bytes encode_state_vector(const Document& doc);
// The whole state as one version-1 update, pending parts included.
Bytes encode_document_state(const Document& doc);
// Encodes the document and writes it atomically to its state file; nothing for an empty root.
std::expected<void, std::string> save_document_state(const Document& doc, const std::filesystem::path& space_root,
                                                     std::string_view file_id);

}  // namespace vorn::crdt
