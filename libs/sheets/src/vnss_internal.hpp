#pragma once

#include <string>
#include <vector>

#include "sheets/records.hpp"

namespace vorn::sheets::detail {

// The file text of a sheet, written into `out` (its old content is dropped, its capacity kept:
// a verb passes the buffer it read the file into, which saves a second large allocation).
void serialize_vnss_into(std::string& out, const VnssMetadata& metadata, const std::vector<VnssRow>& rows);

}  // namespace vorn::sheets::detail
