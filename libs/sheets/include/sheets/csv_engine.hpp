#pragma once

// The sheet verbs over plain CSV files (RFC 4180, no header row, columns named by letters).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vorn::sheets {

using CsvRow = std::vector<std::string>;

// Lenient reader: "," separates, double quotes enclose, LF, CR or CRLF end a row, empty lines
// are skipped, a leading UTF-8 byte-order mark is dropped.
std::vector<CsvRow> read_csv_rows(std::string_view text);
// Writer: a field is quoted only when it holds , " CR or LF; every row ends in LF; a row with
// no field or a single empty field is written as "".
std::string write_csv_rows(const std::vector<CsvRow>& rows);

using CsvResult = std::expected<util::Json, std::string>;

CsvResult csv_row_list(const std::string& path, std::uint64_t offset, std::uint64_t limit);
CsvResult csv_insert_row(const std::string& path, const std::optional<std::string>& data,
                         std::optional<std::uint64_t> position);
CsvResult csv_delete_row(const std::string& path, std::uint64_t index);
CsvResult csv_add_column(const std::string& path);
CsvResult csv_delete_column(const std::string& path, const std::string& column);
CsvResult csv_set_cell(const std::string& path, std::uint64_t row, std::uint64_t col, const std::string& text);
CsvResult csv_fill_range(const std::string& path, std::uint64_t source_row, std::uint64_t source_col,
                         std::uint64_t start_row, std::uint64_t end_row, std::uint64_t start_col,
                         std::uint64_t end_col);

}  // namespace vorn::sheets
