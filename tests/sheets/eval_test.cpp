#include <gtest/gtest.h>

#include <cmath>

#include "sheets/formulas.hpp"
#include "sheets/grid_utils.hpp"
#include "sheets/vnss_engine.hpp"
#include "test_util.hpp"

using namespace vorn::sheets;

namespace {

// Rows from typed texts, recalculated.
std::vector<VnssRow> sheet(const std::vector<std::vector<std::string>>& texts) {
  std::vector<VnssRow> rows;
  for (const auto& r : texts) {
    VnssRow row;
    row.id = "r" + std::to_string(rows.size());
    for (const auto& t : r) row.cells.push_back(classify_cell_input(t));
    rows.push_back(std::move(row));
  }
  evaluate_sheet(rows);
  return rows;
}

CellValue eval_at(const std::vector<VnssRow>& rows, std::string_view formula, std::uint64_t row, std::uint64_t col) {
  auto e = parse_formula(formula);
  EXPECT_TRUE(e) << formula;
  return evaluate_expr(*e, EvalContext{rows, row, col});
}

CellValue num(double v) { return CellValue::num(v); }
CellValue err(const char* t) { return CellValue::error(t); }
CellValue str(const char* t) { return CellValue::string(t); }

}  // namespace

TEST(FormulaEvaluation, ValuesAndErrors) {
  // A1 = 2, B1 = text 5, C1 = TRUE; A2 = 4, B2 = 1.5; A3 = 3.
  auto rows = sheet({{"2", "'5", "TRUE"}, {"4", "1.5", ""}, {"3", "", ""}});
  rows[0].cells[1].value = str("5");
  struct Case {
    const char* formula;
    std::uint64_t row, col;  // where the formula stands
    CellValue expected;
  };
  const Case cases[] = {
      {"=A1", 0, 0, err("#REF!")},
      {"=A1+1", 0, 0, err("#VALUE!")},
      {"=SUM(A1)", 0, 0, num(-0.0)},
      {"=SUM(A1:A3)", 1, 0, num(5)},
      {"=SUM(A3:A1)", 9, 9, num(9)},
      {"=Z99", 0, 3, str("")},
      {"=Z99+1", 0, 3, err("#VALUE!")},
      {"=Z99&1", 0, 3, str("1")},
      {"=B1+1", 0, 3, err("#VALUE!")},
      {"=SUM(B1)", 0, 3, num(-0.0)},
      {"=1/0", 0, 3, err("#DIV/0!")},
      {"=1/-0", 0, 3, err("#DIV/0!")},
      {"=0/0", 0, 3, err("#DIV/0!")},
      {"=\"a\"/0", 0, 3, err("#VALUE!")},
      {"=1&2", 0, 3, err("#VALUE!")},
      {"=\"x\"&B2", 0, 3, str("x1.5")},
      {"=\"x\"&A3", 0, 3, str("x3")},
      {"=A3&\"x\"", 0, 3, str("3x")},
      {"=\"x\"&C1", 0, 3, err("#VALUE!")},
      {"=\"a\"&\"b\"", 0, 3, str("ab")},
      {"=AVERAGE()", 0, 3, err("#DIV/0!")},
      {"=AVG(1,2)", 0, 3, num(1.5)},
      {"=AVERAGE(A1:A3)", 0, 3, num(3)},
      {"=MIN()", 0, 3, num(0)},
      {"=MAX()", 0, 3, num(0)},
      {"=MIN(A:A, 7)", 0, 3, num(2)},
      {"=MAX(A1:B3)", 0, 3, num(4)},
      {"=COUNT(A:A)", 0, 0, num(2)},
      {"=COUNT(A:C)", 5, 5, num(4)},
      {"=MODE(1,2,2,3)", 0, 3, num(2)},
      {"=MODE(3,1,1,3)", 0, 3, num(3)},
      {"=MODE()", 0, 3, err("#N/A")},
      {"=mode(1)", 0, 3, num(1)},
      {"=foo(1)", 0, 3, err("#NAME? FOO")},
      {"=A1:B2", 0, 3, err("#VALUE!")},
      {"=A:A", 0, 3, err("#VALUE!")},
      {"=SUM(1/0, 2)", 0, 3, num(2)},
      {"=2^3", 0, 3, err("#VALUE!")},
      {"=1<2", 0, 3, err("#VALUE!")},
      {"=(1/0)+1", 0, 3, err("#VALUE!")},
      {"=A1*B2-A2", 0, 3, num(-1)},
      {"=SUM(A1:A18446744073709551615)", 0, 3, num(9)},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_at(rows, c.formula, c.row, c.col), c.expected) << c.formula;
  // A bare reference copies an error unchanged.
  rows[2].cells[1].value = err("#DIV/0!");
  EXPECT_EQ(eval_at(rows, "=B3", 0, 3), err("#DIV/0!"));
}

