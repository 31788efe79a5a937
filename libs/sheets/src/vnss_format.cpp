/*
 * Turns sheets into JSON Lines text and back, and turns single cells into JSON for listings.
 * Parsing takes the first line as metadata and each later line as a row, trying a reader that
 * works in the whole text before cutting out the line. Serializing appends metadata, rows and
 * cells in turn to one string, and creating a sheet builds blank rows and writes that same text to
 * a file under a lock. The listing side builds a JSON tree or appends the text directly, with a
 * different key order from the file and null for numbers that are not finite. Number helpers
 * handle common values first and leave the rest to slower general formatters.
 */
#include "sheets/vnss_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "file_access.hpp"
#include "host_api/host_api.hpp"
#include "json_reader.hpp"
#include "sheets/grid_utils.hpp"
#include "vnss_internal.hpp"

namespace vorn::sheets {

namespace {

// Appends a string literal with its length known here (no strlen at run time).
template <std::size_t N>
void put(std::string& out, const char (&text)[N]) {
  // N counts the terminating NUL, so "null" has N = 5 and appends 4 characters. Only string
  // literals belong here: a partly filled char buffer would be appended almost whole.
  out.append(text, N - 1);
}

// Whole numbers below 10^15 have no shorter round-trip form than their own digits, and both the
// file writer and the library write them as those digits and ".0": appended so here, without the
// shortest-digits search. Gives false (nothing appended) for any other number.
bool append_whole_double(std::string& out, double v) {
  // NaN fails the equality with its own truncation and the infinities fail the size limit, so
  // neither reaches the integer cast. Negative zero is turned away because the cast would drop its
  // sign.
  if (!(v == std::trunc(v) && std::fabs(v) < 1e15) || (v == 0 && std::signbit(v))) return false;
  char buf[24];
  // The two bytes held back are for ".0"; the longest integer here has a sign and 15 digits, so it
  // fits. For example 42 becomes "42.0".
  char* end = std::to_chars(buf, buf + sizeof buf - 2, static_cast<long long>(v)).ptr;
  *end++ = '.';
  *end++ = '0';
  out.append(buf, static_cast<std::size_t>(end - buf));
  return true;
}

// A number of at most six decimals between 0.001 and 10^9 (prices, halves, percentages) as the
// file writer's shortest round-trip form writes it: the fewest decimals d for which N / 10^d,
// N whole, reads back as `v` (the division of two exact doubles rounds correctly, so this is
// the read-back test itself; at these magnitudes one N at most fits a given d). Written as the
// plain decimal N with the point d digits from its right. Gives false for any other number.
bool append_short_decimal(std::string& out, double v) {
  const double a = std::fabs(v);
  // Written as a negated range so that NaN is refused along with zero. The upper bound keeps N at
  // or below 10^15 even with six decimals, where a double still holds whole numbers exactly and
  // the cast to long long cannot overflow.
  if (!(a >= 1e-3 && a < 1e9)) return false;
  double scale = 1;
  for (int d = 1; d <= 6; ++d) {
    scale *= 10;
    // For 12.25, one decimal gives N = 122, and 12.2 is not the value; two decimals give N = 1225,
    // and 1225 / 100 reads back exactly, so the loop stops there. A value such as 1/3 fails all
    // six tries and is left to the caller.
    const double n = std::nearbyint(v * scale);
    if (n / scale != v) continue;
    char digits[24];
    const auto whole = static_cast<long long>(std::fabs(n));
    char* end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
    auto len = static_cast<std::size_t>(end - digits);
    char buf[40];
    std::size_t k = 0;
    if (v < 0) buf[k++] = '-';
    const auto places = static_cast<std::size_t>(d);
    // With no digits left for the whole part, a leading zero and padding are needed: 0.05 has N =
    // 5 and two places, so "0.", one "0" and "5" are written. Otherwise the digits are split, as
    // 1225 with two places becomes "12" and "25".
    if (len <= places) {
      buf[k++] = '0';
      buf[k++] = '.';
      for (std::size_t z = len; z < places; ++z) buf[k++] = '0';
      std::memcpy(buf + k, digits, len);
      k += len;
    } else {
      std::memcpy(buf + k, digits, len - places);
      k += len - places;
      buf[k++] = '.';
      std::memcpy(buf + k, digits + len - places, places);
      k += places;
    }
    out.append(buf, k);
    return true;
  }
  return false;
}

// A finite double as the JSON library's dump writes it; negative zero and every number that is not
// whole take the library's own path.
void append_dumped_double(std::string& out, double v) {
  if (append_whole_double(out, v)) return;
  char buf[64];
  // The library's routine returns the end of what it wrote and adds no NUL, so the length comes
  // from that pointer. It takes finite values only, which append_cell_json checks before calling.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    util::append_json_string(out, *s);
  } else {
    put(out, "null");
  }
}

// JSON has no number form for NaN or the infinities, so the file holds them as strings. Negative
// zero is refused by both quick paths and reaches the general formatter, as does a number with
// more than six decimals.
void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    put(out, "\"NaN\"");
  } else if (std::isinf(v)) {
    out += v < 0 ? "\"-inf\"" : "\"inf\"";
  } else if (!append_whole_double(out, v) && !append_short_decimal(out, v)) {
    out += util::format_json_double(v);
  }
}

