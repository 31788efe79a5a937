// Recalculation: every formula cell of a sheet is evaluated after the formula cells it reads.
// The order is a Kahn topological sort over dense tables indexed by node number; formula
// cells are numbered in row-major order, so the result never depends on hashing.
//
// A formula that reads a range of more than one cell does not get an edge from every formula
// cell in it: each distinct range is one node of the graph, with an edge from each formula cell
// inside it and one edge to each formula that reads it. A sheet of N formulas that all read the
// same column then has 2N edges, not N*N. Through a range node a formula inside the range it
// reads would read itself; the cell-by-cell graph leaves that edge out. When two or more of a
// range's readers lie inside it, they read each other and are on a cycle either way; when just
// one does, that reader gets edges from the range's other cells instead of the range node.

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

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
      : formulas_(formulas), row_first_(row_first) {
    row_count_ = rows.size();
    col_count_ = rows[0].cells.size();
  }

  // Notes what the formula `expr` of `f` reads: single cells as edges, ranges as readers of
  // their range node.
  void add_inputs(Index f, const Expr& expr) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, CellRef>) {
            rect(f, n.row, n.row, n.col, n.col);
          } else if constexpr (std::is_same_v<T, Range>) {
            rect(f, n.start_row, n.end_row, n.start_col, n.end_col);
          } else if constexpr (std::is_same_v<T, ColRange>) {
            rect(f, 0, std::numeric_limits<std::uint64_t>::max(), n.start_col, n.end_col);
          } else if constexpr (std::is_same_v<T, FunctionCall>) {
            for (const auto& a : n.args) add_inputs(f, a);
          } else if constexpr (std::is_same_v<T, InfixOp>) {
            add_inputs(f, *n.left);
            add_inputs(f, *n.right);
          }
        },
        expr.node);
  }

  // The edges (from, to) over nodes numbered formulas first, then one per range node; the
  // node count goes to `nodes`.
  std::vector<std::pair<Index, Index>> take_edges(std::size_t* nodes) {
    const auto n = static_cast<Index>(formulas_.size());
    *nodes = formulas_.size() + ranges_.size();
    for (std::size_t k = 0; k < ranges_.size(); ++k) {
      RangeNode& range = ranges_[k];
      const auto node = static_cast<Index>(n + k);
      std::sort(range.readers.begin(), range.readers.end());
      Index inside = kNotKept;  // the one reader inside the range, if just one
      std::size_t readers_inside = 0;
      for (std::size_t i = 0; i < range.readers.size(); ++i) {
        if (i > 0 && range.readers[i] == range.readers[i - 1]) continue;
        if (contains(range, range.readers[i])) {
          ++readers_inside;
          inside = range.readers[i];
        }
      }
      bool direct = readers_inside == 1;
      each_cell(range, [&](Index d) {
        edges_.emplace_back(d, node);
        if (direct && d != inside) edges_.emplace_back(d, inside);
      });
      for (Index f : range.readers)
        if (!direct || f != inside) edges_.emplace_back(node, f);
    }
    ranges_.clear();
    return std::move(edges_);
  }

 private:
  struct RangeNode {
    std::uint64_t r0, r1, c0, c1;
    std::vector<Index> readers;  // once per read
  };

  bool contains(const RangeNode& range, Index f) const {
    const auto& fc = formulas_[f];
    return fc.row >= range.r0 && fc.row <= range.r1 && fc.col >= range.c0 && fc.col <= range.c1;
  }

  template <class F>
  void each_cell(const RangeNode& range, F&& fn) const {
    for (std::uint64_t r = range.r0; r <= range.r1; ++r) {
      std::size_t begin = row_first_[r], end = row_first_[r + 1];
      if (begin == end) continue;
      auto first = std::lower_bound(formulas_.begin() + static_cast<std::ptrdiff_t>(begin),
                                    formulas_.begin() + static_cast<std::ptrdiff_t>(end), range.c0,
                                    [](const FormulaCell& fc, std::uint64_t c) { return fc.col < c; });
      for (auto it = first; it != formulas_.begin() + static_cast<std::ptrdiff_t>(end) && it->col <= range.c1; ++it)
        fn(static_cast<Index>(it - formulas_.begin()));
    }
  }

  // The formula cells inside the rectangle, within the bounds of the first row's width and the
  // row count, the formula's own cell left out.
  void rect(Index f, std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1) {
    if (r0 > r1) std::swap(r0, r1);
    if (c0 > c1) std::swap(c0, c1);
    if (col_count_ == 0 || r0 >= row_count_ || c0 >= col_count_) return;
    r1 = std::min<std::uint64_t>(r1, row_count_ - 1);
    c1 = std::min<std::uint64_t>(c1, col_count_ - 1);
    if (r0 == r1 && c0 == c1) {
      RangeNode one{r0, r1, c0, c1, {}};
      each_cell(one, [&](Index d) {
        if (d != f) edges_.emplace_back(d, f);
      });
      return;
    }
    auto [it, added] = range_at_.try_emplace(std::make_tuple(r0, r1, c0, c1), ranges_.size());
    if (added) ranges_.push_back(RangeNode{r0, r1, c0, c1, {}});
    ranges_[it->second].readers.push_back(f);
  }

  const std::vector<FormulaCell>& formulas_;
  const std::vector<std::size_t>& row_first_;
  std::uint64_t row_count_ = 0, col_count_ = 0;
  std::vector<std::pair<Index, Index>> edges_;
  std::vector<RangeNode> ranges_;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>, std::size_t> range_at_;
};

}  // namespace

