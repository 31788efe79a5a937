#pragma once

// Character difference of two texts by Myers' O(ND) algorithm (linear-space form), over
// Unicode scalar values. Every character of the result is an equal, deleted or inserted change,
// listed in order; within a replaced stretch all deletions come before all insertions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace vorn::crdt {

enum class DiffTag : std::uint8_t { Equal, Delete, Insert };

struct DiffChange {
  DiffTag tag;
  char32_t ch;
  bool operator==(const DiffChange&) const = default;
};

// Decodes UTF-8 into scalar values; an invalid sequence becomes U+FFFD (one per bad byte).
inline std::u32string utf8_to_scalars(std::string_view text) { return util::decode_utf8(text); }
// The UTF-8 encoding of one scalar value.
using util::append_utf8;
using util::utf8_len;

// Every change turning `old_text` into `new_text`, with no time limit.
std::vector<DiffChange> diff_chars(std::u32string_view old_text, std::u32string_view new_text);

}  // namespace vorn::crdt