// Each literal below is one append, its length known here (a sheet writes millions of cells).
void append_value(std::string& out, const CellValue& v) {
  switch (v.kind) {
    case CellValueKind::String:
      put(out, "{\"type\":\"String\",\"value\":");
      util::append_json_string(out, v.text);
      break;
    case CellValueKind::Date:
      put(out, "{\"type\":\"Date\",\"value\":");
      util::append_json_string(out, v.text);
      break;
    case CellValueKind::Error:
      put(out, "{\"type\":\"Error\",\"value\":");
      util::append_json_string(out, v.text);
      break;
    case CellValueKind::Number:
      put(out, "{\"type\":\"Number\",\"value\":");
      append_number(out, v.number);
      break;
    case CellValueKind::Boolean:
      if (v.boolean) {
        put(out, "{\"type\":\"Boolean\",\"value\":true");
      } else {
        put(out, "{\"type\":\"Boolean\",\"value\":false");
      }
      break;
    // An empty value has a type but no "value" key; the brace after the switch closes the object
    // for each kind.
    case CellValueKind::Empty: put(out, "{\"type\":\"Empty\""); break;
  }
  out += '}';
}

// The key order here, value then format then raw_input, is the file's own and differs from
// append_cell_json, so the two writers cannot stand in for each other.
void append_cell(std::string& out, const VnssCell& c) {
  put(out, "{\"value\":");
  append_value(out, c.value);
  if (c.format) {
    put(out, ",\"format\":{\"display_format\":");
    append_optional_string(out, c.format->display_format);
    put(out, ",\"text_align\":");
    append_optional_string(out, c.format->text_align);
    put(out, "},\"raw_input\":");
  } else {
    put(out, ",\"format\":null,\"raw_input\":");
  }
  util::append_json_string(out, c.raw_input);
  out += '}';
}

util::Json optional_json(const std::optional<std::string>& s) { return s ? util::Json(*s) : util::Json(nullptr); }

}  // namespace

std::expected<VnssSheet, std::string> parse_vnss(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("Empty VNSS file"));
  VnssSheet sheet;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    if (!first) {
      // The quick reader moves the position past the line itself, hence the continue. When it
      // gives nothing the position has not moved, so the code below reads the same line again from
      // its start and can report the error.
      if (auto r = detail::read_row_in_text(text, pos)) {
        sheet.rows.push_back(std::move(*r));
        continue;
      }
    }
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A carriage return is dropped only when a newline follows it; on a last line without a
    // newline it stays part of the text given to the reader.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // After a final newline the position equals the text size and the loop ends, so a trailing
    // newline adds no row. A blank line elsewhere still goes to the strict reader.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (first) {
      auto m = detail::read_metadata_line(line);
      if (!m) return std::unexpected(std::move(m.error()));
      sheet.metadata = std::move(*m);
      first = false;
    } else {
      auto r = detail::read_row_line(line);
      if (!r) return std::unexpected(std::move(r.error()));
      sheet.rows.push_back(std::move(*r));
    }
  }
  return sheet;
}

std::expected<std::string, std::string> serialize_vnss(const VnssMetadata& metadata, const std::vector<VnssRow>& rows) {
  std::string out;
  detail::serialize_vnss_into(out, metadata, rows);
  return out;
}

