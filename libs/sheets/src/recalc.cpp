// Recalculation: every formula cell of a sheet is evaluated after the formula cells it reads.
// The order is a Kahn topological sort over dense tables indexed by formula number; formula
// cells are numbered in row-major order, so the result never depends on hashing.

#include <algorithm>
#include <limits>

#include "sheets/formulas.hpp"
#include "sheets/grid_utils.hpp"
#include "sheets/vnss_engine.hpp"

namespace vorn::sheets {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A formula cell's position. Each formula is parsed once to find its inputs; its tree is kept
// for its evaluation while the kept trees hold fewer than the given number of nodes in all (every
// tree of a sheet of many formulas would be hundreds of megabytes), and the formulas past that are
// parsed again when their turn to be evaluated comes.
struct FormulaCell {
  std::size_t row, col;
  bool parses;
};

// Formula numbers; 32 bits keep the working tables small.
using Index = std::uint32_t;

constexpr Index kNotKept = std::numeric_limits<Index>::max();

std::size_t node_count(const Expr& expr) {
  if (const auto* call = std::get_if<FunctionCall>(&expr.node)) {
    std::size_t n = 1;
    for (const auto& a : call->args) n += node_count(a);
    return n;
  }
  if (const auto* op = std::get_if<InfixOp>(&expr.node)) return 1 + node_count(*op->left) + node_count(*op->right);
  return 1;
}

std::optional<Expr> parse_cell(const VnssCell& cell) {
  auto source = formula_source(cell.raw_input);
  if (!source) return std::nullopt;
  auto parsed = parse_formula(*source);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

class Graph {
 public:
  Graph(const std::vector<VnssRow>& rows, const std::vector<FormulaCell>& formulas,
        const std::vector<std::size_t>& row_first)
      : rows_(rows), formulas_(formulas), row_first_(row_first) {
    row_count_ = rows.size();
    col_count_ = rows[0].cells.size();
  }

  // Adds an edge from every formula cell that `expr` (the formula of `f`) reads to `f`.
  void add_edges(Index f, const Expr& expr, std::vector<std::pair<Index, Index>>& edges) const {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, CellRef>) {
            rect(f, n.row, n.row, n.col, n.col, edges);
          } else if constexpr (std::is_same_v<T, Range>) {
            rect(f, n.start_row, n.end_row, n.start_col, n.end_col, edges);
          } else if constexpr (std::is_same_v<T, ColRange>) {
            rect(f, 0, std::numeric_limits<std::uint64_t>::max(), n.start_col, n.end_col, edges);
          } else if constexpr (std::is_same_v<T, FunctionCall>) {
            for (const auto& a : n.args) add_edges(f, a, edges);
          } else if constexpr (std::is_same_v<T, InfixOp>) {
            add_edges(f, *n.left, edges);
            add_edges(f, *n.right, edges);
          }
        },
        expr.node);
  }

 private:
  // The formula cells inside the rectangle, within the bounds of the first row's width and the
  // row count, the formula's own cell left out.
  void rect(Index f, std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1,
            std::vector<std::pair<Index, Index>>& edges) const {
    if (r0 > r1) std::swap(r0, r1);
    if (c0 > c1) std::swap(c0, c1);
    if (col_count_ == 0 || r0 >= row_count_ || c0 >= col_count_) return;
    r1 = std::min<std::uint64_t>(r1, row_count_ - 1);
    c1 = std::min<std::uint64_t>(c1, col_count_ - 1);
    for (std::uint64_t r = r0; r <= r1; ++r) {
      std::size_t begin = row_first_[r], end = row_first_[r + 1];
      if (begin == end) continue;
      auto first = std::lower_bound(formulas_.begin() + static_cast<std::ptrdiff_t>(begin),
                                    formulas_.begin() + static_cast<std::ptrdiff_t>(end), c0,
                                    [](const FormulaCell& fc, std::uint64_t c) { return fc.col < c; });
      for (auto it = first; it != formulas_.begin() + static_cast<std::ptrdiff_t>(end) && it->col <= c1; ++it) {
        auto d = static_cast<Index>(it - formulas_.begin());
        if (d != f) edges.emplace_back(d, f);
      }
    }
  }

  const std::vector<VnssRow>& rows_;
  const std::vector<FormulaCell>& formulas_;
  const std::vector<std::size_t>& row_first_;
  std::uint64_t row_count_ = 0, col_count_ = 0;
};

}  // namespace

