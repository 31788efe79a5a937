/*
 * Fingerprints the files of a space by content and edit history, prints them as a report and
 * compares the reports of two devices. space_fingerprint walks the folder and collects one record
 * per file, and fingerprint_report lays these out as text that fingerprint_report_markdown can
 * turn into a table. compare_fingerprints reads either form back and pairs the records by path.
 * The plain layout is the contract between writer and readers: three columns without white space,
 * then the path, with '#' in front of everything that is not data.
 */
#include "core/fingerprint.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "crdt/document.hpp"
#include "sync/sync.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "workspace/file_kind.hpp"
#include "workspace/manifest.hpp"

namespace vorn::core {

namespace fs = std::filesystem;

namespace {

// The report is split at white space, so hash and history must each be one word. "<not in
// manifest>" is printed as "<not_in_manifest>"; left as it is, its extra words would shift into
// the path.
std::string underscored(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

// Compares component by component, which keeps a folder's contents together: "a/b" sorts before
// "a.txt". Comparing whole strings would reverse them, since '.' is a lower byte than '/'. No
// locale is involved, so the order does not depend on a device's language settings.
bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Collects everything below a folder that is not itself a folder, in whatever order the system
// lists it; the caller sorts. A folder that cannot be resolved or opened adds nothing and does not
// stop the walk elsewhere.
void walk(const fs::path& folder, std::vector<fs::path>& out, std::set<fs::path>& visited) {
  std::error_code ec;
  // The canonical path identifies the folder behind any links. A folder reachable by two names is
  // therefore listed once, under the name met first, and a link to a parent cannot cause endless
  // recursion.
  const fs::path real = fs::canonical(folder, ec);
  if (ec || !visited.insert(real).second) return;  // a link back into the walk is not followed again
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // Skipped at every depth, so the manifest and history data are not reported as the user's
    // files.
    if (entry.filename() == ".vorn") continue;
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);  // a dangling link is an entry like a file
    if (is_dir && !type_ec) {
      walk(entry, out, visited);
    } else {
      out.push_back(entry);
    }
  }
}

// Pads but never cuts: "512" at width 8 gets five spaces in front, and a longer text just widens
// its row. Readers split at white space and do not count columns, so such a row still parses.
std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
std::string pad_right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A fixed set of characters, unlike std::isspace, whose answer depends on the C locale.
bool is_space_char(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// Splits at runs of white space (ASCII, plus the Unicode spaces encoded in UTF-8 that occur in
// copied text: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::vector<std::string> split_white(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  std::size_t i = 0;
  // Returns how many bytes the white space at this position takes, or 0 for ordinary text, so the
  // loop can step over a whole UTF-8 sequence at once.
  auto space_len = [&](std::size_t at) -> std::size_t {
    const auto c = static_cast<unsigned char>(line[at]);
    if (is_space_char(c)) return 1;
    // Reads as 0 beyond the end, so a sequence cut off at the end of the line matches nothing and
    // stays in the field.
    auto byte = [&](std::size_t k) { return at + k < line.size() ? static_cast<unsigned char>(line[at + k]) : 0; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
    if (c == 0xE2 && byte(1) == 0x80 &&
        ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) {
      return 3;
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
    return 0;
  };
  while (i < line.size()) {
    const std::size_t n = space_len(i);
    if (n > 0) {
      // Empty fields are not stored, so a run of spaces separates only once: "a", two spaces and
      // "b" give two fields.
      if (!current.empty()) fields.push_back(std::move(current));
      current.clear();
      i += n;
    } else {
      // Copying byte by byte keeps other UTF-8 characters whole. The tests above start from an
      // ASCII space or a lead byte, and a continuation byte is never one of those.
      current.push_back(line[i]);
      ++i;
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

// Gives the text for the history column, or a bracketed reason why there is none. The checks go
// from the manifest to the file's entry, its crdt_id and its stored state, and the first one that
// fails decides the text.
std::string history_of(
    const fs::path& space, const std::string& relative,
    const std::expected<std::optional<workspace::SpaceManifest>, workspace::ManifestUnreadable>& manifest) {
  // The outer result tells whether the manifest could be read, the optional inside whether there
  // is one. A space without a manifest gets the same text as a file that the manifest does not
  // list.
  if (!manifest) return "<manifest unreadable: " + manifest.error().last_error + ">";
  if (!*manifest) return "<not in manifest>";
  auto it = (*manifest)->files.find(relative);
  if (it == (*manifest)->files.end()) return "<not in manifest>";
  if (it->second.crdt_id.empty()) return "<no crdt_id>";
  auto state = sync::load_crdt_sidecar(space, it->second.crdt_id);
  if (!state) return "<unreadable history: " + state.error() + ">";
  // Loading without an error but also without a state is not a failure; it has its own text, apart
  // from unreadable history.
  if (!*state) return "<no history yet>";
  auto doc = crdt::from_state(**state);
  if (!doc) return "<unreadable history: " + doc.error() + ">";
  return sync::describe_state_vector(*doc);
}

}  // namespace

// Sorting makes the reports of two devices line up in a diff. The whole of `out` is sorted,
// including paths that the caller had put there before.
void walk_space_for_doctor(const fs::path& folder, std::vector<fs::path>& out) {
  std::set<fs::path> visited;
  walk(folder, out, visited);
  std::sort(out.begin(), out.end(), path_less);
}

SpaceFingerprint space_fingerprint(const fs::path& space) {
  SpaceFingerprint result;
  // Loaded once before the walk, so every row is judged against the same manifest. A load failure
  // is kept and shows up in the history column.
  const auto manifest = workspace::SpaceManifest::load(space);
  std::vector<fs::path> paths;
  walk_space_for_doctor(space, paths);
  for (const fs::path& path : paths) {
    FileFingerprint f;
    // The path relative to the space, with '/' as separator, is both the key into the manifest and
    // the key that pairs rows of two devices. An absolute path would differ from device to device.
    std::string relative = path.lexically_relative(space).generic_string();
    std::replace(relative.begin(), relative.end(), '\\', '/');
    f.path = relative;
    // Streamed: a large file is hashed through one buffer, never held whole.
    std::ifstream in(path, std::ios::binary);
    bool read_ok = false;
    std::uint64_t size = 0;
    util::Blake3Hasher hasher;
    if (in) {
      std::string piece(1u << 20, '\0');
      // The last piece is usually short: read() then reports failure although gcount() is above 0,
      // and those bytes still have to be hashed. A file of 2.5 MiB gives two full pieces of 1 MiB
      // and then one of 524288 bytes. An empty file never enters the loop and gets size 0 and the
      // hash of no input.
      while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        hasher.update(std::string_view(piece.data(), got));
        size += got;
        if (!in) break;
      }
      // Reaching the end also sets the fail bit, so only the bad bit is taken as a read error.
      read_ok = !in.bad();
    }
    if (read_ok) {
      f.bytes = size;
      // Sixteen hex digits are 64 bits of the hash, and they fill the column's width of 16
      // exactly.
      f.content_hash = util::to_hex(hasher.finalize()).substr(0, 16);
    } else {
      const int code = errno;
      f.bytes = 0;
      f.content_hash = underscored("<unreadable: " + std::generic_category().message(code) + ">");
    }
    // A file stored by content has no edit history: its bytes are all there is to compare.
    f.history = read_ok && workspace::is_opaque_file(path) ? std::string("<stored_by_content>")
                                                           : underscored(history_of(space, relative, manifest));
    result.files.push_back(std::move(f));
  }
  std::error_code ec;
  // Counts only the ".crdt" files directly in this folder. If the folder cannot be opened, the
  // count keeps its initial value.
  fs::directory_iterator it(space / ".vorn" / "states", ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".crdt") ++result.sidecar_count;
    }
  }
  return result;
}

// Notes start with '#', which is how the parser tells them from data. Two of them are also
// recognised by their wording in fingerprint_report_markdown: the column heads by "bytes " and the
// totals by " CRDT sidecars". Change those texts in both places.
std::string fingerprint_report(const SpaceFingerprint& fp) {
  std::string out;
  out += "# vorn doctor — run this on EACH device and diff the output.\n";
  out += "# Do it BEFORE letting the devices reconnect: once they sync, a\n";
  out += "# corrupted copy is merged into the good one and the good one is gone.\n";
  out += "#\n";
  out += "# bytes    content-hash      history (client:clock)   path\n";
  for (const FileFingerprint& f : fp.files) {
    // The path comes last because it alone may contain spaces; the parser takes everything from
    // the fourth field on as the path.
    out += pad_left(std::to_string(f.bytes), 8) + "  " + pad_right(f.content_hash, 16) + "  " +
           pad_right(f.history, 24) + "  " + f.path + "\n";
  }
  out += "#\n";
  out += "# " + std::to_string(fp.files.size()) + " files, " + std::to_string(fp.sidecar_count) + " CRDT sidecars\n";
  // Fewer sidecars than files is normal, since files stored by content have no history. The test
  // also keeps the unsigned subtraction below from wrapping: 10 files and 12 sidecars give "2
  // more".
  if (fp.files.size() < fp.sidecar_count) {
    out += "# WARNING: " + std::to_string(fp.sidecar_count - fp.files.size()) +
           " more sidecars than files. A crdt_id was dropped at some\n";
    out += "#          point, which orphans a file's history and can duplicate its\n";
    out += "#          content on the next merge.\n";
  }
  return out;
}

// Reads the plain report back. Notes, blank lines and lines with fewer than four fields are passed
// over without an error, so text around a pasted report does little harm.
std::vector<FingerprintRecord> parse_fingerprint_report(std::string_view text) {
  std::vector<FingerprintRecord> records;
  std::size_t start = 0;
  // After a final line break `start` equals the size. That gives one more, empty line, which has
  // no fields and is skipped; `start` then moves past the size and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Drops the carriage return of a file saved with Windows line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    auto fields = split_white(line);
    if (fields.size() < 4) continue;
    // The record begins with the path, while the printed row begins with the bytes. The path is
    // therefore left empty here and filled in below.
    FingerprintRecord r{"", fields[0], fields[1], fields[2]};
    // The words of the path are joined by single spaces, so a name with two spaces in a row comes
    // back with one. compare_fingerprints still pairs such names, because both reports pass
    // through the same rule.
    for (std::size_t i = 3; i < fields.size(); ++i) {
      if (i > 3) r.path += ' ';
      r.path += fields[i];
    }
    records.push_back(std::move(r));
    if (end == text.size()) break;
  }
  return records;
}

namespace {

// The lines are views into the given text, which must outlive them. Blank lines are kept, as they
// end a Markdown table, but a final line break adds no empty line.
std::vector<std::string_view> report_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A table cell's text as a code span: '|' escaped for the table, the fence one backtick longer
// than the longest run inside, and a space of padding where the text would touch the fence.
std::string code_cell(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    // Any other character resets the run, so `longest` is the longest unbroken row of backticks.
    // For "a`b" it is 1 and the fence becomes two backticks; text without any gets a fence of one.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string body;
  for (char c : text) {
    if (c == '|') body += '\\';
    body += c;
  }
  // Text with a space at both ends is padded as well, because the reader takes one space off each
  // side and would otherwise remove the text's own.
  const bool pad =
      !body.empty() && (body.front() == '`' || body.back() == '`' || (body.front() == ' ' && body.back() == ' '));
  if (pad) body = " " + body + " ";
  const std::string fence(longest + 1, '`');
  return fence + body + fence;
}

// A cell written by `code_cell` (or plain text) back to its text.
std::string cell_text(std::string_view cell) {
  while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
  while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
  std::size_t fence = 0;
  while (fence < cell.size() && cell[fence] == '`') ++fence;
  // The closing fence must be as long as the opening one, and the cell long enough to hold both
  // without sharing characters. Otherwise the backticks count as ordinary text and the cell is
  // returned trimmed but unchanged.
  if (fence > 0 && cell.size() >= 2 * fence && cell.substr(cell.size() - fence) == std::string(fence, '`')) {
    cell = cell.substr(fence, cell.size() - 2 * fence);
    if (cell.size() >= 2 && cell.front() == ' ' && cell.back() == ' ' &&
        cell.find_first_not_of(' ') != std::string_view::npos) {
      cell = cell.substr(1, cell.size() - 2);
    }
  }
  return std::string(cell);
}

// The cells of one table row, split at the '|' that no backslash escapes.
std::vector<std::string> row_cells(std::string_view row) {
  std::vector<std::string> cells;
  std::string current;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // The escape is undone while splitting, so the cell already holds a plain '|'. A backslash
    // before any other character is kept as it stands.
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      current += '|';
      ++i;
    } else if (row[i] == '|') {
      cells.push_back(std::move(current));
      current.clear();
    } else {
      current += row[i];
    }
  }
  cells.push_back(std::move(current));
  // The outer pipes leave an empty cell before the first and after the last.
  if (!cells.empty() && cell_text(cells.front()).empty()) cells.erase(cells.begin());
  // Only the outermost cells are dropped. An empty cell further in stays, so the count of columns
  // still shows whether the row is complete.
  if (!cells.empty() && cell_text(cells.back()).empty()) cells.pop_back();
  return cells;
}