void evaluate_sheet(std::vector<VnssRow>& rows, std::size_t kept_nodes_limit, RecalcStats* stats) {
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

  // 2. Edges from each formula input to the formula that reads it, ranges through their
  // range node. A formula that does not parse reads nothing.
  Graph graph(rows, formulas, row_first);
  std::vector<Expr> kept;
  std::vector<Index> kept_at(formulas.size(), kNotKept);
  std::size_t kept_nodes = 0;
  for (Index f = 0; f < formulas.size(); ++f) {
    auto expr = parse_cell(rows[formulas[f].row].cells[formulas[f].col]);
    if (!expr) continue;
    formulas[f].parses = true;
    graph.add_inputs(f, *expr);
    if (kept_nodes < kept_nodes_limit) {
      kept_nodes += node_count(*expr);
      kept_at[f] = static_cast<Index>(kept.size());
      kept.push_back(std::move(*expr));
    }
  }
  std::size_t nodes = 0;
  std::vector<std::pair<Index, Index>> edges = graph.take_edges(&nodes);
  if (nodes >= std::numeric_limits<Index>::max()) return;
  if (stats) {
    stats->nodes = nodes;
    stats->edges = edges.size();
  }

  std::vector<std::uint32_t> unmet(nodes, 0);
  std::vector<std::size_t> dep_start(nodes + 1, 0);
  for (const auto& [d, f] : edges) {
    ++unmet[f];
    ++dep_start[d + 1];
  }
  for (std::size_t i = 0; i < nodes; ++i) dep_start[i + 1] += dep_start[i];
  std::vector<Index> dependents(edges.size());
  {
    std::vector<std::size_t> fill(dep_start.begin(), dep_start.end() - 1);
    for (const auto& [d, f] : edges) dependents[fill[d]++] = f;
  }
  edges.clear();
  edges.shrink_to_fit();

  // 3. Kahn's order, the same as over the cell-by-cell graph: the queue starts with the ready
  // cells in row-major order, and the cells that a cell's evaluation makes ready follow in
  // row-major order. A range node passes on at once what it is given: once its last formula
  // cell is done, its readers count it done. A range with no formula cell in it counts done
  // from the start.
  const auto n = static_cast<Index>(formulas.size());
  auto pass_on = [&](Index node, auto&& on_ready) {
    for (std::size_t k = dep_start[node]; k < dep_start[node + 1]; ++k)
      if (--unmet[dependents[k]] == 0) on_ready(dependents[k]);
  };
  for (Index r = n; r < nodes; ++r)
    if (unmet[r] == 0) pass_on(r, [](Index) {});
  std::vector<Index> order;
  order.reserve(formulas.size());
  for (Index f = 0; f < n; ++f) {
    if (unmet[f] == 0) order.push_back(f);
  }
  std::vector<Index> ready;
  for (std::size_t head = 0; head < order.size(); ++head) {
    ready.clear();
    auto on_ready = [&](Index d) {
      if (d < n) ready.push_back(d);
      else pass_on(d, [&](Index f) { ready.push_back(f); });
    };
    pass_on(order[head], on_ready);
    std::sort(ready.begin(), ready.end());
    order.insert(order.end(), ready.begin(), ready.end());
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
