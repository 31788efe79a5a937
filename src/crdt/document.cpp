/*
 * Creates CRDT documents from text or stored state, and changes them through local edits, whole
 * new texts or updates from peers. A new text is compared with what the document holds and becomes
 * a run of small edits, so that characters which did not change keep their history. Board
 * documents take another path: their content is handled as lines by the board functions, both when
 * read and when written. Offsets and lengths are in UTF-8 bytes throughout, while the comparison
 * works on characters, so the code converts between the two. Saving writes the full encoded state
 * to the sidecar of the file.
 */
#include "crdt/document.hpp"

#include <algorithm>

#include "crdt/board.hpp"
#include "crdt/client_id.hpp"
#include "crdt/diff.hpp"
#include "crdt/state_file.hpp"
#include "platform/files.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"

namespace vorn::crdt {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// UTF-8 bytes after the first of a character have the form 10xxxxxx: in "é" (C3 A9) the test holds
// for A9 only.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Moves a byte offset back to the start of the character it falls in.
std::uint64_t floor_boundary(const std::string& s, std::uint64_t at) {
  while (at > 0 && at < s.size() && is_continuation(static_cast<unsigned char>(s[at]))) --at;
  return at;
}
// Moves a byte offset forward to the end of the character it falls in.
std::uint64_t ceil_boundary(const std::string& s, std::uint64_t at) {
  while (at < s.size() && is_continuation(static_cast<unsigned char>(s[at]))) ++at;
  return at;
}

}  // namespace

// The author id is read here, once, from the calling thread. A ClientIdScope meant to change it
// must be alive at this call.
Document new_document_with_client_id() {
  Document d(current_client_id());
  (void)d.text();
  return d;
}

namespace {
// Bytes that do not decode are refused before they are applied. On either failure the half-made
// document is dropped and the caller gets only the message.
std::expected<Document, std::string> restore(const Bytes& state, bool saved) {
  Document d = new_document_with_client_id();
  if (auto v = ycrdt::validate_update(state); !v) return std::unexpected("Failed to decode binary state: " + v.error());
  if (auto s = saved ? d.doc.restore_saved_state(state) : d.doc.apply_update(state); !s) {
    std::string err = "Failed to apply binary state update: " + s.error();
    log::warn("CRDT", "crdt_state_apply_failed", err);
    return std::unexpected(err);
  }
  log::debug("CRDT", "crdt_state_restored", "from_state success, restored content len=" + num(document_text(d).size()));
  return d;
}
}  // namespace

std::expected<Document, std::string> from_state(const Bytes& state) { return restore(state, false); }
std::expected<Document, std::string> from_saved_state(const Bytes& state) { return restore(state, true); }

Document from_text(std::string_view text) {
  Document d = new_document_with_client_id();
  // An empty text records no insertion, so the document starts with no edit in its text.
  if (!text.empty()) {
    auto t = d.text();
    d.doc.transact([&] { (void)t.insert(0, text); });
  }
  return d;
}

std::optional<LineEnding> document_line_ending(Document& doc) {
  auto value = doc.doc.get_map(kFileMetaRoot).get(kLineEndingKey);
  if (!value) return std::nullopt;
  if (*value == "crlf") return LineEnding::Crlf;
  if (*value == "lf") return LineEnding::Lf;
  return std::nullopt;  // a value this version does not know: as if none
}

// Returns true only when a new value was stored. A document without a recorded ending stays
// without one while the disk has no CR LF, which avoids an edit that says nothing new; "lf" is
// written only to replace "crlf".
bool take_line_ending_from_disk(Document& doc, bool has_crlf) {
  const std::optional<LineEnding> current = document_line_ending(doc);
  std::string_view wanted;
  if (has_crlf && current != LineEnding::Crlf) wanted = "crlf";
  else if (!has_crlf && current == LineEnding::Crlf) wanted = "lf";
  else return false;
  return doc.doc.get_map(kFileMetaRoot).set(kLineEndingKey, wanted).ok();
}

std::string document_text(Document& doc) {
  if (is_board_document(doc)) return board_document_text(doc);
  return doc.text().to_string();
}

bool has_missing_updates(const Document& doc) { return doc.doc.has_pending(); }

