#pragma once

// Utilities the sheet and CSV verbs share: typed input, reference shifting, column letters and
// row-list edits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/formulas.hpp"
#include "sheets/records.hpp"

namespace vorn::sheets {

// The cell made from what a person typed (raw_input is the input untouched; the value is
// decided on a copy trimmed of Unicode White_Space).
VnssCell classify_cell_input(std::string_view input);

// The input with leading Unicode White_Space removed, when what remains begins with "=";
// otherwise nullopt. This decides, for typed input, recalculation and range fill alike,
// whether a text is a formula.
std::optional<std::string_view> formula_source(std::string_view input);

// `s` without Unicode White_Space on either end.
std::string_view trim_unicode_whitespace(std::string_view s);

// A copy of `expr` with every reference part that is not anchored by "$" moved by the deltas;
// a coordinate that would fall below 0 sticks at 0.
Expr shift_formula_refs(const Expr& expr, std::int64_t row_delta, std::int64_t col_delta);

// Bijective base-26 letters: 0 -> A, 25 -> Z, 26 -> AA.
std::string column_letters(std::uint64_t index);

// Inserts `row` before `position`, or appends when there is no position or it lies past the end.
template <typename Row>
void insert_at_position(std::vector<Row>& rows, std::optional<std::uint64_t> position, Row row) {
  if (position && *position <= rows.size()) {
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(*position), std::move(row));
  } else {
    rows.push_back(std::move(row));
  }
}

// Appends one copy of `fill` to every row.
template <typename Item>
void append_column(std::vector<std::vector<Item>>& rows, const Item& fill) {
  for (auto& r : rows) r.push_back(fill);
}
void append_column(std::vector<VnssRow>& rows, const VnssCell& fill);

}  // namespace vorn::sheets
