/*
 * Reads and edits CSV files as rows of text fields. Each editing verb hands a change function to
 * write_op, which locks and loads the file, applies the change in memory, writes all rows back and
 * prints the reply. The listing verb loads under the same lock but writes and prints nothing. Rows
 * may differ in length in the file, so each verb decides whether to pad them. Growth is checked
 * against the sheet limits before a row or field is added.
 */
#include "sheets/csv_engine.hpp"

#include <algorithm>

#include "file_access.hpp"
#include "host_api/host_api.hpp"
#include "sheets/grid_utils.hpp"
#include "sheets/vnss_engine.hpp"
#include "sheets/vnss_format.hpp"
#include "util/expected.hpp"

namespace vorn::sheets {

// Splits text into rows without reporting errors: malformed quoting is taken in some readable way.
// LF, CRLF and a lone CR each end a row, and a last row needs no terminator.
std::vector<CsvRow> read_csv_rows(std::string_view text) {
  std::vector<CsvRow> rows;
  std::size_t i = 0, n = text.size();
  // A leading UTF-8 byte order mark would otherwise become part of the first field and hide its
  // opening quote.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  auto at_row_end = [&](std::size_t p) { return p >= n || text[p] == '\n' || text[p] == '\r'; };
  auto skip_terminator = [&] {
    if (i < n && text[i] == '\r') {
      ++i;
      if (i < n && text[i] == '\n') ++i;
    } else if (i < n && text[i] == '\n') {
      ++i;
    }
  };
  while (i < n) {
    if (text[i] == '\n' || text[i] == '\r') {
      skip_terminator();  // an empty line is no row
      continue;
    }
    CsvRow row;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          std::size_t q = text.find('"', i);
          // A quote that is not closed takes the rest of the text, line breaks included, as its
          // field.
          if (q == std::string_view::npos) {
            field.append(text.substr(i));
            i = n;
            break;
          }
          field.append(text.substr(i, q - i));
          i = q + 1;
          // A doubled quote stands for one quote and the field goes on: "a""b" in quotes reads as
          // a"b.
          if (i < n && text[i] == '"') {
            field.push_back('"');
            ++i;
            continue;
          }
          break;
        }
      }
      // Unquoted text, or what follows a closing quote: taken as it stands up to the next
      // separator or row end.
      std::size_t start = i;
      while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') ++i;
      field.append(text.substr(start, i - start));
      row.push_back(std::move(field));
      // After a comma the loop reads another field even at the end of the text, so "a," gives two
      // fields, the second empty.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      if (at_row_end(i)) {
        skip_terminator();
        break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Quotes only the fields that hold a comma, a quote or a line break, so read_csv_rows gets the
// same text back. Each row ends with a line feed.
std::string write_csv_rows(const std::vector<CsvRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    // A blank line would be dropped on reading, so a row without text in its only field is written
    // as a pair of quotes. A row with no fields therefore comes back with one empty field.
    if (row.empty() || (row.size() == 1 && row[0].empty())) {
      out += "\"\"\n";
      continue;
    }
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k > 0) out.push_back(',');
      const std::string& f = row[k];
      if (f.find_first_of(",\"\r\n") == std::string::npos) {
        out += f;
        continue;
      }
      out.push_back('"');
      for (char c : f) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
    out.push_back('\n');
  }
  return out;
}