// Replaces what the string held, so it must not be one of the strings inside the metadata or rows,
// which are read after the clear.
void detail::serialize_vnss_into(std::string& out, const VnssMetadata& metadata, const std::vector<VnssRow>& rows) {
  out.clear();
  // A size guess that spares regrowth, not a bound: escapes lengthen strings and the format's own
  // strings are not counted. Appending past it still works.
  std::size_t estimate = 64;
  for (const auto& m : metadata.columns) estimate += m.size() + 3;
  for (const auto& r : rows) {
    estimate += 24 + r.id.size();
    for (const auto& c : r.cells) {
      estimate += 96 + c.raw_input.size() + c.value.text.size();
      if (c.format) estimate += 48;
    }
  }
  out.reserve(estimate);
  put(out, "{\"type\":");
  util::append_json_string(out, metadata.type);
  put(out, ",\"version\":");
  out += std::to_string(metadata.version);
  put(out, ",\"columns\":[");
  for (std::size_t i = 0; i < metadata.columns.size(); ++i) {
    if (i > 0) out += ',';
    util::append_json_string(out, metadata.columns[i]);
  }
  put(out, "]}\n");
  for (const auto& r : rows) {
    put(out, "{\"id\":");
    util::append_json_string(out, r.id);
    put(out, ",\"cells\":[");
    for (std::size_t i = 0; i < r.cells.size(); ++i) {
      if (i > 0) out += ',';
      append_cell(out, r.cells[i]);
    }
    put(out, "]}\n");
  }
}

std::expected<void, std::string> vnss_init_sheet(const std::string& path, const std::optional<std::string>& columns) {
  std::vector<std::string> names;
  if (columns) {
    // Text that does not parse as a string array, or parses as an empty one, is not an error: the
    // names stay empty and the five default column letters are used.
    if (auto list = detail::parse_string_array(*columns); list && !list->empty()) names = std::move(*list);
  }
  if (names.empty()) {
    for (std::uint64_t i = 0; i < 5; ++i) names.push_back(column_letters(i));
  }
  VnssMetadata meta{"vnss", 1, names};
  std::vector<VnssRow> rows(10);
  for (auto& r : rows) {
    r.id = host_api::host_api_new_id();
    // Every row gets as many cells as there are columns, so the new grid is rectangular.
    r.cells.assign(names.size(), VnssCell::blank());
  }
  // Taken before the write, and the lock object stays in scope until the function returns; if
  // locking fails, nothing is written.
  auto lock = host_api::host_api_lock_file(path);
  if (!lock) return std::unexpected(lock.error());
  auto text = serialize_vnss(meta, rows);
  if (!text) return std::unexpected(text.error());
  return host_api::host_api_write_file(path, *text);
}

// The tree form of what append_cell_json writes as text. A change to keys, null handling or number
// rules in one has to be made in the other.
util::Json cell_to_json(const VnssCell& cell) {
  util::Json j = util::Json::object();
  if (cell.format) {
    util::Json f = util::Json::object();
    f["display_format"] = optional_json(cell.format->display_format);
    f["text_align"] = optional_json(cell.format->text_align);
    j["format"] = std::move(f);
  } else {
    j["format"] = nullptr;
  }
  j["raw_input"] = cell.raw_input;
  util::Json v = util::Json::object();
  v["type"] = cell_value_tag(cell.value.kind);
  switch (cell.value.kind) {
    case CellValueKind::String:
    case CellValueKind::Date:
    case CellValueKind::Error: v["value"] = cell.value.text; break;
    case CellValueKind::Number:
      v["value"] = std::isfinite(cell.value.number) ? util::Json(cell.value.number) : util::Json(nullptr);
      break;
    case CellValueKind::Boolean: v["value"] = cell.value.boolean; break;
    case CellValueKind::Empty: break;
  }
  j["value"] = std::move(v);
  return j;
}

