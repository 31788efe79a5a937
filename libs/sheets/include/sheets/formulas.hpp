#pragma once

// The formula language: expression trees, parsing, printing and evaluation.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sheets/records.hpp"

namespace vorn::sheets {

enum class InfixOperator : std::uint8_t { Add, Subtract, Multiply, Divide, Power, Concat, Eq, Neq, Lt, Lte, Gt, Gte };

const char* infix_operator_text(InfixOperator op);

struct Expr;

struct Literal {
  CellValue value;
};
struct CellRef {
  std::uint64_t col = 0, row = 0;
  bool col_abs = false, row_abs = false;
};
struct Range {
  std::uint64_t start_col = 0, start_row = 0, end_col = 0, end_row = 0;
  bool start_col_abs = false, start_row_abs = false, end_col_abs = false, end_row_abs = false;
};
struct ColRange {
  std::uint64_t start_col = 0, end_col = 0;
  bool start_abs = false, end_abs = false;
};
struct FunctionCall {
  std::string name;
  std::vector<Expr> args;
};
struct InfixOp {
  InfixOperator op = InfixOperator::Add;
  std::unique_ptr<Expr> left, right;
};

struct Expr {
  std::variant<Literal, CellRef, Range, ColRange, FunctionCall, InfixOp> node;

  Expr() = default;
  template <typename T>
  Expr(T n) : node(std::move(n)) {}  // NOLINT: implicit on purpose, Expr{CellRef{...}}

  bool operator==(const Expr& o) const;
  Expr clone() const;
};

// Operators bind at most this deep, and parentheses and calls nest at most this deep; a deeper
// formula is a parse failure.
inline constexpr std::size_t kMaxFormulaDepth = 1000;
inline constexpr std::size_t kMaxFormulaNesting = 256;

// Parses a formula; the text must begin with "=". Error: "Parse error: ..." .
std::expected<Expr, std::string> parse_formula(std::string_view text);

// The formula text of a tree, without the leading "=". Every operation is parenthesised.
std::string formula_text(const Expr& expr);

// The column index of a run of ASCII letters (either case), modulo 2^64.
std::uint64_t column_index(std::string_view letters);

// Number text of formulas and concatenation: shortest round-trip digits, never an exponent,
// no fraction for whole values, "-0", "NaN", "inf", "-inf".
std::string number_text(double value);

// ---- evaluation ----

struct EvalContext {
  const std::vector<VnssRow>& rows;
  std::uint64_t row = 0;
  std::uint64_t col = 0;
};

CellValue evaluate_expr(const Expr& expr, const EvalContext& ctx);
std::vector<double> collect_numbers(const std::vector<Expr>& args, const EvalContext& ctx);
// The cells a formula at (current_row, current_col) reads, within row_count x col_count, sorted
// by (row, column), without duplicates and without the current cell.
std::vector<std::pair<std::uint64_t, std::uint64_t>> expr_dependencies(const Expr& expr, std::uint64_t row_count,
                                                                       std::uint64_t col_count,
                                                                       std::uint64_t current_row,
                                                                       std::uint64_t current_col);
// The stored value of a cell, or empty text when there is no such cell.
CellValue cell_value_at(const std::vector<VnssRow>& rows, std::uint64_t row, std::uint64_t col);

}  // namespace vorn::sheets
