/*
 * Computes the value of a parsed formula and lists the cells it reads. Evaluation walks the
 * expression tree and takes the stored values of other cells; it does not evaluate their formulas,
 * so those values must be up to date first. The dependency list serves that ordering and is
 * clipped to the grid. Failures are error values such as #VALUE!, not exceptions. The context
 * names the cell being computed, which is kept out of its own ranges.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "sheets/formulas.hpp"

namespace vorn::sheets {

namespace {

// Gives null for a row or column outside the stored rows. The pointer refers into rows and holds
// only while they are unchanged.
const CellValue* stored_value(const std::vector<VnssRow>& rows, std::uint64_t row, std::uint64_t col) {
  if (row >= rows.size()) return nullptr;
  const auto& cells = rows[row].cells;
  if (col >= cells.size()) return nullptr;
  return &cells[col].value;
}

CellValue value_error() { return CellValue::error("#VALUE!"); }

// Arithmetic needs two numbers. An error operand is not passed on: it is simply not a number, so
// the result is #VALUE! whatever the error was.
CellValue apply(InfixOperator op, const CellValue& l, const CellValue& r) {
  switch (op) {
    case InfixOperator::Add:
    case InfixOperator::Subtract:
    case InfixOperator::Multiply:
    case InfixOperator::Divide: {
      if (!l.is_number() || !r.is_number()) return value_error();
      double a = l.number, b = r.number;
      if (op == InfixOperator::Add) return CellValue::num(a + b);
      if (op == InfixOperator::Subtract) return CellValue::num(a - b);
      if (op == InfixOperator::Multiply) return CellValue::num(a * b);
      // The test also catches -0, so no division gives an infinity just because the divisor is
      // zero.
      if (b == 0) return CellValue::error("#DIV/0!");
      return CellValue::num(a / b);
    }
    // At least one side must be a string: "a" & 1 gives "a1", while 1 & 2 gives #VALUE!. Numbers
    // are joined in their number_text form.
    case InfixOperator::Concat: {
      bool ls = l.kind == CellValueKind::String, rs = r.kind == CellValueKind::String;
      if (ls && rs) return CellValue::string(l.text + r.text);
      if (ls && r.is_number()) return CellValue::string(l.text + number_text(r.number));
      if (l.is_number() && rs) return CellValue::string(number_text(l.number) + r.text);
      return value_error();
    }
    default:
      // Power and the comparisons have no result of their own.
      return value_error();
  }
}

// Visits the stored values of the cells of a rectangle that exist, row by row, skipping the
// current cell.
template <typename F>
void for_each_in_rect(const EvalContext& ctx, std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1,
                      F&& f) {
  // A range may be written from any corner, such as B2:A1, so the bounds are put in order before
  // clipping.
  if (r0 > r1) std::swap(r0, r1);
  if (c0 > c1) std::swap(c0, c1);
  if (ctx.rows.empty() || r0 >= ctx.rows.size()) return;
  // The empty test above keeps size() - 1 from wrapping. Clipping also lets a whole-column range
  // pass the largest row number as its end.
  std::uint64_t last_row = std::min<std::uint64_t>(r1, ctx.rows.size() - 1);
  for (std::uint64_t r = r0; r <= last_row; ++r) {
    const auto& cells = ctx.rows[r].cells;
    // Rows can have different lengths, so the column bound is worked out anew for each row.
    if (cells.empty() || c0 >= cells.size()) continue;
    std::uint64_t last_col = std::min<std::uint64_t>(c1, cells.size() - 1);
    for (std::uint64_t c = c0; c <= last_col; ++c) {
      if (r == ctx.row && c == ctx.col) continue;
      f(cells[c].value);
    }
  }
}

// Needs at least one number, since with none the final n[best_first] would read outside the
// vector.
double mode_of(const std::vector<double>& n) {
  // Values count as equal only with identical bit patterns; among the most frequent the one
  // that occurs first wins.
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  keyed.reserve(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) keyed.emplace_back(std::bit_cast<std::uint64_t>(n[i]), i);
  // Sorting by bits and then by index puts equal values side by side with their earliest index in
  // front. For 3, 1, 3, 1 both values occur twice, and 3 wins because it first occurs at index 0.
  std::sort(keyed.begin(), keyed.end());
  std::size_t best_count = 0, best_first = 0;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
    std::size_t count = j - i, first = keyed[i].second;
    if (count > best_count || (count == best_count && first < best_first)) {
      best_count = count;
      best_first = first;
    }
    i = j;
  }
  return n[best_first];
}

// Names are matched in upper case, which is how the parser stores them. An unknown name gives an
// error before its arguments are looked at.
CellValue call(const FunctionCall& f, const EvalContext& ctx) {
  const std::string& name = f.name;
  bool known = name == "SUM" || name == "AVERAGE" || name == "AVG" || name == "MIN" || name == "MAX" ||
               name == "COUNT" || name == "MODE";
  if (!known) return CellValue::error("#NAME? " + name);
  std::vector<double> n = collect_numbers(f.args, ctx);
  auto sum = [&] {
    // Adding to -0.0 leaves any first number unchanged, sign of zero included; a start of 0.0
    // would turn a lone -0 into 0.
    double s = -0.0;
    for (double v : n) s += v;
    return s;
  };
  if (name == "SUM") return CellValue::num(sum());
  if (name == "AVERAGE" || name == "AVG") {
    if (n.empty()) return CellValue::error("#DIV/0!");
    return CellValue::num(sum() / static_cast<double>(n.size()));
  }
  if (name == "MIN") {
    if (n.empty()) return CellValue::num(0);
    double m = std::numeric_limits<double>::infinity();
    // fmin returns the other operand when one is NaN, so a NaN among the numbers does not spoil
    // the result. fmax does the same below.
    for (double v : n) m = std::fmin(m, v);
    return CellValue::num(m);
  }
  if (name == "MAX") {
    if (n.empty()) return CellValue::num(0);
    double m = -std::numeric_limits<double>::infinity();
    for (double v : n) m = std::fmax(m, v);
    return CellValue::num(m);
  }
  if (name == "COUNT") return CellValue::num(static_cast<double>(n.size()));
  if (n.empty()) return CellValue::error("#N/A");
  return CellValue::num(mode_of(n));
}

}  // namespace

// Returns a copy. A cell outside the stored rows reads as an empty string, which joins as nothing
// in a concatenation but makes arithmetic give #VALUE!.
CellValue cell_value_at(const std::vector<VnssRow>& rows, std::uint64_t row, std::uint64_t col) {
  const CellValue* v = stored_value(rows, row, col);
  return v ? *v : CellValue::string("");
}

CellValue evaluate_expr(const Expr& expr, const EvalContext& ctx) {
  return std::visit(
      [&](const auto& n) -> CellValue {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Literal>) {
          return n.value;
        } else if constexpr (std::is_same_v<T, CellRef>) {
          // The cell's own stored value is the result of an earlier calculation, so reading it
          // here would make the result depend on how often it is recalculated.
          if (n.row == ctx.row && n.col == ctx.col) return CellValue::error("#REF!");
          return cell_value_at(ctx.rows, n.row, n.col);
        } else if constexpr (std::is_same_v<T, Range> || std::is_same_v<T, ColRange>) {
          // A range stands for many cells and has no single value. As a direct function argument
          // it is handled by collect_numbers and does not get here.
          return value_error();
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          return call(n, ctx);
        } else {
          // Both sides are evaluated before the operator is looked at. The recursion goes as deep
          // as the tree, which the parser limits.
          CellValue l = evaluate_expr(*n.left, ctx);
          CellValue r = evaluate_expr(*n.right, ctx);
          return apply(n.op, l, r);
        }
      },
      expr.node);
}

// Gathers the numbers of the arguments in argument order, and row by row within a range; mode_of
// relies on that order for ties. Text, booleans and errors are skipped, so SUM over a cell holding
// #DIV/0! still adds up the rest.
std::vector<double> collect_numbers(const std::vector<Expr>& args, const EvalContext& ctx) {
  std::vector<double> out;
  for (const auto& a : args) {
    if (const auto* r = std::get_if<Range>(&a.node)) {
      for_each_in_rect(ctx, r->start_row, r->end_row, r->start_col, r->end_col, [&](const CellValue& v) {
        if (v.is_number()) out.push_back(v.number);
      });
    } else if (const auto* c = std::get_if<ColRange>(&a.node)) {
      // A column range has no row bounds, so it runs to the largest row number and
      // for_each_in_rect clips it to the rows that exist.
      for_each_in_rect(ctx, 0, std::numeric_limits<std::uint64_t>::max(), c->start_col, c->end_col,
                       [&](const CellValue& v) {
                         if (v.is_number()) out.push_back(v.number);
                       });
    } else if (const auto* ref = std::get_if<CellRef>(&a.node)) {
      // A bare reference: no copy of the stored value is needed to see whether it is a number.
      if (ref->row == ctx.row && ref->col == ctx.col) continue;
      const CellValue* v = stored_value(ctx.rows, ref->row, ref->col);
      if (v && v->is_number()) out.push_back(v->number);
    } else {
      CellValue v = evaluate_expr(a, ctx);
      if (v.is_number()) out.push_back(v.number);
    }
  }
  return out;
}

namespace {

// Appends every cell that the expression refers to, in tree order and possibly more than once.
// Literals add nothing.
void collect_deps(const Expr& expr, std::uint64_t row_count, std::uint64_t col_count,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  auto rect = [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1) {
    if (r0 > r1) std::swap(r0, r1);
    if (c0 > c1) std::swap(c0, c1);
    // Rectangles wholly outside the grid are dropped first, which also makes the subtractions from
    // the counts below valid.
    if (row_count == 0 || col_count == 0 || r0 >= row_count || c0 >= col_count) return;
    r1 = std::min(r1, row_count - 1);
    c1 = std::min(c1, col_count - 1);
    for (std::uint64_t r = r0; r <= r1; ++r) {
      for (std::uint64_t c = c0; c <= c1; ++c) out.emplace_back(r, c);
    }
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, CellRef>) {
          rect(n.row, n.row, n.col, n.col);
        } else if constexpr (std::is_same_v<T, Range>) {
          rect(n.start_row, n.end_row, n.start_col, n.end_col);
        } else if constexpr (std::is_same_v<T, ColRange>) {
          rect(0, std::numeric_limits<std::uint64_t>::max(), n.start_col, n.end_col);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (const auto& a : n.args) collect_deps(a, row_count, col_count, out);
        } else if constexpr (std::is_same_v<T, InfixOp>) {
          collect_deps(*n.left, row_count, col_count, out);
          collect_deps(*n.right, row_count, col_count, out);
        }
      },
      expr.node);
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> expr_dependencies(const Expr& expr, std::uint64_t row_count,
                                                                       std::uint64_t col_count,
                                                                       std::uint64_t current_row,
                                                                       std::uint64_t current_col) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  collect_deps(expr, row_count, col_count, out);
  // The cell itself is removed, in line with the ranges that skip it in evaluation; otherwise a
  // SUM over its own column would depend on itself.
  std::erase_if(out, [&](const auto& p) { return p.first == current_row && p.second == current_col; });
  // unique removes only neighbouring duplicates, so the sort must come first. For A1:B2 + A1 in
  // cell B2 the result is (0,0), (0,1), (1,0).
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vorn::sheets