namespace {

std::size_t width_of(const std::vector<CsvRow>& rows) {
  std::size_t w = 0;
  for (const auto& r : rows) w = std::max(w, r.size());
  return w;
}

void pad_to(std::vector<CsvRow>& rows, std::size_t width) {
  for (auto& r : rows) {
    if (r.size() < width) r.resize(width);
  }
}

// The lock lives as long as the rows, so write_op still holds it when it writes the file and no
// other holder can change the file in between.
struct Loaded {
  host_api::HostLock lock;
  std::vector<CsvRow> rows;
};

std::expected<Loaded, std::string> load(const std::string& path) {
  auto lock = host_api::host_api_lock_file(path);
  if (!lock) return std::unexpected(lock.error());
  auto text = detail::read_text(path);
  if (!text) return std::unexpected(text.error());
  return Loaded{std::move(*lock), read_csv_rows(*text)};
}

// Runs one edit from load to reply. If the change returns an error, the file is not written, so a
// change may fail halfway through its work on the rows.
template <typename F>
CsvResult write_op(const std::string& path, F&& change) {
  auto loaded = load(path);
  if (!loaded) return std::unexpected(loaded.error());
  Expected<> changed = change(loaded->rows);
  if (!changed) return std::unexpected(changed.error());
  if (auto w = host_api::host_api_write_file(path, write_csv_rows(loaded->rows)); !w) return std::unexpected(w.error());
  util::Json reply = detail::status_ok();
  detail::print_reply(reply);
  return reply;
}

// Makes rows[row] exist. The existing-row test comes first, so a file already over the limit can
// still be edited within its rows. New rows start without fields.
Expected<> grow_rows_to(std::vector<CsvRow>& rows, std::uint64_t row) {
  if (row < rows.size()) return {};
  if (row >= kMaxSheetRows) return std::unexpected(std::string(kRowLimitText));
  rows.resize(row + 1);
  return {};
}

}  // namespace

CsvResult csv_row_list(const std::string& path, std::uint64_t offset, std::uint64_t limit) {
  auto loaded = load(path);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& records = loaded->rows;
  std::size_t width = 0;
  std::vector<std::vector<VnssCell>> page;
  for (std::uint64_t k = 0; k < records.size(); ++k) {
    width = std::max(width, records[k].size());
    // Subtracting offset after the k >= offset test avoids the sum offset + limit, which could
    // wrap for a very large limit.
    if (k >= offset && k - offset < limit) {
      std::vector<VnssCell> cells;
      cells.reserve(records[k].size());
      for (const auto& f : records[k]) cells.push_back(classify_cell_input(f));
      page.push_back(std::move(cells));
    }
  }
  // The width comes from all records, not just the page, so the columns stay the same from one
  // page to the next.
  for (auto& r : page) {
    if (r.size() < width) r.resize(width, VnssCell::blank());
  }
  util::Json columns = util::Json::array();
  for (std::size_t c = 0; c < width; ++c) columns.push_back(column_letters(c));
  auto rows = cells_to_json(page);
  if (!rows) return std::unexpected(rows.error());
  util::Json caps = util::Json::object();
  caps["canSort"] = true;
  caps["hasFormulas"] = false;
  util::Json reply = util::Json::object();
  reply["capabilities"] = std::move(caps);
  reply["columns"] = std::move(columns);
  reply["rows"] = std::move(*rows);
  reply["status"] = "ok";
  reply["totalRows"] = static_cast<std::int32_t>(records.size());
  return reply;
}

// Without data the new row is blank and as wide as the widest row, at least one field. Data that
// is a JSON array of strings gives one field per string; other data becomes a single field as it
// stands.
CsvResult csv_insert_row(const std::string& path, const std::optional<std::string>& data,
                         std::optional<std::uint64_t> position) {
  return write_op(path, [&](std::vector<CsvRow>& rows) -> Expected<> {
    CsvRow row;
    if (!data) {
      row.assign(std::max<std::size_t>(width_of(rows), 1), std::string());
    } else if (auto list = detail::parse_string_array(*data)) {
      row = std::move(*list);
    } else {
      row.push_back(*data);
    }
    if (row.size() > kMaxRowCells) return std::unexpected(std::string(kColumnLimitText));
    if (rows.size() >= kMaxSheetRows) return std::unexpected(std::string(kRowLimitText));
    insert_at_position(rows, position, std::move(row));
    // The new row may be wider or narrower than the others, so all rows are brought to one width
    // after the insertion.
    pad_to(rows, width_of(rows));
    return {};
  });
}

