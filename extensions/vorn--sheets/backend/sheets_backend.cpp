/*
 * Turns one command request into engine calls and a JSON reply. The entry point checks the
 * resource, the argument count and the file ending, then hands the verb to the function of its
 * resource, which returns a Json value or a Failure that becomes the error reply. Inside a verb,
 * CSV files go to the csv_ calls and sheet files to the vnss_ calls; verbs that change the parsed
 * sheet themselves load it, alter it and save it whole. No sheet is kept here between requests, so
 * a reply after a write is built by reading the file again.
 */
#include "sheets_backend.hpp"

#include <algorithm>

#include "guest.hpp"
#include "host_api/host_api.hpp"
#include "sheets/csv_engine.hpp"
#include "sheets/grid_utils.hpp"
#include "sheets/vnss_engine.hpp"
#include "sheets/vnss_format.hpp"

namespace vorn::sheets_backend {

namespace {

using guest::CommandLine;
using util::Json;

// Used when a listing names no --limit; an explicit --limit replaces it and is not capped here.
constexpr std::uint64_t kDefaultRowLimit = 200;

// The error half of an Answer: run passes the code and the message on to guest::error, so both
// reach the caller as they stand.
struct Failure {
  std::string code;
  std::string message;
};
using Answer = std::expected<Json, Failure>;

// Used where the request itself is at fault; engine below is for errors that come back from
// reading, writing, parsing or the sheet engine.
Failure bad(std::string message) { return {"invalid_argument", std::move(message)}; }
Failure engine(std::string message) { return {"engine_error", std::move(message)}; }

// The second test is needed because "a.vncsv" does not end in ".csv". The comparison is
// case-sensitive, so "A.CSV" is not a CSV file here, and run refuses it.
bool is_csv(const std::string& path) { return path.ends_with(".csv") || path.ends_with(".vncsv"); }

// The engine's reply without its "status", which the answer carries itself.
Json without_status(Json reply) {
  // erase on a missing key does nothing, so a reply without a status passes through unchanged.
  if (reply.is_object()) reply.erase("status");
  return reply;
}

Answer from_engine(const std::expected<Json, std::string>& r) {
  if (!r) return std::unexpected(engine(r.error()));
  return without_status(*r);
}

// Reads a required index. The flag wins over the positional argument, and a null flag leaves the
// positional as the only source. Positional 0 is the file path, so callers count from 1: in "row
// get f.vnss 3" the index is at place 1.
std::expected<std::uint64_t, Failure> index_arg(const CommandLine& cl, std::size_t at, const char* flag,
                                                const char* what) {
  const std::string* text = nullptr;
  if (flag && cl.flag(flag)) {
    text = cl.flag(flag);
  } else if (at < cl.positional.size()) {
    text = &cl.positional[at];
  }
  // Absent and malformed are told apart: no text at all gives "missing row index", while a text
  // such as "x" gives "bad row index" with the text quoted.
  if (!text) return std::unexpected(bad(std::string("missing ") + what));
  auto v = sheets::parse_unsigned_decimal(*text);
  if (!v) return std::unexpected(bad(std::string("bad ") + what + ": \"" + *text + "\" is not a non-negative integer"));
  return *v;
}

// The fallback stands in only for an absent flag. A flag whose text does not parse is an error, so
// a mistyped --limit is not silently read as 200.
std::expected<std::uint64_t, Failure> optional_index(const CommandLine& cl, const char* flag, std::uint64_t fallback) {
  const std::string* text = cl.flag(flag);
  if (!text) return fallback;
  auto v = sheets::parse_unsigned_decimal(*text);
  if (!v)
    return std::unexpected(bad(std::string("bad --") + flag + ": \"" + *text + "\" is not a non-negative integer"));
  return *v;
}

// The sheet as the engine reads it, for the verbs the engine has no operation of its own for.
std::expected<sheets::VnssSheet, Failure> load_sheet(const std::string& path) {
  // In this build the lock call returns a token and has no failing path, but the result is tested
  // as its std::expected type asks. It comes before the read, so the order also holds for an
  // engine whose lock is real.
  auto lock = host_api::host_api_lock_file(path);
  if (!lock) return std::unexpected(engine(lock.error()));
  auto text = host_api::host_api_read_file(path);
  if (!text) return std::unexpected(engine(text.error()));
  auto sheet = sheets::parse_vnss(*text);
  if (!sheet) return std::unexpected(engine(sheet.error()));
  return std::move(*sheet);
}

Answer info_of(const std::string& path) { return from_engine(sheets::vnss_info(path)); }

// The info a writing verb answers: the sheet as this request has just read, checked and written
// it, under the request's hold on the file. Its rows were read whole a moment ago, so they are
// counted here rather than read again: only the metadata line is parsed (the same answer as the
// sheet command's info, for a fraction of the work on a large sheet).
Answer info_after_write(const std::string& path) {
  auto text = host_api::host_api_read_file(path);
  if (!text) return std::unexpected(engine(text.error()));
  const std::string_view all = *text;
  // With no line break in the text, first_end is npos and substr takes the whole text as the
  // metadata line; the row loop below is then skipped and the count stays 0.
  const std::size_t first_end = all.find('\n');
  auto head = sheets::parse_vnss(all.substr(0, first_end));
  if (!head) return std::unexpected(engine(head.error()));
  // One row per line after the metadata line; a last line needs no line break.
  std::size_t rows = 0;
  if (first_end != std::string_view::npos) {
    // Each turn jumps past one line and counts it. For "m\na\nb", pos goes 2, 4, 5 and rows ends
    // at 2; with a final line break it goes 2, 4, 6 and the count is still 2, because pos then
    // equals the size. An empty line between two breaks counts as a row.
    for (std::size_t pos = first_end + 1; pos < all.size(); ++rows) {
      const std::size_t nl = all.find('\n', pos);
      pos = nl == std::string_view::npos ? all.size() : nl + 1;
    }
  }
  Json info = Json::object();
  info["columns"] = head->metadata.columns;
  info["totalRows"] = rows;
  info["version"] = head->metadata.version;
  Json j = Json::object();
  j["info"] = std::move(info);
  return j;
}

// A writing verb answers the sheet's info as it now stands.
Answer then_info(const std::string& path, const std::expected<Json, std::string>& r) {
  // The engine call is the argument of this function, so it has already run when the body starts.
  // A failed call returns its error here and the file is not read again.
  if (!r) return std::unexpected(engine(r.error()));
  return info_after_write(path);
}

// Writes back a sheet that a verb has changed in memory. Evaluation comes before serialising, so
// the text is made from the rows as evaluation leaves them. A serialising error returns before the
// write, so the file is not touched in that case.
Answer save_sheet(const std::string& path, sheets::VnssSheet& sheet) {
  sheets::evaluate_sheet(sheet.rows);
  auto text = sheets::serialize_vnss(sheet.metadata, sheet.rows);
  if (!text) return std::unexpected(engine(text.error()));
  if (auto w = host_api::host_api_write_file(path, *text); !w) return std::unexpected(engine(w.error()));
  return info_after_write(path);
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles each quote inside
// it. Plain text goes out as it is, the field a,b becomes "a,b", and 5" becomes "5""".
std::string csv_field(const std::string& f) {
  if (f.find_first_of(",\"\r\n") == std::string::npos) return f;
  std::string out = "\"";
  for (char c : f) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// The text of a cell's value for the CSV export, taken from the value and not from the raw input.
// Numbers go through Json's own number writer, so they read the same as in the JSON replies. Kinds
// without a case of their own show their text.
std::string shown(const sheets::VnssCell& cell) {
  const auto& v = cell.value;
  switch (v.kind) {
    case sheets::CellValueKind::Number: {
      Json j = v.number;
      return j.dump();
    }
    case sheets::CellValueKind::Boolean: return v.boolean ? "TRUE" : "FALSE";
    case sheets::CellValueKind::Empty: return "";
    default: return v.text;
  }
}

// ---- sheet ----

Answer sheet_verb(const std::string& verb, const std::string& path, const CommandLine& cl) {
  // init is handled before the CSV branch because it is the one verb here that must not read the
  // file first.
  if (verb == "init") {
    if (is_csv(path)) {
      std::string text;
      // Four commas separate five empty fields, so the new CSV file has ten rows of five columns.
      for (int i = 0; i < 10; ++i) text += ",,,,\n";
      if (auto w = host_api::host_api_write_file(path, text); !w) return std::unexpected(engine(w.error()));
      Json j = Json::object();
      j["rows"] = 10;
      return j;
    }
    std::optional<std::string> columns;
    if (const auto* c = cl.flag("columns")) {
      Json list = Json::array();
      for (auto& name : guest::split_list(*c)) list.push_back(name);
      // A --columns flag that splits into no names is refused here; leaving the flag out is a
      // different case, where columns stays unset and the engine gets no list.
      if (list.empty()) return std::unexpected(bad("--columns names no column"));
      columns = list.dump();
    }
    if (auto made = sheets::vnss_init_sheet(path, columns); !made) return std::unexpected(engine(made.error()));
    return info_of(path);
  }
  if (is_csv(path)) {
    if (verb == "info" || verb == "dump" || verb == "export") {
      // Asks for rows from 0 up to the engine's own row limit, so info, dump and export share one
      // read. A file the engine cannot list fails here for all three verbs.
      auto page = sheets::csv_row_list(path, 0, sheets::kMaxSheetRows);
      if (!page) return std::unexpected(engine(page.error()));
      if (verb == "info") {
        Json j = Json::object();
        j["totalRows"] = (*page)["totalRows"];
        j["columns"] = (*page)["columns"];
        return j;
      }
      if (verb == "dump") return without_status(*page);
      // The export does not use the page above. It takes the file's text through the CSV reader
      // and writer, so the reply has the writer's quoting and line breaks, whatever the file used.
      auto text = host_api::host_api_read_file(path);
      if (!text) return std::unexpected(engine(text.error()));
      Json j = Json::object();
      j["format"] = "csv";
      j["text"] = sheets::write_csv_rows(sheets::read_csv_rows(*text));
      return j;
    }
    return std::unexpected(bad("unknown sheet verb: " + verb));
  }
  if (verb == "info") return info_of(path);
  if (verb == "dump" || verb == "export") {
    auto sheet = load_sheet(path);
    if (!sheet) return std::unexpected(sheet.error());
    if (verb == "dump") {
      // cells_to_json takes bare cells, so the row ids are gathered apart. rowIds and rows are
      // filled in the same turn of the loop and must stay in step: rowIds[i] belongs to rows[i].
      std::vector<std::vector<sheets::VnssCell>> cells;
      Json ids = Json::array();
      for (auto& r : sheet->rows) {
        ids.push_back(r.id);
        cells.push_back(r.cells);
      }
      auto rows = sheets::cells_to_json(cells);
      if (!rows) return std::unexpected(engine(rows.error()));
      Json j = Json::object();
      j["columns"] = sheet->metadata.columns;
      j["rowIds"] = std::move(ids);
      j["rows"] = std::move(*rows);
      j["version"] = sheet->metadata.version;
      return j;
    }
    std::string text;
    for (std::size_t c = 0; c < sheet->metadata.columns.size(); ++c) {
      // The separator goes before each field but the first, so a line has no trailing comma.
      text += (c ? "," : "") + csv_field(sheet->metadata.columns[c]);
    }
    text += "\n";
    for (auto& r : sheet->rows) {
      // A row is written with the cells it has. A row shorter than the header is not padded, so
      // its line has fewer fields than the header line.
      for (std::size_t c = 0; c < r.cells.size(); ++c) text += (c ? "," : "") + csv_field(shown(r.cells[c]));
      text += "\n";
    }
    Json j = Json::object();
    j["format"] = "csv";
    j["text"] = std::move(text);
    return j;
  }
  return std::unexpected(bad("unknown sheet verb: " + verb));
}

// ---- row ----

// The sheet for a reading verb (row list, row get, cell get). Reading never makes a file: a
// file that cannot be read is refused with the way to make one, and an empty file is refused by
// the reader ("Empty VNSS file").
std::expected<sheets::VnssSheet, Failure> listed_sheet(const std::string& path) {
  // Unlike load_sheet, a failed read here gives the code not_found and names the init command; a
  // file that reads but does not parse is still an engine_error.
  auto lock = host_api::host_api_lock_file(path);
  if (!lock) return std::unexpected(engine(lock.error()));
  auto text = host_api::host_api_read_file(path);
  if (!text) {
    return std::unexpected(Failure{"not_found", "cannot read " + path + ": " + text.error() +
                                                    ". A new sheet is made with 'sheet init " + path + "'"});
  }
  auto sheet = sheets::parse_vnss(*text);
  if (!sheet) return std::unexpected(engine(sheet.error()));
  return std::move(*sheet);
}

// The rows [offset, offset + limit) that exist.
std::pair<std::size_t, std::size_t> page_range(const sheets::VnssSheet& sheet, std::uint64_t offset,
                                               std::uint64_t limit) {
  const std::size_t total = sheet.rows.size();
  // An offset past the end is pulled back to total, which makes the page empty and not an error.
  // The limit is compared with total - begin, not added to begin first, because a huge limit would
  // overflow the sum. With 10 rows, offset 8 and limit 200, the test 200 < 2 fails and the range
  // is 8 to 10.
  const std::size_t begin = offset < total ? static_cast<std::size_t>(offset) : total;
  const std::size_t end = limit < total - begin ? begin + static_cast<std::size_t>(limit) : total;
  return {begin, end};
}

// row list on a sheet file as a JSON value (for the verbs that take one row of it).
Answer vnss_row_list(const std::string& path, std::uint64_t offset, std::uint64_t limit) {
  auto sheet = listed_sheet(path);
  if (!sheet) return std::unexpected(sheet.error());
  auto [begin, end] = page_range(*sheet, offset, limit);
  std::vector<std::vector<sheets::VnssCell>> page;
  // Only the cells are moved out. The row entries stay in the sheet, so rows.size() below still
  // gives the count of the whole sheet and not of the page.
  for (std::size_t k = begin; k < end; ++k) page.push_back(std::move(sheet->rows[k].cells));
  auto rows = sheets::cells_to_json(page);
  if (!rows) return std::unexpected(engine(rows.error()));
  Json caps = Json::object();
  caps["canSort"] = true;
  caps["hasFormulas"] = true;
  Json j = Json::object();
  j["capabilities"] = std::move(caps);
  j["columns"] = sheet->metadata.columns;
  j["rows"] = std::move(*rows);
  j["totalRows"] = sheet->rows.size();
  return j;
}

// The same page written straight to compact JSON text, the same bytes vnss_row_list's value
// dumps to: a page of cells as a JSON value costs far more than its text.
std::expected<std::string, Failure> vnss_row_list_text(const std::string& path, std::uint64_t offset,
                                                       std::uint64_t limit) {
  auto sheet = listed_sheet(path);
  if (!sheet) return std::unexpected(sheet.error());
  auto [begin, end] = page_range(*sheet, offset, limit);
  std::string out;
  // A rough size for one reservation: 80 bytes a cell for its JSON keys and marks, plus its texts.
  // A wrong guess costs a reallocation or some spare memory, not a wrong reply.
  std::size_t estimate = 128;
  for (std::size_t k = begin; k < end; ++k) {
    for (const auto& c : sheet->rows[k].cells) estimate += 80 + c.raw_input.size() + c.value.text.size();
  }
  out.reserve(estimate);
  // The keys, their order and the lack of spaces must follow vnss_row_list; a key added there has
  // to be added here as well, or the two forms of the same page part ways.
  out += R"({"capabilities":{"canSort":true,"hasFormulas":true},"columns":[)";
  const auto& columns = sheet->metadata.columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    util::append_json_string(out, columns[i]);
  }
  out += R"(],"rows":[)";
  for (std::size_t k = begin; k < end; ++k) {
    if (k > begin) out += ',';
    out += '[';
    const auto& cells = sheet->rows[k].cells;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      sheets::append_cell_json(out, cells[i]);
    }
    out += ']';
  }
  out += R"(],"totalRows":)";
  out += std::to_string(sheet->rows.size());
  out += '}';
  return out;
}

// The --offset and --limit of a listing.
std::expected<std::pair<std::uint64_t, std::uint64_t>, Failure> page_flags(const CommandLine& cl) {
  // The offset is checked first, so when both flags are bad the error names the offset.
  auto offset = optional_index(cl, "offset", 0);
  if (!offset) return std::unexpected(offset.error());
  auto limit = optional_index(cl, "limit", kDefaultRowLimit);
  if (!limit) return std::unexpected(limit.error());
  return std::pair{*offset, *limit};
}

// The --data of row add and row edit: a JSON array whose texts (and numbers, written as text)
// become cells; anything else is one cell of that whole text, as the engine takes it.
std::optional<std::string> data_text(const CommandLine& cl) {
  const std::string* d = cl.flag("data");
  if (!d) {
    // Without --data, the arguments from place 2 on are the cell texts: "row edit f.vnss 3 a b"
    // gives ["a","b"], with the file at place 0 and the index at place 1.
    if (cl.positional.size() > 2) {
      Json list = Json::array();
      for (std::size_t i = 2; i < cl.positional.size(); ++i) list.push_back(cl.positional[i]);
      return list.dump();
    }
    return std::nullopt;
  }
  auto parsed = guest::parse_json(*d);
  // Text that is not a JSON array is returned untouched. What becomes of it is up to the caller:
  // row add hands it to the engine, row edit refuses it.
  if (!parsed || !parsed->is_array()) return *d;
  Json list = Json::array();
  for (auto& v : *parsed) {
    if (v.is_string()) {
      list.push_back(v);
    } else if (v.is_number() || v.is_boolean()) {
      // dump gives the JSON spelling, so 2 becomes the text "2" and true becomes "true".
      list.push_back(v.dump());
    }
  }
  return list.dump();
}

// Runs one row verb. Row indexes count from 0 and leave out the header.
Answer row_verb(const std::string& verb, const std::string& path, const CommandLine& cl) {
  const bool csv = is_csv(path);
  if (verb == "list") {
    auto bounds = page_flags(cl);
    if (!bounds) return std::unexpected(bounds.error());
    if (csv) return from_engine(sheets::csv_row_list(path, bounds->first, bounds->second));
    return vnss_row_list(path, bounds->first, bounds->second);
  }
  if (verb == "get") {
    auto index = index_arg(cl, 1, "index", "row index");
    if (!index) return std::unexpected(index.error());
    // One row is read as a page of length 1 that starts at the index, so the row asked for is
    // rows[0] of the page. An index past the end gives an empty page, which the next check turns
    // into not_found.
    auto page = csv ? from_engine(sheets::csv_row_list(path, *index, 1)) : vnss_row_list(path, *index, 1);
    if (!page) return page;
    if ((*page)["rows"].empty()) return std::unexpected(Failure{"not_found", "Row index out of bounds"});
    Json j = Json::object();
    j["columns"] = (*page)["columns"];
    j["index"] = *index;
    j["cells"] = (*page)["rows"][0];
    return j;
  }
  if (verb == "add") {
    std::optional<std::uint64_t> position;
    // position stays unset unless --index is present, which keeps "no place given" apart from
    // "place 0" in the engine calls below.
    if (cl.has("index")) {
      auto at = optional_index(cl, "index", 0);
      if (!at) return std::unexpected(at.error());
      position = *at;
    }
    if (csv) {
      auto r = sheets::csv_insert_row(path, "[]", position);
      if (!r) return std::unexpected(engine(r.error()));
      return without_status(*r);
    }
    // A row put at a given place starts from the empty cell list "[]"; only a row without a place
    // takes its cells from data_text. The engine gets the presence of the place as its own flag,
    // so the 0 from value_or carries no meaning when that flag is false.
    auto data = position ? std::optional<std::string>("[]") : data_text(cl);
    return then_info(path, sheets::vnss_insert_row(path, data, position.has_value(), position.value_or(0)));
  }
  if (verb == "edit") {
    auto index = index_arg(cl, 1, "index", "row index");
    if (!index) return std::unexpected(index.error());
    auto data = data_text(cl);
    if (!data) return std::unexpected(bad("row edit needs --data, a JSON array of cell texts"));
    // data_text has made each element of a proper array a string, so the get<std::string>() calls
    // below cannot meet another type. That matters because the guest build has no exceptions to
    // report a mismatch. Text that is not an array is stopped here.
    auto values = guest::parse_json(*data);
    if (!values || !values->is_array()) return std::unexpected(bad("--data is not a JSON array of cell texts"));
    if (csv) {
      for (std::size_t c = 0; c < values->size(); ++c) {
        auto r = sheets::csv_set_cell(path, *index, c, (*values)[c].get<std::string>());
        if (!r) return std::unexpected(engine(r.error()));
      }
      Json j = Json::object();
      j["index"] = *index;
      return j;
    }
    auto sheet = load_sheet(path);
    if (!sheet) return std::unexpected(sheet.error());
    if (*index >= sheet->rows.size()) return std::unexpected(Failure{"not_found", "Row index out of bounds"});
    auto& cells = sheet->rows[*index].cells;
    for (std::size_t c = 0; c < values->size(); ++c) {
      // Grows a short row with blank cells up to the one being set. A row of 2 cells given 4
      // values grows to 3 and then to 4; a row of 5 given 2 values keeps its last three cells as
      // they were.
      if (cells.size() <= c) cells.resize(c + 1, sheets::VnssCell::blank());
      cells[c] = sheets::classify_cell_input((*values)[c].get<std::string>());
    }
    return save_sheet(path, *sheet);
  }
  if (verb == "delete") {
    auto index = index_arg(cl, 1, "index", "row index");
    if (!index) return std::unexpected(index.error());
    if (csv) return from_engine(sheets::csv_delete_row(path, *index));
    return then_info(path, sheets::vnss_delete_row(path, *index));
  }
  return std::unexpected(bad("unknown row verb: " + verb));
}

// ---- column ----

Answer column_verb(const std::string& verb, const std::string& path, const CommandLine& cl) {
  const bool csv = is_csv(path);
  if (verb == "list") {
    if (csv) {
      // A limit of 0 asks for no rows, since only the column names of the reply are used.
      auto page = sheets::csv_row_list(path, 0, 0);
      if (!page) return std::unexpected(engine(page.error()));
      Json j = Json::object();
      j["columns"] = (*page)["columns"];
      return j;
    }
    auto sheet = load_sheet(path);
    if (!sheet) return std::unexpected(sheet.error());
    Json j = Json::object();
    j["columns"] = sheet->metadata.columns;
    return j;
  }
  if (verb == "add") {
    if (csv) return from_engine(sheets::csv_add_column(path));
    const std::string* name = cl.flag("name");
    // The name comes from --name, else from the argument after the file, else it is "New Col".
    std::string n = name ? *name : (cl.positional.size() > 1 ? cl.positional[1] : std::string("New Col"));
    return then_info(path, sheets::vnss_add_column(path, n));
  }
  if (verb == "rename") {
    if (csv) return std::unexpected(bad("a CSV file names its columns by letter; they cannot be renamed"));
    auto index = index_arg(cl, 1, "index", "column index");
    if (!index) return std::unexpected(index.error());
    const std::string* name = cl.flag("name");
    // This check also guards the positional[2] below, which is read only when --name is absent.
    if (!name && cl.positional.size() < 3) return std::unexpected(bad("missing new column name"));
    std::string n = name ? *name : cl.positional[2];
    auto sheet = load_sheet(path);
    if (!sheet) return std::unexpected(sheet.error());
    if (*index >= sheet->metadata.columns.size())
      return std::unexpected(Failure{"not_found", "Column index out of bounds"});
    sheet->metadata.columns[*index] = n;
    return save_sheet(path, *sheet);
  }
  if (verb == "delete") {
    const std::string* flag = cl.flag("index");
    std::string text = flag ? *flag : (cl.positional.size() > 1 ? cl.positional[1] : std::string("0"));
    // The column goes to the engine as text, without the number check that rename makes through
    // index_arg, so the engine decides what the text means.
    if (csv) return from_engine(sheets::csv_delete_column(path, text));
    return then_info(path, sheets::vnss_delete_column(path, text));
  }
  return std::unexpected(bad("unknown column verb: " + verb));
}

// ---- cell ----

Answer cell_verb(const std::string& verb, const std::string& path, const CommandLine& cl) {
  const bool csv = is_csv(path);
  if (verb == "fill-range") {
    std::uint64_t v[6];
    // Each name serves as the flag, as the word in the error message and, by its place, as the
    // positional slot. "fill-range f.vnss 0 1 2 5 1 1" copies from row 0, column 1 with start-row
    // 2, end-row 5 and both columns 1. The order must match the argument order of the two engine
    // calls.
    const char* names[6] = {"source-row", "source-col", "start-row", "end-row", "start-col", "end-col"};
    for (int i = 0; i < 6; ++i) {
      auto x = index_arg(cl, static_cast<std::size_t>(i) + 1, names[i], names[i]);
      if (!x) return std::unexpected(x.error());
      v[i] = *x;
    }
    if (csv) return from_engine(sheets::csv_fill_range(path, v[0], v[1], v[2], v[3], v[4], v[5]));
    return then_info(path, sheets::vnss_fill_range(path, v[0], v[1], v[2], v[3], v[4], v[5]));
  }
  // The remaining verbs share a row and a column, so these are read before the verb is looked at.
  // An unknown verb without them is therefore answered with the missing row index.
  auto row = index_arg(cl, 1, "row", "row index");
  if (!row) return std::unexpected(row.error());
  auto col = index_arg(cl, 2, "col", "column index");
  if (!col) return std::unexpected(col.error());
  if (verb == "get") {
    auto page = csv ? from_engine(sheets::csv_row_list(path, *row, 1)) : vnss_row_list(path, *row, 1);
    if (!page) return page;
    Json j = Json::object();
    j["row"] = *row;
    j["col"] = *col;
    const Json& rows = (*page)["rows"];
    // A place outside the stored cells reads as a blank cell and not as an error, unlike row get.
    // The row test comes first because rows[0] does not exist on an empty page.
    j["cell"] =
        !rows.empty() && *col < rows[0].size() ? rows[0][*col] : sheets::cell_to_json(sheets::VnssCell::blank());
    return j;
  }
  // clear is a set with the empty text, so both verbs share the same engine call.
  if (verb == "set" || verb == "clear") {
    std::string text;
    if (verb == "set") {
      if (const auto* value = cl.flag("value")) {
        text = *value;
      } else if (cl.positional.size() > 3) {
        text = cl.positional[3];
      } else {
        return std::unexpected(bad("cell set needs a value"));
      }
    }
    if (csv) return from_engine(sheets::csv_set_cell(path, *row, *col, text));
    return then_info(path, sheets::vnss_set_cell(path, *row, *col, text));
  }
  if (verb == "format") {
    if (csv) return std::unexpected(bad("a CSV file holds no cell formats"));
    auto sheet = load_sheet(path);
    if (!sheet) return std::unexpected(sheet.error());
    if (*row >= sheet->rows.size() || *col >= sheet->rows[*row].cells.size()) {
      return std::unexpected(Failure{"not_found", "Cell out of bounds"});
    }
    auto& cell = sheet->rows[*row].cells[*col];
    // Starts from the cell's present format, so giving only --align keeps the display format
    // already set.
    sheets::CellFormat f = cell.format ? *cell.format : sheets::CellFormat{};
    if (const auto* d = cl.flag("display-format")) f.display_format = *d;
    if (const auto* a = cl.flag("align")) f.text_align = *a;
    // Comes after the two flags, so --clear wins when it is given along with them.
    if (cl.has("clear")) f = {};
    if (f.display_format || f.text_align) {
      cell.format = f;
    } else {
      // A format with neither field set is stored as no format at all, so the cell does not carry
      // an empty one.
      cell.format = std::nullopt;
    }
    return save_sheet(path, *sheet);
  }
  return std::unexpected(bad("unknown cell verb: " + verb));
}

}  // namespace

std::string run(const std::vector<std::string>& request) {
  // The request must hold at least its resource, because this reads the first element straight
  // away.
  const std::string& resource = request[0];
  if (resource != "sheet" && resource != "row" && resource != "column" && resource != "cell") {
    return guest::error("unknown_resource", "unknown resource: " + resource + " (sheet, row, column or cell)");
  }
  if (request.size() < 3) {
    return guest::error("invalid_argument",
                        "usage: vorn_cli vorn--sheets " + resource + " <verb> <file-path> [args...]");
  }
  const std::string& verb = request[1];
  // Parsing starts after the resource and the verb, which makes the file positional 0 for all the
  // verb functions.
  CommandLine cl = guest::parse_command_line(request, 2);
  if (cl.positional.empty()) return guest::error("invalid_argument", "missing file path");
  const std::string path = cl.positional[0];
  if (!(path.ends_with(".vnss") || is_csv(path))) {
    return guest::error("unsupported_file", "Sheets works on .vnss, .vncsv and .csv files, not " + path);
  }
  // Taken out of the general path because this page is already JSON text: it goes out through
  // ok_text and skips the building of a Json value. The bounds are checked first, so a bad flag is
  // reported without reading the file.
  if (resource == "row" && verb == "list" && !is_csv(path)) {
    auto bounds = page_flags(cl);
    if (!bounds) return guest::error(bounds.error().code, bounds.error().message);
    auto text = vnss_row_list_text(path, bounds->first, bounds->second);
    if (!text) return guest::error(text.error().code, text.error().message);
    return guest::ok_text(*text);
  }
  // Only the chosen branch is evaluated. The last one needs no test, since the resource check
  // above leaves cell as the only other name.
  Answer a = resource == "sheet"    ? sheet_verb(verb, path, cl)
             : resource == "row"    ? row_verb(verb, path, cl)
             : resource == "column" ? column_verb(verb, path, cl)
                                    : cell_verb(verb, path, cl);
  if (!a) return guest::error(a.error().code, a.error().message);
  return guest::ok(std::move(*a));
}

}  // namespace vorn::sheets_backend