TEST(FormulaEvaluation, Dependencies) {
  auto e = parse_formula("=SUM(B1:A2)+A1");
  using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(expr_dependencies(*e, 3, 3, 0, 2), (P{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  EXPECT_EQ(expr_dependencies(*e, 3, 3, 0, 0), (P{{0, 1}, {1, 0}, {1, 1}}));
  EXPECT_EQ(expr_dependencies(*parse_formula("=B:B+Z1+A99"), 3, 3, 0, 0), (P{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(expr_dependencies(*parse_formula("=SUM(A1:XFD1048576)"), 2, 2, 1, 1), (P{{0, 0}, {0, 1}, {1, 0}}));
}

TEST(Recalculation, DependencyOrderCyclesAndParseErrors) {
  // C1 reads B1 which reads A1; A1 is a formula below them in the scan order.
  auto rows = sheet({{"=B2*2", "=C2+1", "=A1&\"\""}, {"1", "=A2+1", "=B2+1"}});
  EXPECT_EQ(rows[1].cells[1].value, num(2));
  EXPECT_EQ(rows[1].cells[2].value, num(3));
  EXPECT_EQ(rows[0].cells[0].value, num(4));
  EXPECT_EQ(rows[0].cells[1].value, num(4));
  EXPECT_EQ(rows[0].cells[2].value, str("4"));

  // Two cells reading each other, a third reading one of them, and a range that holds its own
  // cell (no cycle).
  auto cyc = sheet({{"=B1", "=A1", "=A1+1", "=SUM(A2:D2)"}, {"5", "=SUM(A2:C2)", "=1+", "2"}});
  EXPECT_EQ(cyc[0].cells[0].value, err("#CYCLE!"));
  EXPECT_EQ(cyc[0].cells[1].value, err("#CYCLE!"));
  EXPECT_EQ(cyc[0].cells[2].value, err("#CYCLE!"));
  EXPECT_EQ(cyc[1].cells[1].value, num(5));
  EXPECT_EQ(cyc[1].cells[2].value, err("#PARSE!"));
  EXPECT_EQ(cyc[1].cells[2].raw_input, "=1+");
  EXPECT_EQ(cyc[0].cells[3].value, num(12));

  // A self reference is "#REF!", not a cycle.
  EXPECT_EQ(sheet({{"=A1"}})[0].cells[0].value, err("#REF!"));

  // Blanks before "=" make a formula for typing and for recalculation alike.
  EXPECT_EQ(sheet({{"2", "  =A1+1"}})[0].cells[1].value, num(3));

  // The deepest formula that parses also evaluates (every walk of the tree is recursive).
  std::string chain = "=1";
  for (std::size_t i = 1; i < kMaxFormulaDepth; ++i) chain += "+1";
  EXPECT_EQ(sheet({{chain}})[0].cells[0].value, num(static_cast<double>(kMaxFormulaDepth)));
  // A formula too deep to parse is "#PARSE!".
  EXPECT_EQ(sheet({{"=" + std::string(300, '(') + "1" + std::string(300, ')')}})[0].cells[0].value, err("#PARSE!"));
}

TEST(Recalculation, LongChainAndWideGraph) {
  // A chain written bottom-up: each row reads the row below, so the scan order is the reverse
  // of the evaluation order.
  std::vector<std::vector<std::string>> texts;
  const int n = 300;
  for (int i = 0; i < n - 1; ++i) texts.push_back({"=A" + std::to_string(i + 2) + "+1", "=SUM(A:A)"});
  texts.push_back({"0", "=COUNT(A1:A300)"});
  auto rows = sheet(texts);
  EXPECT_EQ(rows[0].cells[0].value, num(n - 1));
  double total = static_cast<double>(n - 1) * n / 2;
  EXPECT_EQ(rows[0].cells[1].value, num(total));
  EXPECT_EQ(rows[n - 1].cells[1].value, num(n));
}

TEST(Recalculation, MoreFormulaNodesThanAreKeptBetweenThePasses) {
  // Each row reads the row above and the one below it, and some hold a formula that does not
  // parse; the trees of the first formulas are kept
  // from the ordering pass, the later ones parsed again. Every limit gives the same sheet.
  std::vector<VnssRow> base;
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    VnssRow row;
    row.id = "r" + std::to_string(i);
    row.cells.push_back(classify_cell_input(i == 0 ? "=1" : "=A" + std::to_string(i) + "+1"));
    row.cells.push_back(classify_cell_input(i == n - 1 ? "=SUM(A1:A40)" : "=B" + std::to_string(i + 2) + "*1"));
    if (i % 7 == 0) row.cells.push_back(classify_cell_input("=1+"));
    base.push_back(std::move(row));
  }
  auto all = base;
  evaluate_sheet(all);
  EXPECT_EQ(all[n - 1].cells[0].value, num(n));
  EXPECT_EQ(all[0].cells[1].value, num(n * (n + 1) / 2));
  EXPECT_EQ(all[7].cells[2].value, err("#PARSE!"));
  for (std::size_t limit : {0, 1, 2, 3, 50, 119, 120}) {
    auto rows = base;
    evaluate_sheet(rows, limit);
    EXPECT_EQ(rows, all) << limit;
  }
}

TEST(Recalculation, ReferencesBeyondTheFirstRowWidth) {
  // The first row is one cell wide: references to column B and beyond give no ordering edges,
  // but the outcome is still the same on every run (row-major order among ready cells).
  auto a = sheet({{"1"}, {"=C2+1", "=A2+1", "=A1+1"}});
  auto b = sheet({{"1"}, {"=C2+1", "=A2+1", "=A1+1"}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[1].cells[2].value, num(2));
}

TEST(Recalculation, WholeColumnReadersThroughOneRangeNode) {
  // a formula inside the range it reads leaves itself out; two such read each other: a cycle,
  // and so is whatever reads them
  auto alone = sheet({{"=COUNT(A:A)", "=A1*2"}, {"1", "=SUM(A1:A3)"}, {"=1+1", "=SUM(B1:B2)"}});
  EXPECT_EQ(alone[0].cells[0].value, num(2));
  EXPECT_EQ(alone[0].cells[1].value, num(4));
  EXPECT_EQ(alone[1].cells[1].value, num(5));
  EXPECT_EQ(alone[2].cells[1].value, num(9));
  auto two = sheet({{"=COUNT(A:A)", "=A1"}, {"=COUNT(A:A)", "=COUNT(C:C)"}, {"3", "=SUM(A3:A3)+1"}});
  EXPECT_EQ(two[0].cells[0].value, err("#CYCLE!"));
  EXPECT_EQ(two[1].cells[0].value, err("#CYCLE!"));
  EXPECT_EQ(two[0].cells[1].value, err("#CYCLE!"));
  EXPECT_EQ(two[1].cells[1].value, num(0));  // C is past the first row's width
  EXPECT_EQ(two[2].cells[1].value, num(4));

  // Many formulas reading the same columns: the graph stays linear in the sheet, and each
  // reader is evaluated after every formula of the column it reads.
  const std::size_t n = 3000;
  std::vector<VnssRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].cells.push_back(classify_cell_input(i % 2 ? "=1" : std::to_string(i)));
    rows[i].cells.push_back(classify_cell_input("=COUNT(A:A)+SUM(A:A)"));
    rows[i].cells.push_back(classify_cell_input("=SUM(B:B)"));
  }
  RecalcStats stats;
  evaluate_sheet(rows, kRecalcKeptNodes, &stats);
  EXPECT_LE(stats.edges, 6 * n);
  EXPECT_EQ(stats.nodes, n / 2 + 2 * n + 2);  // the formula cells and two ranges
  double column_a = 0;
  for (std::size_t i = 0; i < n; ++i) column_a += i % 2 ? 1.0 : static_cast<double>(i);
  EXPECT_EQ(rows[n - 1].cells[1].value, num(static_cast<double>(n) + column_a));
  EXPECT_EQ(rows[0].cells[2].value, num(static_cast<double>(n) * (static_cast<double>(n) + column_a)));

  // the same column read from inside it by every row: all on one cycle, in linear room
  std::vector<VnssRow> inside(n);
  for (auto& row : inside) row.cells.push_back(classify_cell_input("=COUNT(A:A)"));
  evaluate_sheet(inside, kRecalcKeptNodes, &stats);
  EXPECT_LE(stats.edges, 2 * n);
  for (const auto& row : inside) EXPECT_EQ(row.cells[0].value, err("#CYCLE!"));
}
