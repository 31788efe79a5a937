#pragma once

// Character difference of two texts by Myers' O(ND) algorithm (linear-space form), over
// Unicode scalar values. Every character of the result is an equal, deleted or inserted change,
// listed in order; within a replaced stretch all deletions come before all insertions.
//
// The search has a work budget that grows with the texts' length. Texts that differ little get
// the shortest script, as without a budget; when the search runs out of work, the texts are
// compared line by line instead, each stretch of replaced lines by character with what work is
// left, and a stretch left over past that is deleted whole and inserted whole. The result is
// always a script that turns the old text into the new one.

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

// Steps of the search (diagonals visited plus characters compared) allowed for one diff: the
// character search may take the base plus this much per character of both texts; the line pass
// that takes over when it runs out (the line search and the character searches of the replaced
// stretches together) its own base plus its own amount per character.
inline constexpr std::int64_t kDiffBaseBudget = 1'000'000;
inline constexpr std::int64_t kDiffBudgetPerChar = 2;
inline constexpr std::int64_t kDiffLineBaseBudget = 8'000'000;
inline constexpr std::int64_t kDiffLineBudgetPerChar = 4;

// Every change turning `old_text` into `new_text`, within the work budget above.
std::vector<DiffChange> diff_chars(std::u32string_view old_text, std::u32string_view new_text);

}  // namespace vorn::crdt
