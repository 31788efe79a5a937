#pragma once

// Hexadecimal text: the one encoder and parser of the project, and the percent-encoding built on
// them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::util {

inline constexpr std::string_view kHexDigits = "0123456789abcdef";
inline constexpr std::string_view kHexDigitsUpper = "0123456789ABCDEF";

// Lower-case hexadecimal text of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Appends the two digits of a byte, high nibble first.
inline void append_hex(std::string& out, std::uint8_t byte, std::string_view digits = kHexDigits) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xf]);
}

// The value of a hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);
// Reads hexadecimal text (either case); nullopt on an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Letters, digits and "-._~" (the unreserved characters of RFC 3986) kept, every other byte as
// "%XX" with upper-case digits.
std::string percent_encode(std::string_view text);

}  // namespace vorn::util
