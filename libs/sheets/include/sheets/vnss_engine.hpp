#pragma once

// The verbs that read and change one sheet file. Every changing verb locks the file, reads and
// parses it, applies its change, recomputes every formula and writes the whole file back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sheets/records.hpp"
#include "util/json.hpp"

namespace vorn::sheets {

using VerbResult = std::expected<util::Json, std::string>;

// How far a verb may grow a sheet. Beyond these a verb fails with the texts below, so that an
// index typed by mistake cannot make the program exhaust its memory.
inline constexpr std::uint64_t kMaxSheetRows = 1'048'576;
inline constexpr std::uint64_t kMaxRowCells = 16'384;
inline constexpr std::uint64_t kMaxFillCells = 1'048'576;
inline constexpr const char* kRowLimitText = "Row index too large (a sheet holds at most 1048576 rows)";
inline constexpr const char* kColumnLimitText = "Column index too large (a row holds at most 16384 cells)";
inline constexpr const char* kFillLimitText = "Fill range too large (a fill writes at most 1048576 cells)";

VerbResult vnss_info(const std::string& path);
VerbResult vnss_insert_row(const std::string& path, const std::optional<std::string>& data, bool insert,
                           std::uint64_t index);
VerbResult vnss_delete_row(const std::string& path, std::uint64_t index);
VerbResult vnss_add_column(const std::string& path, const std::string& name);
VerbResult vnss_delete_column(const std::string& path, const std::string& column);
VerbResult vnss_set_cell(const std::string& path, std::uint64_t row, std::uint64_t col, const std::string& text);
VerbResult vnss_fill_range(const std::string& path, std::uint64_t source_row, std::uint64_t source_col,
                           std::uint64_t start_row, std::uint64_t end_row, std::uint64_t start_col,
                           std::uint64_t end_col);

// Recomputes every formula cell in dependency order; cells on or behind a cycle get "#CYCLE!",
// formulas that do not parse "#PARSE!". The order among independent cells is row-major. The
// formula trees read to order the cells are kept for their evaluation up to `kept_nodes` nodes in
// all; the formulas past that are parsed again (the same results, less memory).
// `stats`, when given, gets the size of the dependency graph (formula cells and ranges read,
// and the edges between them): linear in the sheet, as each distinct range is one node.
inline constexpr std::size_t kRecalcKeptNodes = std::size_t{1} << 21;
struct RecalcStats {
  std::size_t nodes = 0;
  std::size_t edges = 0;
};
void evaluate_sheet(std::vector<VnssRow>& rows, std::size_t kept_nodes = kRecalcKeptNodes,
                    RecalcStats* stats = nullptr);

void pad_rows(std::vector<VnssRow>& rows, std::size_t width, const VnssCell& cell);
void remove_column_cells(std::vector<VnssRow>& rows, std::size_t column);

// An unsigned decimal: optional "+", one or more ASCII digits, no overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace vorn::sheets
