#pragma once

// The strict reader of one line of a sheet file. Duplicate fields, missing fields, wrong types
// and anything after the value are errors whose text ends " at line 1 column C".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sheets/records.hpp"

namespace vorn::sheets::detail {

std::expected<VnssMetadata, std::string> read_metadata_line(std::string_view line);
std::expected<VnssRow, std::string> read_row_line(std::string_view line);
// The row whose line starts at `pos` in a sheet file's text, read without looking for the line's
// end first; on success `pos` moves past the line. Nothing (and `pos` unchanged) when the line
// is not a row as read_row_line reads it, or may not be: read_row_line then reads it, and words
// its failure.
std::optional<VnssRow> read_row_in_text(std::string_view text, std::size_t& pos);

}  // namespace vorn::sheets::detail
