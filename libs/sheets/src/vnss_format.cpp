#include "sheets/vnss_format.hpp"

#include <algorithm>
#include <cmath>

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
  out.append(text, N - 1);
}

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    util::append_json_string(out, *s);
  } else {
    put(out, "null");
  }
}

void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    put(out, "\"NaN\"");
  } else if (std::isinf(v)) {
    out += v < 0 ? "\"-inf\"" : "\"inf\"";
  } else {
    out += util::format_json_double(v);
  }
}

void append_value(std::string& out, const CellValue& v) {
  put(out, "{\"type\":\"");
  out += cell_value_tag(v.kind);
  out += '"';
  switch (v.kind) {
    case CellValueKind::String:
    case CellValueKind::Date:
    case CellValueKind::Error:
      put(out, ",\"value\":");
      util::append_json_string(out, v.text);
      break;
    case CellValueKind::Number:
      put(out, ",\"value\":");
      append_number(out, v.number);
      break;
    case CellValueKind::Boolean: out += v.boolean ? ",\"value\":true" : ",\"value\":false"; break;
    case CellValueKind::Empty: break;
  }
  out += '}';
}

void append_cell(std::string& out, const VnssCell& c) {
  put(out, "{\"value\":");
  append_value(out, c.value);
  put(out, ",\"format\":");
  if (c.format) {
    put(out, "{\"display_format\":");
    append_optional_string(out, c.format->display_format);
    put(out, ",\"text_align\":");
    append_optional_string(out, c.format->text_align);
    out += '}';
  } else {
    put(out, "null");
  }
  put(out, ",\"raw_input\":");
  util::append_json_string(out, c.raw_input);
  out += '}';
}

util::Json optional_json(const std::optional<std::string>& s) { return s ? util::Json(*s) : util::Json(nullptr); }

}  // namespace

std::expected<VnssSheet, std::string> parse_vnss(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("Empty VNSS file"));
  VnssSheet sheet;
  // Counted with the C library's memchr (a word at a time), not a loop over every character.
  std::size_t lines = 0;
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) ++lines;
  sheet.rows.reserve(lines);
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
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

void detail::serialize_vnss_into(std::string& out, const VnssMetadata& metadata, const std::vector<VnssRow>& rows) {
  out.clear();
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
    if (auto list = detail::parse_string_array(*columns); list && !list->empty()) names = std::move(*list);
  }
  if (names.empty()) {
    for (std::uint64_t i = 0; i < 5; ++i) names.push_back(column_letters(i));
  }
  VnssMetadata meta{"vnss", 1, names};
  std::vector<VnssRow> rows(10);
  for (auto& r : rows) {
    r.id = host_api::host_api_new_id();
    r.cells.assign(names.size(), VnssCell::blank());
  }
  auto lock = host_api::host_api_lock_file(path);
  if (!lock) return std::unexpected(lock.error());
  auto text = serialize_vnss(meta, rows);
  if (!text) return std::unexpected(text.error());
  return host_api::host_api_write_file(path, *text);
}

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

void append_cell_json(std::string& out, const VnssCell& cell) {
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
  put(out, ",\"value\":{\"type\":\"");
  out += cell_value_tag(cell.value.kind);
  switch (cell.value.kind) {
    case CellValueKind::String:
    case CellValueKind::Date:
    case CellValueKind::Error:
      put(out, "\",\"value\":");
      util::append_json_string(out, cell.value.text);
      put(out, "}}");
      break;
    case CellValueKind::Number:
      if (std::isfinite(cell.value.number)) {
        // The digits the JSON library's dump writes for a double.
        char buf[64];
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, cell.value.number);
        put(out, "\",\"value\":");
        out.append(buf, static_cast<std::size_t>(end - buf));
        put(out, "}}");
      } else {
        put(out, "\",\"value\":null}}");
      }
      break;
    case CellValueKind::Boolean:
      if (cell.value.boolean) {
        put(out, "\",\"value\":true}}");
      } else {
        put(out, "\",\"value\":false}}");
      }
      break;
    case CellValueKind::Empty: put(out, "\"}}"); break;
  }
}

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