// Applies one replacement and returns true when it had to be changed to fit. The caller's offsets
// may come from an outdated text, so they are clamped and widened rather than refused.
bool apply_local_edit(Document& doc, std::uint32_t index, std::uint32_t delete_len, std::string_view insert) {
  auto t = doc.text();
  const std::uint64_t n = t.byte_length();
  std::uint64_t at = std::min<std::uint64_t>(index, n);
  // The index is already at most n, so the subtraction cannot wrap. With 10 bytes, index 8 and
  // length 5, two bytes are deleted.
  std::uint64_t del = std::min<std::uint64_t>(delete_len, n - at);
  bool trimmed = index > n || delete_len > n - at;
  // Deletion and insertion share one transaction, so they go into the document as one change.
  doc.doc.transact([&] {
    if (del != 0 && !t.remove(at, del)) {
      // An offset inside a character would split it: widen the edit to whole characters.
      std::string current = t.to_string();
      // In "aéb" a deletion of one byte at 2 starts inside "é", which takes bytes 1 and 2. It
      // becomes two bytes at 1.
      std::uint64_t start = floor_boundary(current, at);
      std::uint64_t end = ceil_boundary(current, at + del);
      trimmed = true;
      // The insertion below uses this offset as well, so the new text lands where the widened
      // deletion began.
      at = start;
      del = end - start;
      (void)t.remove(at, del);
    }
    if (!insert.empty() && !t.insert(at, insert)) {
      std::string current = t.to_string();
      // A second attempt is made only if the offset was inside a character. If it was already at a
      // boundary, the offset is not to blame and the text is reported instead.
      std::uint64_t start = floor_boundary(current, at);
      auto s = start != at ? t.insert(start, insert) : ycrdt::Status::failure("the text to insert is not UTF-8");
      if (start != at) {
        trimmed = true;
        at = start;
      }
      if (!s) log::warn("CRDT", "local_edit_refused", "a local edit was refused by the document: " + s.error());
    }
  });
  if (trimmed) {
    log::warn("CRDT", "clamped_local_edit", "edit trimmed to the document: the caller's baseline does not match it",
              {{"requested_index", num(index)},
               {"requested_delete", num(delete_len)},
               {"applied_index", num(at)},
               {"applied_delete", num(del)},
               {"doc_len", num(n)}});
  }
  log::debug("CRDT", "crdt_local_edit",
             "apply_local_edit: idx=" + num(at) + ", del_len=" + num(del) + ", insert_len=" + num(insert.size()));
  return trimmed;
}

// Returns the edits in the order they were applied; the index of each one counts in the text as
// left by those before it, so they must be replayed in that order. For a board the list is empty
// even when the content changed.
std::vector<EditOp> apply_diff_to_doc(Document& doc, std::string_view baseline, std::string_view new_text) {
  log::debug("CRDT", "crdt_diff_apply",
             "apply_diff_to_doc: old_len=" + num(baseline.size()) + ", new_len=" + num(new_text.size()));
  std::vector<EditOp> ops;
  if (is_board_document(doc)) {
    board_from_lines(doc, new_text);
    return ops;
  }
  std::string actual = doc.text().to_string();
  std::string_view base = baseline;
  if (actual != baseline) {
    log::warn("CRDT", "apply_diff_stale_baseline",
              "the diff baseline is not what the document holds; re-diffing against the document",
              {{"claimed_len", num(baseline.size())}, {"actual_len", num(actual.size())}});
    // The edits are applied to the document's real text, so a script made from another baseline
    // would hit the wrong places. The view points into `actual`, which outlives its use.
    base = actual;
  }
  auto changes = diff_chars(utf8_to_scalars(base), utf8_to_scalars(new_text));
  log::debug("CRDT", "crdt_diff_changes", "Number of changes: " + num(changes.size()));
  // `p` is the byte offset in the text as edited so far. Kept and inserted characters move it on;
  // a deletion does not, since the text behind it moves up.
  std::uint64_t p = 0, deleted = 0, inserted = 0;
  std::size_t clamped = 0;
  auto apply = [&](EditOp op) {
    if (op.delete_len != 0) {
      log::debug("CRDT", "crdt_diff_delete",
                 "EditOp Delete: idx=" + num(op.index) + ", del_len=" + num(op.delete_len) +
                     ", insert_len=" + num(op.insert.size()));
    } else {
      log::debug("CRDT", "crdt_diff_insert",
                 "EditOp Insert: idx=" + num(op.index) + ", insert_len=" + num(op.insert.size()));
    }
    // Applied at once, before the next index is used, because that index assumes this edit is
    // already in.
    if (apply_local_edit(doc, op.index, op.delete_len, op.insert)) ++clamped;
    deleted += op.delete_len;
    inserted += op.insert.size();
    ops.push_back(std::move(op));
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const DiffChange& c = changes[i];
    const auto len = static_cast<std::uint32_t>(utf8_len(c.ch));
    switch (c.tag) {
      case DiffTag::Equal: p += len; break;
      case DiffTag::Delete:
        // Deletions come before insertions in a replaced stretch, so only the last deletion meets
        // the first insertion and the two become one edit. Turning "abc" into "xyz" gives two
        // deletions at 0, a replacement by "x" at 0, then "y" at 1 and "z" at 2.
        if (i + 1 < changes.size() && changes[i + 1].tag == DiffTag::Insert) {
          EditOp op{{}, static_cast<std::uint32_t>(p), len};
          append_utf8(op.insert, changes[i + 1].ch);
          p += op.insert.size();
          // The insertion was used up by the replacement and must not be applied again.
          ++i;
          apply(std::move(op));
        } else {
          apply(EditOp{{}, static_cast<std::uint32_t>(p), len});
        }
        break;
      case DiffTag::Insert: {
        EditOp op{{}, static_cast<std::uint32_t>(p), 0};
        append_utf8(op.insert, c.ch);
        p += op.insert.size();
        apply(std::move(op));
        break;
      }
    }
  }
  log::debug("CRDT", "apply_diff_ops", "diff produced these operations",
             {{"old_len", num(baseline.size())},
              {"new_len", num(new_text.size())},
              {"op_count", num(ops.size())},
              {"deleted", num(deleted)},
              {"inserted", num(inserted)}});
  if (clamped != 0) {
    log::warn("CRDT", "apply_diff_ops_clamped",
              "the diff baseline did not match the document; edits were trimmed to fit",
              {{"clamped_ops", num(clamped)},
               {"op_count", num(ops.size())},
               {"baseline_len", num(baseline.size())},
               {"doc_len_after", num(doc.text().byte_length())}});
  }
  return ops;
}

