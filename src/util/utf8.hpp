#pragma once

// UTF-8 text as scalar values and back. Decoding is lossy: each invalid, overlong, surrogate,
// out-of-range or truncated sequence becomes U+FFFD and consumes one byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends the UTF-8 form of `cp` (1 to 4 bytes). Values above U+10FFFF are not checked: they
// get the four-byte pattern of their low 21 bits.
void append_utf8(std::string& out, char32_t cp);
// The number of bytes append_utf8 writes for `cp`.
std::size_t utf8_len(char32_t cp);

bool is_valid_utf8(std::string_view bytes);
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

}  // namespace vorn::util
