/*
 * Runs the sheet verbs on a real file in a temporary folder and checks both their result and what
 * the file holds afterwards. The fixture creates a new sheet of ten rows and five columns for each
 * test. Most calls go through ok or fails, and load parses the file again, so the checks see what
 * was stored. Steps within a test build on the sheet left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "sheets/vnss_engine.hpp"
#include "sheets/vnss_format.hpp"
#include "test_util.hpp"

using namespace vorn::sheets;
using sheets_test::slurp;
using sheets_test::spit;
using sheets_test::TempDir;

namespace {

class SheetVerbs : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a sheet.
  void SetUp() override {
    path = dir.file("s.vnss");
    ASSERT_TRUE(vnss_init_sheet(path));
  }
  // The result is a snapshot: changes made by later verbs show only after another load.
  VnssSheet load() {
    auto s = parse_vnss(slurp(path));
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : VnssSheet{};
  }
  // The ASSERT returns from this helper only; the calling test carries on after a failure.
  void ok(const VerbResult& r) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(vorn::util::write_json_compact(*r), R"({"status":"ok"})");
  }
  // The verb fails with `message` and leaves the file as it was.
  template <typename F>
  void fails(F&& verb, const std::string& message) {
    // The verb is passed as a callable so that it runs after this snapshot is taken. Comparing
    // whole file contents also catches a rewrite that changes only the layout.
    std::string before = slurp(path);
    VerbResult r = verb();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    EXPECT_EQ(slurp(path), before);
  }
  TempDir dir;
  std::string path;
};

}  // namespace

TEST_F(SheetVerbs, InfoReadsWithoutWriting) {
  ok(vnss_set_cell(path, 0, 0, "=1+1"));
  std::string before = slurp(path);
  auto r = vnss_info(path);
  ASSERT_TRUE(r) << r.error();
  // This compares exact text, so the order of the keys counts as well as their values.
  EXPECT_EQ(vorn::util::write_json_compact(*r),
            R"({"info":{"columns":["A","B","C","D","E"],"totalRows":10,"version":1},"status":"ok"})");
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(load().rows[0].cells[0].value, CellValue::num(2));
}

TEST_F(SheetVerbs, RowInsertion) {
  std::string first_id = load().rows[0].id;
  // With the flag false the position is ignored: the row goes to the end, index 10, and not to 0.
  ok(vnss_insert_row(path, std::nullopt, false, 0));
  auto s = load();
  ASSERT_EQ(s.rows.size(), 11u);
  EXPECT_EQ(s.rows[10].cells, std::vector<VnssCell>(5, VnssCell::blank()));
  EXPECT_EQ(s.rows[10].id.size(), 36u);
  EXPECT_NE(s.rows[10].id, s.rows[9].id);

  // Array items are classified like typed input, so "1" becomes a number. The three values are
  // padded with blanks to the five columns.
  ok(vnss_insert_row(path, R"(["1","x","TRUE"])", false, 0));
  s = load();
  ASSERT_EQ(s.rows[11].cells.size(), 5u);
  EXPECT_EQ(s.rows[11].cells[0].value, CellValue::num(1));
  EXPECT_EQ(s.rows[11].cells[2].value, CellValue::boolean_value(true));
  EXPECT_EQ(s.rows[11].cells[4], VnssCell::blank());

  // Text that is not a JSON array becomes the first cell as it stands. The flag is now true, so
  // position 0 counts and the old first row, known by its id, moves down to index 1.
  ok(vnss_insert_row(path, "not an array", true, 0));
  s = load();
  EXPECT_EQ(s.rows[0].cells[0].raw_input, "not an array");
  EXPECT_EQ(s.rows[0].cells.size(), 5u);
  EXPECT_EQ(s.rows[1].id, first_id);

  // Seven values widen every row to seven cells, while the list of column names stays at five.
  // Position 1000 is past the end, so the row is appended.
  ok(vnss_insert_row(path, R"(["a","b","c","d","e","f","g"])", true, 1000));
  s = load();
  EXPECT_EQ(s.rows.back().cells[6].raw_input, "g");
  for (const auto& r : s.rows) EXPECT_EQ(r.cells.size(), 7u);
  EXPECT_EQ(s.metadata.columns.size(), 5u);
}

TEST_F(SheetVerbs, RowAndColumnDeletion) {
  ok(vnss_set_cell(path, 1, 0, "7"));
  ok(vnss_set_cell(path, 2, 0, "=A2"));
  // The 7 moves up to A1 and the formula from A3 to A2. Its text still says A2, so it now refers
  // to itself and gives #REF!.
  ok(vnss_delete_row(path, 0));
  auto s = load();
  ASSERT_EQ(s.rows.size(), 9u);
  // The formula keeps its text and now reads what stands at A2.
  EXPECT_EQ(s.rows[1].cells[0].raw_input, "=A2");
  EXPECT_EQ(s.rows[1].cells[0].value, CellValue::error("#REF!"));
  // Nine rows are left, so 9 is the first index out of bounds.
  fails([&] { return vnss_delete_row(path, 9); }, "Row index out of bounds");

  ok(vnss_add_column(path, "New Col"));
  s = load();
  EXPECT_EQ(s.metadata.columns.back(), "New Col");
  for (const auto& r : s.rows) EXPECT_EQ(r.cells.size(), 6u);

  ok(vnss_set_cell(path, 0, 2, "c"));
  ok(vnss_set_cell(path, 0, 3, "d"));
  // The index counts from zero and may carry a plus sign: +2 removes column C, and the "d" beside
  // it moves into its place.
  ok(vnss_delete_column(path, "+2"));
  s = load();
  EXPECT_EQ(s.metadata.columns, (std::vector<std::string>{"A", "B", "D", "E", "New Col"}));
  EXPECT_EQ(s.rows[0].cells[2].raw_input, "d");
  fails([&] { return vnss_delete_column(path, "5"); }, "Column index out of bounds");
  // Anything but digits after an optional plus gets the same message, as does a number too large
  // for 64 bits.
  for (const char* bad : {"B", "-1", "", "+", " 1", "1.0", "99999999999999999999"}) {
    fails([&] { return vnss_delete_column(path, bad); }, "Column deletion requires numeric index for now");
  }
  // Checked before the file is even read.
  auto r = vnss_delete_column(dir.file("missing.vnss"), "B");
  EXPECT_EQ(r.error(), "Column deletion requires numeric index for now");
}

TEST_F(SheetVerbs, ShortRowsKeepTheirCellsOnColumnDeletion) {
  // Written by hand to get a row with fewer cells than the header has columns: one cell against
  // three.
  spit(path, R"({"type":"vnss","version":1,"columns":["A","B","C"]})"
             "\n"
             R"({"id":"a","cells":[{"value":{"type":"String","value":"x"},"format":null,"raw_input":"x"}]})"
             "\n");
  // The row has no cell at index 2, so it keeps its "x" and only the header shrinks.
  ok(vnss_delete_column(path, "2"));
  auto s = load();
  EXPECT_EQ(s.rows[0].cells.size(), 1u);
  EXPECT_EQ(s.metadata.columns.size(), 2u);
}

TEST_F(SheetVerbs, CellSetting) {
  // Row 12 lies past the ten existing rows. The rows between are added without cells, and the
  // target row is filled only up to column 2, giving three cells.
  ok(vnss_set_cell(path, 12, 2, "hi"));
  auto s = load();
  ASSERT_EQ(s.rows.size(), 13u);
  EXPECT_TRUE(s.rows[10].cells.empty());
  EXPECT_TRUE(s.rows[11].cells.empty());
  ASSERT_EQ(s.rows[12].cells.size(), 3u);
  EXPECT_EQ(s.rows[12].cells[2].value, CellValue::string("hi"));

  // Only the row that is set grows, to nine cells. Inserting a wide row differs in that it widens
  // all rows.
  ok(vnss_set_cell(path, 0, 8, "far"));
  s = load();
  EXPECT_EQ(s.rows[0].cells.size(), 9u);
  EXPECT_EQ(s.rows[1].cells.size(), 5u);
  EXPECT_EQ(s.metadata.columns.size(), 5u);

  // A formatted cell loses its format when set.
  s.rows[1].cells[0].format = CellFormat{"0.00", "right"};
  spit(path, *serialize_vnss(s.metadata, s.rows));
  ok(vnss_set_cell(path, 1, 0, "2"));
  ok(vnss_set_cell(path, 1, 1, "=A2+1"));
  s = load();
  EXPECT_FALSE(s.rows[1].cells[0].format.has_value());
  EXPECT_EQ(s.rows[1].cells[1].raw_input, "=A2+1");
  EXPECT_EQ(s.rows[1].cells[1].value, CellValue::num(3));

  // Recalculation happens on every write: changing the input updates the formula.
  ok(vnss_set_cell(path, 1, 0, "10"));
  EXPECT_EQ(load().rows[1].cells[1].value, CellValue::num(11));
  // Empty input is stored as empty text, not as zero, so adding 1 to it gives #VALUE!.
  ok(vnss_set_cell(path, 1, 0, ""));
  EXPECT_EQ(load().rows[1].cells[1].value, CellValue::error("#VALUE!"));
}

TEST_F(SheetVerbs, NonFiniteInputStaysReadableAndStable) {
  // JSON has no literal for infinity or NaN, so these values test that the file can store them and
  // be read again.
  ok(vnss_set_cell(path, 0, 0, "inf"));
  ok(vnss_set_cell(path, 0, 1, "=A1+1"));
  ok(vnss_set_cell(path, 0, 2, "nan"));
  auto s = load();
  EXPECT_TRUE(std::isinf(s.rows[0].cells[1].value.number));
  // Another write reads the stored values back and gives the same result.
  ok(vnss_set_cell(path, 5, 0, "x"));
  s = load();
  EXPECT_TRUE(std::isinf(s.rows[0].cells[0].value.number));
  EXPECT_TRUE(std::isinf(s.rows[0].cells[1].value.number));
  EXPECT_TRUE(std::isnan(s.rows[0].cells[2].value.number));
  ASSERT_TRUE(vnss_info(path));
}

TEST_F(SheetVerbs, RangeFill) {
  ok(vnss_set_cell(path, 0, 0, "1"));
  ok(vnss_set_cell(path, 1, 0, "2"));
  ok(vnss_set_cell(path, 2, 0, "3"));
  ok(vnss_set_cell(path, 0, 1, "=A1"));
  // After the source cell come the first and last row, then the first and last column. References
  // move by the distance from the source: B3 is two rows below B1, so =A1 becomes =A3.
  ok(vnss_fill_range(path, 0, 1, 0, 2, 1, 1));
  auto s = load();
  EXPECT_EQ(s.rows[0].cells[1].raw_input, "=A1");
  EXPECT_EQ(s.rows[1].cells[1].raw_input, "=A2");
  EXPECT_EQ(s.rows[2].cells[1].raw_input, "=A3");
  EXPECT_EQ(s.rows[2].cells[1].value, CellValue::num(3));
  std::string forward = slurp(path);
  // Giving the rows in reverse order fills the same area, and the file must come out identical.
  ok(vnss_fill_range(path, 0, 1, 2, 0, 1, 1));
  EXPECT_EQ(slurp(path), forward);

  ok(vnss_set_cell(path, 0, 2, "=A1+1"));
  // The source C1 is part of the range, so it too is rewritten in printed form with brackets. D2
  // is one row down and one column right, giving B2 + 1 = 2 + 1 = 3.
  ok(vnss_fill_range(path, 0, 2, 0, 1, 2, 3));
  s = load();
  EXPECT_EQ(s.rows[0].cells[2].raw_input, "=(A1 + 1)");
  EXPECT_EQ(s.rows[1].cells[2].raw_input, "=(A2 + 1)");
  EXPECT_EQ(s.rows[1].cells[3].raw_input, "=(B2 + 1)");
  EXPECT_EQ(s.rows[1].cells[3].value, CellValue::num(3));

  ok(vnss_set_cell(path, 4, 0, "5"));
  // A plain value is copied unchanged, with no counting up: B6 holds 5 like its source A5.
  ok(vnss_fill_range(path, 4, 0, 4, 5, 0, 1));
  s = load();
  EXPECT_EQ(s.rows[5].cells[1].value, CellValue::num(5));

  // A source outside the sheet fills blanks, growing the sheet.
  ok(vnss_fill_range(path, 100, 100, 12, 13, 0, 6));
  s = load();
  ASSERT_EQ(s.rows.size(), 14u);
  EXPECT_TRUE(s.rows[10].cells.empty());
  EXPECT_EQ(s.rows[13].cells, std::vector<VnssCell>(7, VnssCell::blank()));

  // A formula that does not parse is copied as text.
  ok(vnss_set_cell(path, 0, 4, "=1+"));
  ok(vnss_fill_range(path, 0, 4, 1, 1, 4, 4));
  s = load();
  EXPECT_EQ(s.rows[1].cells[4].raw_input, "=1+");
  EXPECT_EQ(s.rows[1].cells[4].value, CellValue::error("#PARSE!"));
}

TEST_F(SheetVerbs, FailuresLeaveTheFileAlone) {
  // The limits have to be tested before the sheet grows, as making this many rows would exhaust
  // memory.
  fails([&] { return vnss_set_cell(path, 1'000'000'000'000ULL, 0, "x"); }, kRowLimitText);
  fails([&] { return vnss_set_cell(path, 0, 1ULL << 40, "x"); }, kColumnLimitText);
  // Rows 0 to ~0 are 2^64 rows, a count that wraps to 0 in 64 bits, so the check must not rely on
  // last - first + 1.
  fails([&] { return vnss_fill_range(path, 0, 0, 0, ~0ULL, 0, 0); }, kFillLimitText);
  fails([&] { return vnss_fill_range(path, 0, 0, 0, 1, 0, 1ULL << 62); }, kFillLimitText);
  EXPECT_EQ(vnss_info(dir.file("none.vnss")).error(), "No such file or directory");
  // The bytes ff and fe never occur in valid UTF-8.
  spit(path, "\xff\xfe");
  EXPECT_EQ(vnss_set_cell(path, 0, 0, "x").error(), "stream did not contain valid UTF-8");
  spit(path, "");
  EXPECT_EQ(vnss_set_cell(path, 0, 0, "x").error(), "Empty VNSS file");
  // Writes go through a temporary sibling and leave nothing else in the folder.
  ASSERT_TRUE(vnss_init_sheet(path));
  ok(vnss_set_cell(path, 0, 0, "x"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The one entry is the sheet; a temporary or lock file left beside it would raise the count.
  EXPECT_EQ(entries, 1u);
}

TEST_F(SheetVerbs, ConcurrentWritersLoseNothing) {
  // Each thread sets its own cells; without a working lock the read-modify-write cycles of the
  // threads overwrite each other's changes.
  constexpr int kThreads = 4, kWrites = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Each thread owns a column, so no two write the same cell. Fifteen writes go past the ten
        // starting rows, so the threads also compete to grow the sheet. The value names its
        // writer: thread 2 writes 207 in row 7.
        auto r = vnss_set_cell(path, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(t),
                               std::to_string(t * 100 + i));
        EXPECT_TRUE(r) << r.error();
      }
    });
  }
  // All writers must finish before the file is loaded, and destroying a thread that was not joined
  // would end the program.
  for (auto& th : threads) th.join();
  auto s = load();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(s.rows[i].cells[t].value, CellValue::num(t * 100 + i)) << "row " << i << " col " << t;
    }
  }
}
