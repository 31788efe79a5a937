#pragma once

// The line merge of two versions of a text: every line either version holds, in line-diff order,
// with no conflict markers, so that nothing either side wrote is lost.
//
// Both texts are taken with LF line ends. Each distinct line (its LF kept) becomes one number and
// the two sequences of numbers are diffed; in a replaced stretch the first text's lines come
// before the second's. A final LF is dropped only when neither text ended in one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/diff.hpp"

namespace vorn::crdt {

std::string merge_lines(std::string_view ours, std::string_view theirs);

// One step of a line diff: equal, only in the first text (Delete) or only in the second (Insert).
struct LineChange {
  DiffTag tag;
  std::uint32_t line;  // the interned line
  bool operator==(const LineChange&) const = default;
};

// Slides every run of deletions or of insertions to the earliest place where it says the same:
// while the line just before a run is unchanged and equal to the run's last line, that line
// becomes the run's first and the run's last becomes unchanged. A run among repeated lines thus
// always sits at the top of the repeats, whichever place the diff found first.
void compact_line_changes(std::vector<LineChange>& changes);

}  // namespace vorn::crdt