void reconcile_document_with_disk(Document& doc, std::string_view disk_text, std::string_view file_id, bool is_board) {
  // Comes before the comparison of texts: a board still held as plain text has to be converted
  // even when that text equals the disk.
  if (is_board && !is_board_document(doc)) {
    log::info("CRDT", "board_lines_taken_in", "a board's history now holds its lines, not its text",
              {{"crdt_id", std::string(file_id)}});
    board_from_lines(doc, disk_text);
    return;
  }
  std::string current = document_text(doc);
  // Equal content adds nothing to the history.
  if (current == disk_text) return;
  log::debug("CRDT", "crdt_state_reconciled",
             "CRDT state out of sync with disk text for " + std::string(file_id) + ", applying diff...");
  // The baseline was just read from the document, so for plain text the edits fit without a second
  // look.
  apply_diff_to_doc(doc, current, disk_text);
}

// Checks that the update decodes before it touches the document, and returns the error as text.
// Only a failure to apply is logged here.
std::expected<void, std::string> apply_remote_update(Document& doc, const Bytes& update) {
  log::debug("CRDT", "crdt_remote_update", "apply_remote_update: update size=" + num(update.size()));
  if (auto v = ycrdt::validate_update(update); !v) return std::unexpected("Failed to decode update: " + v.error());
  if (auto s = doc.doc.apply_update(update); !s) {
    std::string err = "Failed to apply update: " + s.error();
    log::warn("CRDT", "crdt_remote_update_failed", err);
    return std::unexpected(err);
  }
  log::debug("CRDT", "crdt_remote_update_applied",
             "apply_remote_update success, content len=" + num(document_text(doc).size()));
  return {};
}

Bytes encode_state_vector(const Document& doc) { return doc.doc.encode_state_vector(); }

Bytes encode_document_state(const Document& doc) {
  auto r = doc.doc.encode_state_as_update();
  // Encoding against the empty state vector cannot fail.
  return r ? std::move(*r) : Bytes{};
}

std::expected<void, std::string> save_document_state(const Document& doc, const std::filesystem::path& space_root,
                                                     std::string_view file_id) {
  VORN_TRY(auto path, sidecar_path(space_root, file_id));
  // No sidecar path means there is nothing to write, which counts as success.
  if (!path) return {};
  Bytes state = encode_document_state(doc);
  // The length is passed along because the state is binary and may contain zero bytes.
  return platform::atomic_write(*path, std::string_view(reinterpret_cast<const char*>(state.data()), state.size()));
}

}  // namespace vorn::crdt
