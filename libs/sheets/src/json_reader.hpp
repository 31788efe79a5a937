#pragma once

// The strict reader of one line of a sheet file. Duplicate fields, missing fields, wrong types
// and anything after the value are errors whose text ends " at line 1 column C".

#include <expected>
#include <string>
#include <string_view>

#include "sheets/records.hpp"

namespace vorn::sheets::detail {

std::expected<VnssMetadata, std::string> read_metadata_line(std::string_view line);
std::expected<VnssRow, std::string> read_row_line(std::string_view line);

}  // namespace vorn::sheets::detail
