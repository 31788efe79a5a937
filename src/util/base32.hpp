#pragma once

// Lower-case RFC 4648 base32 without padding, for the 32-byte endpoint keys announced on the LAN
// (52 characters).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::util {

// "a".."z", "2".."7", no padding.
std::string to_base32(std::span<const std::uint8_t> bytes);

// Exactly 52 characters of a-z and 2-7 whose four unused low bits are zero; nothing otherwise.
std::optional<std::array<std::uint8_t, 32>> key_from_base32(std::string_view text);

}  // namespace vorn::util