// The converter writes this line and parse_any_fingerprint_report looks for exactly the same text.
// With different wording, Markdown reports saved earlier would no longer be recognised as tables.
constexpr std::string_view kMarkdownTableHeader = "| bytes | content hash | history (client:clock) | path |";

// A comment line's text without its '#' and the spaces after it; `continued` tells whether it
// was indented (the second and later lines of one note).
std::string_view comment_text(std::string_view line, bool& continued) {
  line.remove_prefix(1);
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  continued = spaces > 1;
  return line.substr(spaces);
}

}  // namespace

// Turns the plain report into a title, an introduction, a table and closing notes. The comment
// lines supply the prose, and the rows come from parse_fingerprint_report, so a line which that
// parser passes over is missing from the table too.
std::string fingerprint_report_markdown(std::string_view report) {
  const auto lines = report_lines(report);
  std::vector<std::string> header, footer;
  bool in_footer = false;  // from the count of files on
  for (std::string_view line : lines) {
    if (line.empty() || line.front() != '#') continue;
    bool continued = false;
    const std::string_view text = comment_text(line, continued);
    if (text.empty() || text.starts_with("bytes ")) continue;  // the column heads become the table's
    // The line with the totals switches to the footer for good, so the warning that may follow it
    // lands below the table.
    if (text.find(" CRDT sidecars") != std::string_view::npos) in_footer = true;
    auto& into = in_footer ? footer : header;
    // An indented line continues the note before it, so the three printed lines of the warning
    // become one paragraph. With no earlier note to extend, the line starts one of its own.
    if (continued && !into.empty()) {
      into.back() += " " + std::string(text);
    } else {
      into.emplace_back(text);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // The first note becomes the heading. The others are joined by spaces into one paragraph, and
    // the last of them adds the blank line that Markdown needs before the table.
    if (i == 0) {
      out += "# " + header[i] + "\n\n";
    } else {
      out += header[i] + (i + 1 < header.size() ? " " : "\n\n");
    }
  }
  out += std::string(kMarkdownTableHeader) + "\n|---:|---|---|---|\n";
  for (const FingerprintRecord& r : parse_fingerprint_report(report)) {
    out += "| " + r.bytes + " | " + code_cell(r.content_hash) + " | " + code_cell(r.history) + " | " +
           code_cell(r.path) + " |\n";
  }
  for (std::string& note : footer) {
    // Eight is the length of "WARNING:", so the rest of the note follows the bold word unchanged.
    if (note.starts_with("WARNING:")) note = "**WARNING:**" + note.substr(8);
    out += "\n" + note + "\n";
  }
  return out;
}

// Tells the two forms apart by the table's header line alone, which need not be the first line.
// Without it the text is read as a plain report.
std::vector<FingerprintRecord> parse_any_fingerprint_report(std::string_view text) {
  const auto lines = report_lines(text);
  const auto table = std::find(lines.begin(), lines.end(), kMarkdownTableHeader);
  if (table == lines.end()) return parse_fingerprint_report(text);
  std::vector<FingerprintRecord> records;
  // The table ends at the first line that does not begin with '|', which keeps the closing notes
  // out of the records.
  for (auto it = table + 1; it != lines.end() && !it->empty() && it->front() == '|'; ++it) {
    const auto cells = row_cells(*it);
    if (cells.size() != 4) continue;
    FingerprintRecord r{cell_text(cells[3]), cell_text(cells[0]), cell_text(cells[1]), cell_text(cells[2])};
    // A cell such as "---:" has nothing but dashes and colons, so it cannot be a byte count. An
    // empty cell is skipped by the same test.
    if (r.bytes.find_first_not_of("-:") == std::string::npos) continue;  // the alignment row
    // The plain report's columns are single words and its path's white space runs read back as
    // one space: a Markdown report compares with a plain one only when it reads the same way.
    auto words = split_white(r.path);
    r.path.clear();
    for (std::size_t i = 0; i < words.size(); ++i) r.path += (i ? " " : "") + words[i];
    if (r.path.empty() || r.bytes.empty() || r.content_hash.empty() || r.history.empty()) continue;
    records.push_back(std::move(r));
  }
  return records;
}

// Sorts the files into four groups by path: different content, only here, only there, and same
// content with different histories. The groups hold pointers into the two parsed vectors, which
// must therefore stay unchanged until the text is complete.
std::string compare_fingerprints(std::string_view here_text, std::string_view there_text, std::string_view label) {
  const auto here = parse_any_fingerprint_report(here_text);
  const auto there = parse_any_fingerprint_report(there_text);
  std::map<std::string, const FingerprintRecord*> there_first;
  // emplace does not overwrite, so if a path occurs twice in the other report its first row is the
  // one compared.
  for (const auto& r : there) there_first.emplace(r.path, &r);
  std::set<std::string> here_paths;
  for (const auto& r : here) here_paths.insert(r.path);

  std::vector<std::pair<const FingerprintRecord*, const FingerprintRecord*>> diverged, latent;
  std::vector<const FingerprintRecord*> here_only, there_only;
  for (const auto& r : here) {
    auto it = there_first.find(r.path);
    if (it == there_first.end()) {
      here_only.push_back(&r);
    } else if (r.content_hash != it->second->content_hash) {
      diverged.emplace_back(&r, it->second);
    } else if (r.history != it->second->history) {
      latent.emplace_back(&r, it->second);
    }
  }
  for (const auto& r : there) {
    // The set of local paths finds the rows that the first loop cannot see, since that loop visits
    // only local records.
    if (!here_paths.contains(r.path)) there_only.push_back(&r);
  }

  std::string out = "# vorn doctor — this device vs " + std::string(label) + "\n\n";
  if (!diverged.empty()) {
    out += "DIVERGED — " + std::to_string(diverged.size()) + " file(s) hold DIFFERENT CONTENT on the two devices.\n\n";
    out += "TO REPAIR — the order matters:\n\n";
    out += "  1. Decide which copy is correct, and COPY IT SOMEWHERE OUTSIDE VORN\n";
    out += "     now, before the devices reconnect. Once they sync, the two\n";
    out += "     versions merge into each other and the correct one is gone from\n";
    out += "     both machines.\n\n";
    out += "  2. Let the devices reconnect and finish syncing. They will settle\n";
    out += "     on a merged version that is wrong. That is expected.\n\n";
    out += "  3. Copy the saved file back over it, on either device. Once both\n";
    out += "     agree, an ordinary edit propagates normally and puts them both\n";
    out += "     onto the correct content.\n\n";
    out += "  Step 1 is the one that cannot be undone if you skip it.\n\n";
    for (const auto& [h, t] : diverged) {
      out += "  " + h->path + "\n";
      out += "      here:  " + pad_left(h->bytes, 8) + " bytes  " + h->content_hash + "\n";
      out += "      there: " + pad_left(t->bytes, 8) + " bytes  " + t->content_hash + "\n";
    }
    out += "\n";
  }
  if (!here_only.empty() || !there_only.empty()) {
    out += "MISSING — " + std::to_string(here_only.size() + there_only.size()) + " file(s) exist on only one device.\n";
    out += "Usually just means they have not synced yet.\n\n";
    for (const auto* r : here_only) out += "  here only:  " + r->path + "\n";
    for (const auto* r : there_only) out += "  there only: " + r->path + "\n";
    out += "\n";
  }
  if (!latent.empty()) {
    out += "LATENT — " + std::to_string(latent.size()) + " file(s) have identical content but unrelated edit\n";
    out += "histories. Nothing is wrong today. It means the file was created\n";
    out += "separately on each device rather than synced, so the next edit on\n";
    out += "both sides can duplicate its contents rather than merging.\n";
    out += "Common for scaffolding files, and usually harmless.\n\n";
    for (const auto& [h, t] : latent) {
      out += "  " + h->path + "\n";
      out += "      here: " + h->history + "   there: " + t->history + "\n";
    }
  }
  if (diverged.empty() && here_only.empty() && there_only.empty() && latent.empty()) {
    out += "OK — the two devices agree on every file, byte for byte and\n";
    out += "     history for history.\n";
  }
  // Every block above ends with a line break and the title is always present, so there is a
  // character to remove and it is always a line break.
  out.pop_back();  // the caller ends the text with its own line break
  return out;
}

}  // namespace vorn::core