namespace {

// The common listed cell (no format, a raw input without escapes, an empty, boolean or whole
// number value), the same bytes as the general writer below, with one resize of `out` instead of
// an append per piece. False (nothing appended) for any other cell.
bool append_plain_cell_json(std::string& out, const VnssCell& cell) {
  const CellValue& v = cell.value;
  const bool whole = v.kind == CellValueKind::Number && v.number == std::trunc(v.number) &&
                     std::fabs(v.number) < 1e15 && !(v.number == 0 && std::signbit(v.number));
  // Strings, dates and errors are refused because their text may need escaping, which the fixed
  // copies below do not do.
  if (cell.format || !(whole || v.kind == CellValueKind::Empty || v.kind == CellValueKind::Boolean)) return false;
  const std::string& raw = cell.raw_input;
  if (util::json_plain_prefix(raw) != raw.size()) return false;
  static constexpr char head[] = "{\"format\":null,\"raw_input\":\"";
  static constexpr char number[] = "\",\"value\":{\"type\":\"Number\",\"value\":";
  static constexpr char empty[] = "\",\"value\":{\"type\":\"Empty\"}}";
  static constexpr char yes[] = "\",\"value\":{\"type\":\"Boolean\",\"value\":true}}";
  static constexpr char no[] = "\",\"value\":{\"type\":\"Boolean\",\"value\":false}}";
  const std::size_t at = out.size();
  // The 64 spare bytes cover the longest tail: 35 for the number literal, at most 24 for the
  // digits and 4 for the closing piece make 63. The write pointer is taken after this resize, and
  // the string must not grow again while it is in use.
  out.resize(at + sizeof head + raw.size() + 64);
  char* d = out.data() + at;
  auto copy = [&d](const char* text, std::size_t n) {
    std::memcpy(d, text, n);
    d += n;
  };
  copy(head, sizeof head - 1);
  if (!raw.empty()) copy(raw.data(), raw.size());
  if (whole) {
    copy(number, sizeof number - 1);
    d = std::to_chars(d, d + 24, static_cast<long long>(v.number)).ptr;
    copy(".0}}", 4);
  } else if (v.kind == CellValueKind::Empty) {
    copy(empty, sizeof empty - 1);
  } else if (v.boolean) {
    copy(yes, sizeof yes - 1);
  } else {
    copy(no, sizeof no - 1);
  }
  // Cuts the string back to the bytes written, removing the unused part of the spare room.
  out.resize(static_cast<std::size_t>(d - out.data()));
  return true;
}

}  // namespace

void append_cell_json(std::string& out, const VnssCell& cell) {
  if (append_plain_cell_json(out, cell)) return;
  auto optional_string = [&out](const std::optional<std::string>& s) {
    if (s) {
      util::append_json_string(out, *s);
    } else {
      put(out, "null");
    }
  };
  if (cell.format) {
    put(out, "{\"format\":{\"display_format\":");
    optional_string(cell.format->display_format);
    put(out, ",\"text_align\":");
    optional_string(cell.format->text_align);
    put(out, "},\"raw_input\":");
  } else {
    put(out, "{\"format\":null,\"raw_input\":");
  }
  util::append_json_string(out, cell.raw_input);
  // Each literal below is one append (a row list writes thousands of cells).
  switch (cell.value.kind) {
    case CellValueKind::String:
    case CellValueKind::Date:
    case CellValueKind::Error:
      if (cell.value.kind == CellValueKind::String) {
        put(out, ",\"value\":{\"type\":\"String\",\"value\":");
      } else if (cell.value.kind == CellValueKind::Date) {
        put(out, ",\"value\":{\"type\":\"Date\",\"value\":");
      } else {
        put(out, ",\"value\":{\"type\":\"Error\",\"value\":");
      }
      util::append_json_string(out, cell.value.text);
      // The first brace closes the value object and the second the cell, since value is the last
      // key here.
      put(out, "}}");
      break;
    case CellValueKind::Number:
      // Listings give null for NaN and the infinities, whereas the file keeps them as strings.
      if (std::isfinite(cell.value.number)) {
        put(out, ",\"value\":{\"type\":\"Number\",\"value\":");
        append_dumped_double(out, cell.value.number);
        put(out, "}}");
      } else {
        put(out, ",\"value\":{\"type\":\"Number\",\"value\":null}}");
      }
      break;
    case CellValueKind::Boolean:
      if (cell.value.boolean) {
        put(out, ",\"value\":{\"type\":\"Boolean\",\"value\":true}}");
      } else {
        put(out, ",\"value\":{\"type\":\"Boolean\",\"value\":false}}");
      }
      break;
    case CellValueKind::Empty: put(out, ",\"value\":{\"type\":\"Empty\"}}"); break;
  }
}

// Rows and cells keep their positions; a row without cells becomes an empty array and is not
// skipped.
std::expected<util::Json, std::string> cells_to_json(const std::vector<std::vector<VnssCell>>& rows) {
  util::Json out = util::Json::array();
  for (const auto& row : rows) {
    util::Json r = util::Json::array();
    for (const auto& c : row) r.push_back(cell_to_json(c));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vorn::sheets
