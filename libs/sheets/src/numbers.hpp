#pragma once

#include <string_view>

namespace vorn::sheets::detail {

// Converts a decimal literal that is already known to be well formed (optional "-", digits with
// at most one ".", at least one digit, optional exponent; no "+") to the nearest double. Too
// large gives an infinity, too small a zero of the same sign.
double decimal_to_double(std::string_view text);

}  // namespace vorn::sheets::detail
