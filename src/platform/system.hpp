#pragma once

// Host name, randomness and UUIDs.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vorn::platform {

// The machine's host name; an error (the OS text) when it cannot be read, so that each caller
// applies its own fallback text.
std::expected<std::string, std::string> host_name();

void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
std::uint64_t random_u64();
// A random version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();

}  // namespace vorn::platform
