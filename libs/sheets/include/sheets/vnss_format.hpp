#pragma once

// The sheet file: JSON lines, one metadata line and then one line per row.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/records.hpp"
#include "util/json.hpp"

namespace vorn::sheets {

// Reads a whole sheet file. Errors: "Empty VNSS file", or the JSON reader's message for the
// first failing line, ending " at line 1 column C".
std::expected<VnssSheet, std::string> parse_vnss(std::string_view text);

// The complete file text. A non-finite Number (which JSON cannot hold) is written with the
// string payload "inf", "-inf" or "NaN", which parse_vnss reads back as that number.
std::expected<std::string, std::string> serialize_vnss(const VnssMetadata& metadata, const std::vector<VnssRow>& rows);

// Creates or overwrites the sheet file at `path`: the given columns (text of a non-empty JSON
// array of strings) or A to E, and ten blank rows with fresh ids.
std::expected<void, std::string> vnss_init_sheet(const std::string& path,
                                                 const std::optional<std::string>& columns = std::nullopt);

// The cells of rows as a JSON array of arrays of cell objects (keys in ascending order; a
// non-finite Number payload becomes null).
std::expected<util::Json, std::string> cells_to_json(const std::vector<std::vector<VnssCell>>& rows);

// One cell as the JSON object cells_to_json gives.
util::Json cell_to_json(const VnssCell& cell);

// Appends the compact text of cell_to_json(cell), byte for byte as its dump() writes it, without
// building the JSON value (a page of cells is the larger part of a row listing).
void append_cell_json(std::string& out, const VnssCell& cell);

}  // namespace vorn::sheets
