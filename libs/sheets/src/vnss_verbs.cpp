/*
 * Runs one command on a sheet file: it reads the whole file into memory, works on the rows there
 * and, for a change, writes the whole file back. The changing commands go through write_verb,
 * which hands the parsed sheet to a lambda, then recalculates, serializes and writes; an error
 * from the lambda ends the command before the write, so the file keeps its old text. Limits and
 * indexes are checked inside the lambda, against the sheet as just read under the file lock.
 */
#include <algorithm>
#include <charconv>

#include "file_access.hpp"
#include "host_api/host_api.hpp"
#include "sheets/formulas.hpp"
#include "sheets/grid_utils.hpp"
#include "sheets/vnss_engine.hpp"
#include "sheets/vnss_format.hpp"
#include "util/expected.hpp"
#include "vnss_internal.hpp"

namespace vorn::sheets {

namespace {

// Keeps the lock object together with the sheet, so it lives until the verb returns and thus
// covers the write as well as the read.
struct Loaded {
  host_api::HostLock lock;
  VnssSheet sheet;
  std::string buffer;  // the file text as read; reused for the text written back
};

// Steps shared by every verb: lock, read, parse.
std::expected<Loaded, std::string> load(const std::string& path) {
  // Must come before the read: the text read here is what a writing verb later replaces as a
  // whole.
  auto lock = host_api::host_api_lock_file(path);
  if (!lock) return std::unexpected(lock.error());
  auto text = detail::read_text(path);
  if (!text) return std::unexpected(text.error());
  auto sheet = parse_vnss(*text);
  if (!sheet) return std::unexpected(sheet.error());
  return Loaded{std::move(*lock), std::move(*sheet), std::move(*text)};
}

// The frame of a writing verb: load, change, recalculate, write, reply.
template <typename F>
VerbResult write_verb(const std::string& path, F&& change) {
  auto loaded = load(path);
  if (!loaded) return std::unexpected(loaded.error());
  VnssSheet& sheet = loaded->sheet;
  Expected<> changed = change(sheet);
  if (!changed) return std::unexpected(changed.error());
  // Runs after the change, since formulas may refer to cells it touched, and before serializing,
  // so the text is made from the recalculated rows.
  evaluate_sheet(sheet.rows);
  std::string& text = loaded->buffer;
  detail::serialize_vnss_into(text, sheet.metadata, sheet.rows);
  if (auto w = host_api::host_api_write_file(path, text); !w) return std::unexpected(w.error());
  util::Json reply = detail::status_ok();
  detail::print_reply(reply);
  return reply;
}

VnssRow new_row() { return VnssRow{host_api::host_api_new_id(), {}}; }

// Rows may differ in length, so all are looked at: lengths 2, 5 and 3 give 5. No rows give 0.
std::size_t longest_row(const std::vector<VnssRow>& rows) {
  std::size_t w = 0;
  for (const auto& r : rows) w = std::max(w, r.cells.size());
  return w;
}

// Appends empty rows until `row` exists; refuses to grow past the row limit.
Expected<> grow_rows_to(std::vector<VnssRow>& rows, std::uint64_t row) {
  // `row` is a zero-based index: with 3 rows, asking for row 5 appends three. A row that already
  // exists passes even above the limit, and the limit is tested before the loop so that a huge
  // index allocates nothing. New rows have no cells; the caller widens them.
  if (row < rows.size()) return {};
  if (row >= kMaxSheetRows) return std::unexpected(std::string(kRowLimitText));
  while (rows.size() <= row) rows.push_back(new_row());
  return {};
}

}  // namespace

// Accepts digits with at most one leading plus: "+7" and "007" give 7, while "", "+", "-1" and "
// 7" give nothing.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // The characters are known to be digits here, so this catches overflow: 18446744073709551616,
  // one above the largest 64-bit value, gives nothing.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Only lengthens: a row already at `width` or beyond keeps its cells.
void pad_rows(std::vector<VnssRow>& rows, std::size_t width, const VnssCell& cell) {
  for (auto& r : rows) {
    if (r.cells.size() < width) r.cells.resize(width, cell);
  }
}

// Later cells move one place left. A row too short to have the column is skipped, as erasing there
// would be undefined.
void remove_column_cells(std::vector<VnssRow>& rows, std::size_t column) {
  for (auto& r : rows) {
    if (r.cells.size() > column) r.cells.erase(r.cells.begin() + static_cast<std::ptrdiff_t>(column));
  }
}

VerbResult vnss_info(const std::string& path) {
  auto loaded = load(path);
  if (!loaded) return std::unexpected(loaded.error());
  const VnssSheet& sheet = loaded->sheet;
  util::Json info = util::Json::object();
  info["columns"] = sheet.metadata.columns;
  info["totalRows"] = sheet.rows.size();
  info["version"] = sheet.metadata.version;
  util::Json reply = util::Json::object();
  reply["info"] = std::move(info);
  reply["status"] = "ok";
  return reply;
}

// Without `data` the row gets one blank cell per named column; a string array gives one cell per
// string; other text becomes a single cell.
VerbResult vnss_insert_row(const std::string& path, const std::optional<std::string>& data, bool insert,
                           std::uint64_t index) {
  return write_verb(path, [&](VnssSheet& sheet) -> Expected<> {
    VnssRow row = new_row();
    if (!data) {
      row.cells.assign(sheet.metadata.columns.size(), VnssCell::blank());
    } else if (auto list = detail::parse_string_array(*data)) {
      row.cells.reserve(list->size());
      for (const auto& s : *list) row.cells.push_back(classify_cell_input(s));
    } else {
      row.cells.push_back(classify_cell_input(*data));
    }
    if (row.cells.size() > kMaxRowCells) return std::unexpected(std::string(kColumnLimitText));
    if (sheet.rows.size() >= kMaxSheetRows) return std::unexpected(std::string(kRowLimitText));
    insert_at_position(sheet.rows, insert ? std::optional<std::uint64_t>(index) : std::nullopt, std::move(row));
    // Measured after the insert so that the new row counts: with 3 named columns and a new row of
    // 5 cells, every shorter row is padded to 5. The list of column names does not grow.
    std::size_t width = std::max(longest_row(sheet.rows), sheet.metadata.columns.size());
    pad_rows(sheet.rows, width, VnssCell::blank());
    return {};
  });
}

VerbResult vnss_delete_row(const std::string& path, std::uint64_t index) {
  return write_verb(path, [&](VnssSheet& sheet) -> Expected<> {
    // Also refuses every index on a sheet without rows, and keeps the iterator below inside the
    // vector.
    if (index >= sheet.rows.size()) return std::unexpected(std::string("Row index out of bounds"));
    sheet.rows.erase(sheet.rows.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
  });
}

VerbResult vnss_add_column(const std::string& path, const std::string& name) {
  return write_verb(path, [&](VnssSheet& sheet) -> Expected<> {
    append_column(sheet.rows, VnssCell::blank());
    sheet.metadata.columns.push_back(name);
    std::size_t width = std::max(longest_row(sheet.rows), sheet.metadata.columns.size());
    pad_rows(sheet.rows, width, VnssCell::blank());
    return {};
  });
}

VerbResult vnss_delete_column(const std::string& path, const std::string& column) {
  // Parsed before write_verb is entered, so a non-numeric column fails without locking or reading
  // the file.
  auto index = parse_unsigned_decimal(column);
  if (!index) return std::unexpected(std::string("Column deletion requires numeric index for now"));
  return write_verb(path, [&](VnssSheet& sheet) -> Expected<> {
    // The bound is the number of names, not the row length: with 3 names and rows of 5 cells, only
    // 0 to 2 are accepted.
    if (*index >= sheet.metadata.columns.size()) return std::unexpected(std::string("Column index out of bounds"));
    auto at = static_cast<std::size_t>(*index);
    sheet.metadata.columns.erase(sheet.metadata.columns.begin() + static_cast<std::ptrdiff_t>(at));
    remove_column_cells(sheet.rows, at);
    return {};
  });
}

VerbResult vnss_set_cell(const std::string& path, std::uint64_t row, std::uint64_t col, const std::string& text) {
  return write_verb(path, [&](VnssSheet& sheet) -> Expected<> {
    // An existing cell may be set even past the column limit; the limit applies only where the row
    // would have to be created or widened.
    if (row < sheet.rows.size() ? col >= sheet.rows[row].cells.size() && col >= kMaxRowCells : col >= kMaxRowCells)
      return std::unexpected(std::string(kColumnLimitText));
    // Has to precede the reference taken below, because appending rows can reallocate the vector.
    if (auto g = grow_rows_to(sheet.rows, row); !g) return g;
    auto& cells = sheet.rows[row].cells;
    if (cells.size() <= col) cells.resize(col + 1, VnssCell::blank());
    cells[col] = classify_cell_input(text);
    return {};
  });
}

VerbResult vnss_fill_range(const std::string& path, std::uint64_t source_row, std::uint64_t source_col,
                           std::uint64_t start_row, std::uint64_t end_row, std::uint64_t start_col,
                           std::uint64_t end_col) {
  return write_verb(path, [&](VnssSheet& sheet) -> Expected<> {
    auto& rows = sheet.rows;
    // A copy, since growing the rows can move the source cell and the range may overwrite it. It
    // stays empty when the source lies outside the sheet.
    std::string source;
    if (source_row < rows.size() && source_col < rows[source_row].cells.size())
      source = rows[source_row].cells[source_col].raw_input;
    // Stays unset for plain text and for a formula that does not parse; the fill then repeats the
    // source text unshifted.
    std::optional<Expr> formula;
    if (auto f = formula_source(source)) {
      if (auto parsed = parse_formula(*f)) formula = std::move(*parsed);
    }
    std::uint64_t r0 = std::min(start_row, end_row), r1 = std::max(start_row, end_row);
    std::uint64_t c0 = std::min(start_col, end_col), c1 = std::max(start_col, end_col);
    std::uint64_t height = r1 - r0, width = c1 - c0;
    // Both spans are one less than their counts: rows 2 to 4 and columns 1 to 3 give 2 and 2, so 9
    // cells. The first two tests keep the additions from wrapping to 0 on a span of the full
    // 64-bit range.
    if (height >= kMaxFillCells || width >= kMaxFillCells || (height + 1) * (width + 1) > kMaxFillCells)
      return std::unexpected(std::string(kFillLimitText));
    // Past the column limit the fill is allowed only if every target row already reaches c1, so
    // that no row gets wider.
    if (c1 >= kMaxRowCells) {
      for (std::uint64_t r = r0; r <= r1; ++r) {
        if (r >= rows.size() || rows[r].cells.size() <= c1) return std::unexpected(std::string(kColumnLimitText));
      }
    }
    if (auto g = grow_rows_to(rows, r1); !g) return g;
    for (std::uint64_t r = r0; r <= r1; ++r) {
      auto& cells = rows[r].cells;
      if (cells.size() < c1 + 1) cells.resize(c1 + 1, VnssCell::blank());
      for (std::uint64_t c = c0; c <= c1; ++c) {
        if (formula) {
          // Offsets count from the source cell, not from the previous target, so they do not add
          // up along the range. Source row 5 and target row 3 wrap in unsigned arithmetic, and the
          // cast turns that into -2.
          Expr moved = shift_formula_refs(*formula, static_cast<std::int64_t>(r - source_row),
                                          static_cast<std::int64_t>(c - source_col));
          cells[c] = classify_cell_input("=" + formula_text(moved));
        } else {
          cells[c] = classify_cell_input(source);
        }
      }
    }
    return {};
  });
}

}  // namespace vorn::sheets
