/*
 * Table-driven checks of cell input, column names, reference shifting, row helpers and the formula
 * language. Formula text goes through parse_formula and is mostly judged by printing the tree back
 * with formula_text, so one expected string covers precedence, grouping, letter case and number
 * layout at once. The tests share no state and touch no files, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sheets/formulas.hpp"
#include "sheets/grid_utils.hpp"
#include "test_util.hpp"

using namespace vorn::sheets;

namespace {

CellValue value_of(std::string_view input) { return classify_cell_input(input).value; }

// The formula must parse: EXPECT_TRUE records a failure but does not return, and the next step
// dereferences the result.
std::string shifted(std::string_view formula, std::int64_t dr, std::int64_t dc) {
  auto e = parse_formula(formula);
  EXPECT_TRUE(e) << formula;
  return formula_text(shift_formula_refs(*e, dr, dc));
}

// Turns a refused formula into a plain string, so that failures can sit in the same table as
// successes.
std::string printed(std::string_view formula) {
  auto e = parse_formula(formula);
  if (!e) return "FAIL";
  return formula_text(*e);
}

}  // namespace

TEST(GridUtils, ClassifyCellInput) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string input;
    CellValue expected;
  };
  // After Unicode white space is trimmed, the whole rest must be a number or a boolean; otherwise
  // the input stays text with its spaces kept. Numbers beyond the range of a double become
  // infinity or zero, not text. Input whose first visible character is = gets an empty value at
  // this stage.
  const Case cases[] = {
      {"", CellValue::string("")},
      {"   ", CellValue::string("   ")},
      {" 42 ", CellValue::num(42)},
      {"1e3", CellValue::num(1000)},
      {"-.5", CellValue::num(-0.5)},
      {"5.", CellValue::num(5)},
      {"+7", CellValue::num(7)},
      {"0.1", CellValue::num(0.1)},
      {"1e400", CellValue::num(inf)},
      {"-1e400", CellValue::num(-inf)},
      {"1e-400", CellValue::num(0)},
      {"-Infinity", CellValue::num(-inf)},
      {"INF", CellValue::num(inf)},
      {"1,000", CellValue::string("1,000")},
      {"0x10", CellValue::string("0x10")},
      {"1 2", CellValue::string("1 2")},
      {".", CellValue::string(".")},
      {"1e", CellValue::string("1e")},
      {"e5", CellValue::string("e5")},
      {"True", CellValue::boolean_value(true)},
      {"FALSE", CellValue::boolean_value(false)},
      {"yes", CellValue::string("yes")},
      {"truee", CellValue::string("truee")},
      {"\u00a0\u3000 12\u2029", CellValue::num(12)},
      {" =A1", CellValue::empty()},
      {"=", CellValue::empty()},
      {"2024-01-02", CellValue::string("2024-01-02")},
  };
  for (const auto& c : cases) {
    VnssCell cell = classify_cell_input(c.input);
    EXPECT_EQ(cell.value, c.expected) << "input [" << c.input << "]";
    // The raw input is kept untrimmed: " 42 " has the value 42 but is still stored with both
    // spaces.
    EXPECT_EQ(cell.raw_input, c.input);
    EXPECT_FALSE(cell.format.has_value());
  }
  // NaN compares unequal to itself, so it is tested with isnan here instead of having a row in the
  // table.
  EXPECT_TRUE(std::isnan(value_of("NaN").number));
  EXPECT_EQ(value_of("NaN").kind, CellValueKind::Number);
}

TEST(GridUtils, ColumnLettersAndIndex) {
  // Indexes start at zero and the letters have no zero digit, so Z (25) is followed by AA (26).
  // There are 26 + 26 * 26 = 702 names of one or two letters, which makes 701 ZZ and 702 the first
  // with three.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  for (auto [index, letters] : cases) {
    EXPECT_EQ(column_letters(index), letters);
    EXPECT_EQ(column_index(letters), index);
  }
  EXPECT_EQ(column_index("xfd"), 16383u);
  // The largest index must not wrap to zero if one is added on the way to letters. Names of up to
  // 13 letters cover about 2.6e18 columns, so this one needs 14.
  EXPECT_EQ(column_letters(std::numeric_limits<std::uint64_t>::max()).size(), 14u);
}

TEST(GridUtils, ShiftFormulaRefs) {
  struct Case {
    const char* formula;
    std::int64_t dr, dc;
    const char* expected;
  };
  // A part marked $ stays, the others move and stop at the first row or column. Each end of a
  // range is clamped alone: A1:A3 moved up by 5 gives A1:A1. Column ranges ignore the row shift,
  // and text in quotes is not a reference.
  const Case cases[] = {
      {"=A1", 1, 1, "B2"},
      {"=$A1", 1, 1, "$A2"},
      {"=A$1", 1, 1, "B$1"},
      {"=$A$1", 1, 1, "$A$1"},
      {"=A1:B2", 1, 1, "B2:C3"},
      {"=$A1:B$2", 1, 1, "$A2:C$2"},
      {"=A:C", 7, 1, "B:D"},
      {"=$A:C", 0, 2, "$A:E"},
      {"=A3", -5, 0, "A1"},
      {"=A1:A3", -5, 0, "A1:A1"},
      {"=C1", 0, -10, "A1"},
      {"=SUM(A1, \"A1\", 2, TRUE)&B2", 2, 0, "(SUM(A3, \"A1\", 2, TRUE) & B4)"},
      {"=foo(A1+1)", 1, 0, "FOO((A2 + 1))"},
  };
  for (const auto& c : cases) EXPECT_EQ(shifted(c.formula, c.dr, c.dc), c.expected) << c.formula;
  // The argument is left unchanged.
  auto e = parse_formula("=A1");
  auto s = shift_formula_refs(*e, 3, 3);
  EXPECT_EQ(formula_text(*e), "A1");
  EXPECT_EQ(formula_text(s), "D4");
}

TEST(GridUtils, InsertAndAppendColumn) {
  // A position past the end appends, just as no position does: 10 in a list of three lands at
  // index 3.
  for (auto [pos, expected_at] : std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>>{
           {0, 0}, {1, 1}, {3, 3}, {10, 3}, {std::nullopt, 3}}) {
    std::vector<int> rows{1, 2, 3};
    insert_at_position(rows, pos, 9);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[expected_at], 9);
  }
  std::vector<std::vector<std::string>> rows{{"a", "b"}, {}};
  // The value goes to each row's own end, so the empty row gets it at index 0, not below the third
  // column.
  append_column(rows, std::string("x"));
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[1], std::vector<std::string>{"x"});
}

TEST(FormulaLanguage, ParseAndPrint) {
  // Printing puts brackets around each binary operation and drops those of the source. Only ^
  // groups to the right, so 2^3^2 means 2^9; & binds looser than + but tighter than the
  // comparisons. The last row number is 2^64, one more than 64 bits can hold.
  const std::pair<const char*, const char*> cases[] = {
      {"=A1", "A1"},
      {"=$b$10", "$B$10"},
      {"=aa1", "AA1"},
      {"=a1:B2", "A1:B2"},
      {"=C3:A1", "C3:A1"},
      {"=$A:c", "$A:C"},
      {"=sum( a1:a3 , 2 )", "SUM(A1:A3, 2)"},
      {"= SUM ( A1 , 2 ) ", "SUM(A1, 2)"},
      {"=SUM()", "SUM()"},
      {"=2^3^2", "(2 ^ (3 ^ 2))"},
      {"=(1+2)*3", "((1 + 2) * 3)"},
      {"=((A1))", "A1"},
      {"=1+2*3", "(1 + (2 * 3))"},
      {"=1-2-3", "((1 - 2) - 3)"},
      {"=A1&B1+1", "(A1 & (B1 + 1))"},
      {"=1<2<3", "((1 < 2) < 3)"},
      {"=1=1&1", "(1 = (1 & 1))"},
      {"=1.50", "1.5"},
      {"=007", "7"},
      {"=-0", "-0"},
      {"=0.0000001", "0.0000001"},
      {"=1000000000000000000000", "1000000000000000000000"},
      {"=true", "TRUE"},
      {"=FaLsE", "FALSE"},
      {"=TRUE1", "TRUE1"},
      {"=TRUE()", "TRUE()"},
      {"=SUM:AB", "SUM:AB"},
      {"=\"a B\n c\"", "\"a B\n c\""},
      {"=\"\"", "\"\""},
      {"=A1 ", "A1"},
      {"=A0", "A0"},
      {"=1<>2", "(1 <> 2)"},
      {"=1<=2", "(1 <= 2)"},
      {"=1>=2", "(1 >= 2)"},
      {"=5--3", "(5 - -3)"},
      {"=5 - -3", "(5 - -3)"},
      {"=2*-3", "(2 * -3)"},
      {"=A1+B1*2", "(A1 + (B1 * 2))"},
      {"=A18446744073709551616", "FAIL"},
  };
  for (auto [formula, expected] : cases) EXPECT_EQ(printed(formula), expected) << formula;
  auto e = parse_formula("=$b$10");
  const auto& ref = std::get<CellRef>(e->node);
  EXPECT_EQ(ref.col, 1u);
  EXPECT_EQ(ref.row, 9u);
  EXPECT_TRUE(ref.col_abs && ref.row_abs);
  // Rows are stored as the typed number minus one, so row 0 wraps to the largest value. Code that
  // uses the row as an index has to check it against the sheet size.
  EXPECT_EQ(std::get<CellRef>(parse_formula("=A0")->node).row, std::numeric_limits<std::uint64_t>::max());
  // -0.0 equals 0.0, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(std::get<Literal>(parse_formula("=-0")->node).value.number));
}

TEST(FormulaLanguage, Failures) {
  // A minus is accepted only directly before a number, so =-A1 and =--1 are refused. "=1." fails
  // too, although "5." typed as plain cell input is a number.
  for (const char* text : {"A1", " =A1", "=A 1", "=SUM(1,)", "=TRUEX", "=1.", "=-A1", "=--1", "=", "=1+", "=(1",
                           "=\"abc", "=A:B1", "=SUM(1", "=1 2", "=$1", "=A1:", "=#"}) {
    auto e = parse_formula(text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().rfind("Parse error: ", 0), 0u) << e.error();
  }
}

TEST(FormulaLanguage, PrintedTextReparsesToTheSameTree) {
  // The printed form has to mean the same as the source, because filling a range writes shifted
  // formulas back as printed text.
  for (const char* text : {"=SUM(A1:B$2, $C:D, 1.25, \"x y\")&MAX(1, -2)", "=1+2-3*4/5^6^7&8=9<>1<2<=3>4>=5",
                           "=AVG((A1 + B2) * C3)", "=$XFD$1048576", "=mode(1,2,2,3)", "=-0.000123+1e0"}) {
    auto e = parse_formula(text);
    // Only the entry with an exponent may be refused; the comparison reports any other that fails
    // to parse.
    if (!e) {
      EXPECT_EQ(std::string(text), "=-0.000123+1e0");  // exponents are not in the language
      continue;
    }
    std::string once = formula_text(*e);
    // formula_text leaves out the leading =, which parse_formula requires.
    auto again = parse_formula("=" + once);
    ASSERT_TRUE(again) << once;
    EXPECT_TRUE(*again == *e) << once;
    EXPECT_EQ(formula_text(*again), once);
  }
}

TEST(FormulaLanguage, NestingHasALimit) {
  auto nested = [](std::size_t n) { return "=" + std::string(n, '(') + "1" + std::string(n, ')'); };
  // The limit itself is still allowed; one more bracket is refused.
  EXPECT_TRUE(parse_formula(nested(kMaxFormulaNesting)));
  auto deep = parse_formula(nested(kMaxFormulaNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nest"), std::string::npos);
  // Input this deep must come back as an error, not exhaust the stack during parsing.
  EXPECT_FALSE(parse_formula("=" + std::string(100000, '(') + "1" + std::string(100000, ')')));
  auto calls = [](std::size_t n) {
    std::string s = "=";
    for (std::size_t i = 0; i < n; ++i) s += "SUM(";
    return s + "1" + std::string(n, ')');
  };
  EXPECT_TRUE(parse_formula(calls(200)));
  EXPECT_FALSE(parse_formula(calls(5000)));
  // Long operator chains: a long sum is fine, an absurd one is refused rather than overflowing
  // the stack of anything that walks the tree.
  auto chain = [](std::size_t n, const char* op) {
    std::string s = "=1";
    for (std::size_t i = 0; i < n; ++i) s += std::string(op) + "1";
    return s;
  };
  // n operators that group to the left make a tree n + 1 levels deep: 1+1+1 is ((1+1)+1), three
  // levels. One operator fewer than the limit therefore just fits.
  EXPECT_TRUE(parse_formula(chain(kMaxFormulaDepth - 1, "+")));
  EXPECT_FALSE(parse_formula(chain(200000, "+")));
  // ^ groups to the right, so this tree deepens on the other side and needs its own check.
  EXPECT_FALSE(parse_formula(chain(200000, "^")));
}

TEST(FormulaLanguage, NumberText) {
  // Finite numbers are written without an exponent, since the formula language cannot read one:
  // 1e21 becomes a 1 with 21 zeros.
  const std::pair<double, const char*> cases[] = {{3, "3"},
                                                  {1.5, "1.5"},
                                                  {1e-7, "0.0000001"},
                                                  {1e21, "1000000000000000000000"},
                                                  {-0.0, "-0"},
                                                  {0.1, "0.1"},
                                                  {-2.5e-3, "-0.0025"},
                                                  {123456789.125, "123456789.125"},
                                                  {std::numeric_limits<double>::infinity(), "inf"},
                                                  {-std::numeric_limits<double>::infinity(), "-inf"},
                                                  {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (auto [v, text] : cases) EXPECT_EQ(number_text(v), text);
}