CsvResult csv_delete_row(const std::string& path, std::uint64_t index) {
  return write_op(path, [&](std::vector<CsvRow>& rows) -> Expected<> {
    if (index >= rows.size()) return std::unexpected(std::string("Row index out of bounds"));
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
  });
}

CsvResult csv_add_column(const std::string& path) {
  return write_op(path, [&](std::vector<CsvRow>& rows) -> Expected<> {
    // With no rows there is nothing to widen, so the first column comes with a first row.
    if (rows.empty()) {
      rows.push_back(CsvRow{std::string()});
      return {};
    }
    append_column(rows, std::string());
    pad_to(rows, width_of(rows));
    return {};
  });
}

CsvResult csv_delete_column(const std::string& path, const std::string& column) {
  // The index counts from 0 and is parsed before write_op, so a bad one is refused without locking
  // or reading the file.
  auto index = parse_unsigned_decimal(column);
  if (!index) return std::unexpected(std::string("CSV column deletion requires numeric index for now"));
  return write_op(path, [&](std::vector<CsvRow>& rows) -> Expected<> {
    for (auto& r : rows) {
      // Rows too short to have the column stay as they are. A row that loses its last field is
      // still written, as a pair of quotes.
      if (r.size() > *index) r.erase(r.begin() + static_cast<std::ptrdiff_t>(*index));
    }
    return {};
  });
}

CsvResult csv_set_cell(const std::string& path, std::uint64_t row, std::uint64_t col, const std::string& text) {
  return write_op(path, [&](std::vector<CsvRow>& rows) -> Expected<> {
    // The column limit applies only where the field would have to be created; an existing field
    // beyond it can still be set.
    if (col >= kMaxRowCells && (row >= rows.size() || rows[row].size() <= col))
      return std::unexpected(std::string(kColumnLimitText));
    if (auto g = grow_rows_to(rows, row); !g) return g;
    // The reference is taken after the rows have grown, because a resize can move them and leave
    // an earlier reference dangling.
    auto& fields = rows[row];
    if (fields.size() <= col) fields.resize(col + 1);
    fields[col] = text;
    return {};
  });
}

CsvResult csv_fill_range(const std::string& path, std::uint64_t source_row, std::uint64_t source_col,
                         std::uint64_t start_row, std::uint64_t end_row, std::uint64_t start_col,
                         std::uint64_t end_col) {
  return write_op(path, [&](std::vector<CsvRow>& rows) -> Expected<> {
    // The source is copied before any growth or writing, since the filled range may cover it. A
    // source outside the file fills with empty text.
    std::string source;
    if (source_row < rows.size() && source_col < rows[source_row].size()) source = rows[source_row][source_col];
    if (start_row <= end_row) {
      std::uint64_t height = end_row - start_row;
      std::uint64_t width = start_col <= end_col ? end_col - start_col : 0;
      // Both ends are inclusive: rows 2 to 4 and columns 1 to 2 give height 2 and width 1, hence 3
      // * 2 = 6 cells. The separate tests come first so that adding 1 cannot wrap.
      if (height >= kMaxFillCells || width >= kMaxFillCells || (height + 1) * (width + 1) > kMaxFillCells)
        return std::unexpected(std::string(kFillLimitText));
      // Beyond the column limit the fill is allowed only if every target row already reaches
      // end_col, so that no row has to be widened.
      if (end_col >= kMaxRowCells) {
        for (std::uint64_t r = start_row; r <= end_row; ++r) {
          if (r >= rows.size() || rows[r].size() <= end_col) return std::unexpected(std::string(kColumnLimitText));
        }
      }
    }
    if (auto g = grow_rows_to(rows, end_row); !g) return g;
    for (std::uint64_t r = start_row; r <= end_row; ++r) {
      auto& fields = rows[r];
      if (fields.size() < end_col + 1) fields.resize(end_col + 1);
      for (std::uint64_t c = start_col; c <= end_col; ++c) fields[c] = source;
      if (r == end_row) break;  // end_row may be the largest index
    }
    return {};
  });
}

}  // namespace vorn::sheets