void evaluate_sheet(std::vector<VnssRow>& rows, std::size_t kept_nodes_limit) {
  if (rows.empty()) return;
  // 1. The formula cells, row-major.
  std::vector<FormulaCell> formulas;
  {
    std::size_t count = 0;
    for (const auto& row : rows) {
      for (const auto& cell : row.cells) count += formula_source(cell.raw_input).has_value();
    }
    if (count == 0) return;
    // More formula cells than 32-bit numbers can count cannot be ordered; they are left as
    // they are (no sheet within the verbs' limits comes near).
    if (count >= std::numeric_limits<Index>::max()) return;
    formulas.reserve(count);
  }
  std::vector<std::size_t> row_first(rows.size() + 1, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    row_first[r] = formulas.size();
    const auto& cells = rows[r].cells;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (formula_source(cells[c].raw_input)) formulas.push_back(FormulaCell{r, c, false});
    }
  }
  row_first[rows.size()] = formulas.size();

  // 2. Edges from each formula input to the formula that reads it. A formula that does not
  // parse reads nothing.
  Graph graph(rows, formulas, row_first);
  std::vector<std::pair<Index, Index>> edges;
  edges.reserve(formulas.size() * 2);
  std::vector<Expr> kept;
  std::vector<Index> kept_at(formulas.size(), kNotKept);
  std::size_t kept_nodes = 0;
  for (Index f = 0; f < formulas.size(); ++f) {
    auto expr = parse_cell(rows[formulas[f].row].cells[formulas[f].col]);
    if (!expr) continue;
    formulas[f].parses = true;
    graph.add_edges(f, *expr, edges);
    if (kept_nodes < kept_nodes_limit) {
      kept_nodes += node_count(*expr);
      kept_at[f] = static_cast<Index>(kept.size());
      kept.push_back(std::move(*expr));
    }
  }

  std::vector<std::uint32_t> unmet(formulas.size(), 0);
  std::vector<std::size_t> dep_start(formulas.size() + 1, 0);
  for (const auto& [d, f] : edges) {
    ++unmet[f];
    ++dep_start[d + 1];
  }
  for (std::size_t i = 0; i < formulas.size(); ++i) dep_start[i + 1] += dep_start[i];
  std::vector<Index> dependents(edges.size());
  {
    std::vector<std::size_t> fill(dep_start.begin(), dep_start.end() - 1);
    for (const auto& [d, f] : edges) dependents[fill[d]++] = f;
  }
  edges.clear();
  edges.shrink_to_fit();

  // 3. Kahn's order; the queue starts with the ready cells in row-major order.
  std::vector<Index> order;
  order.reserve(formulas.size());
  for (Index f = 0; f < formulas.size(); ++f) {
    if (unmet[f] == 0) order.push_back(f);
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    Index f = order[head];
    for (std::size_t k = dep_start[f]; k < dep_start[f + 1]; ++k) {
      if (--unmet[dependents[k]] == 0) order.push_back(dependents[k]);
    }
  }

  // 4. Evaluate in order; what is left over lies on a cycle or reads one.
  std::vector<bool> done(formulas.size(), false);
  for (Index f : order) {
    const auto& fc = formulas[f];
    done[f] = true;
    VnssCell& cell = rows[fc.row].cells[fc.col];
    if (!fc.parses) {
      cell.value = CellValue::error("#PARSE!");
      continue;
    }
    std::optional<Expr> reparsed;
    const Expr* expr;
    if (kept_at[f] != kNotKept) {
      expr = &kept[kept_at[f]];
    } else {
      reparsed = parse_cell(cell);
      expr = &*reparsed;
    }
    CellValue v = evaluate_expr(*expr, EvalContext{rows, fc.row, fc.col});
    rows[fc.row].cells[fc.col].value = std::move(v);
  }
  for (std::size_t f = 0; f < formulas.size(); ++f) {
    if (!done[f]) rows[formulas[f].row].cells[formulas[f].col].value = CellValue::error("#CYCLE!");
  }
}

}  // namespace vorn::sheets
