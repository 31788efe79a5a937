/*
 * Checks how CSV text is split into rows and written back, and how the verbs that edit a CSV file
 * change its bytes. The dialect is tested on plain strings; the verbs work on a file in a
 * temporary directory that a test fills with spit and reads back with slurp. Steps within a test
 * often start from the bytes the step before left, so their order matters. The last test compares
 * both directions with Python's csv module, run as a child process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "sheets/csv_engine.hpp"
#include "sheets/vnss_engine.hpp"
#include "support/real_peer.hpp"
#include "test_util.hpp"
#include "util/json.hpp"

using namespace vorn::sheets;
using sheets_test::slurp;
using sheets_test::spit;
using sheets_test::TempDir;

namespace {

std::string compact(const vorn::util::Json& j) { return vorn::util::write_json_compact(j); }

// SetUp only picks a name and creates no file, so a test must write its starting content before it
// calls a verb that needs the file.
class CsvVerbs : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("s.csv"); }
  void ok(const CsvResult& r) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(compact(*r), R"({"status":"ok"})");
  }
  TempDir dir;
  std::string path;
};

}  // namespace

TEST(CsvDialect, ReadAndWrite) {
  struct Case {
    std::string text;
    std::vector<CsvRow> rows;
  };
  // A blank line gives no row, yet a quoted empty field gives a row with one empty cell. A quote
  // inside an unquoted field is plain text, text after a closing quote joins the field ("ab"cd
  // reads as abcd), and an unclosed quote takes in the rest of the text.
  const Case cases[] = {
      {"", {}},
      {"\n\r\n\r", {}},
      {"a,b\nc", {{"a", "b"}, {"c"}}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a\rb\r", {{"a"}, {"b"}}},
      {"\xEF\xBB\xBFx,y\n", {{"x", "y"}}},
      {"\"a,b\",\"c\"\"d\",\"e\nf\"\n", {{"a,b", "c\"d", "e\nf"}}},
      {"\"\"\n", {{""}}},
      {",\n", {{"", ""}}},
      {"a,\n\n\nb", {{"a", ""}, {"b"}}},
      {" a , b \n", {{" a ", " b "}}},
      {"a\"b,c\n", {{"a\"b", "c"}}},
      {"\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"\"open\nended", {{"open\nended"}}},
      {"\"x\"\r\n\"y\"", {{"x"}, {"y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_csv_rows(c.text), c.rows) << c.text;

  // A row without cells and a row with one empty cell both come out as "", because a bare blank
  // line would be lost on reading. Two empty cells need only the comma, and outer blanks need no
  // quotes.
  EXPECT_EQ(write_csv_rows({{"a", "b"}, {}, {""}, {"", ""}, {"x,y", "q\"q", "l\nf", "c\rr", " s "}}),
            "a,b\n\"\"\n\"\"\n,\n\"x,y\",\"q\"\"q\",\"l\nf\",\"c\rr\", s \n");
}

TEST_F(CsvVerbs, EmptySheet) {
  spit(path, "\n\n");
  auto r = csv_row_list(path, 0, 200);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      compact(*r),
      R"({"capabilities":{"canSort":true,"hasFormulas":false},"columns":[],"rows":[],"status":"ok","totalRows":0})");
  // With no columns to copy the width from, the new row still gets one empty cell.
  ok(csv_insert_row(path, "[]", std::nullopt));
  EXPECT_EQ(slurp(path), "\"\"\n");
  spit(path, "\n");
  ok(csv_add_column(path));
  EXPECT_EQ(slurp(path), "\"\"\n");
  spit(path, "");
  // Setting column 1 in an empty file first creates cell 0, hence the leading comma.
  ok(csv_set_cell(path, 0, 1, "x"));
  EXPECT_EQ(slurp(path), ",x\n");
}

TEST_F(CsvVerbs, ListingPadsAndClassifies) {
  spit(path, "12,TRUE,=A1+1\nc\n");
  std::string before = slurp(path);
  auto r = csv_row_list(path, 0, 200);
  ASSERT_TRUE(r) << r.error();
  const auto& j = *r;
  EXPECT_EQ(compact(j["columns"]), R"(["A","B","C"])");
  EXPECT_EQ(j["totalRows"], 2);
  EXPECT_EQ(compact(j["rows"][0][0]["value"]), R"({"type":"Number","value":12.0})");
  EXPECT_EQ(compact(j["rows"][0][1]["value"]), R"({"type":"Boolean","value":true})");
  // A formula is not computed for CSV: its text stays in raw_input and the value is Empty.
  EXPECT_EQ(compact(j["rows"][0][2]), R"({"format":null,"raw_input":"=A1+1","value":{"type":"Empty"}})");
  EXPECT_EQ(j["rows"][1].size(), 3u);
  // Padding cells are empty strings, not Empty values, and they exist only in the reply: the file
  // stays as it was.
  EXPECT_EQ(compact(j["rows"][1][2]), R"({"format":null,"raw_input":"","value":{"type":"String","value":""}})");
  EXPECT_EQ(slurp(path), before);

  auto page = csv_row_list(path, 1, 5);
  EXPECT_EQ((*page)["rows"].size(), 1u);
  EXPECT_EQ(compact((*page)["rows"][0][0]["raw_input"]), "\"c\"");
  // The offset plus this count would wrap around in 64 bits (10 + 2^64 - 1 gives 9). The page must
  // be empty while the totals still describe the whole sheet.
  auto beyond = csv_row_list(path, 10, ~0ULL);
  EXPECT_EQ((*beyond)["rows"].size(), 0u);
  EXPECT_EQ((*beyond)["totalRows"], 2);
  EXPECT_EQ((*beyond)["columns"].size(), 3u);
}

TEST_F(CsvVerbs, RowVerbs) {
  spit(path, "a,b\nc\n");
  // Without an index the row goes last, as wide as the widest row, and the rewrite pads the short
  // row "c" too.
  ok(csv_insert_row(path, "[]", std::nullopt));
  EXPECT_EQ(slurp(path), "a,b\nc,\n,\n");
  spit(path, "a,b\nc,d\n");
  ok(csv_insert_row(path, "[]", 0));
  EXPECT_EQ(slurp(path), ",\na,b\nc,d\n");
  // An index past the end appends a single row instead of filling the gap up to row 5.
  ok(csv_insert_row(path, "[]", 5));
  EXPECT_EQ(slurp(path), ",\na,b\nc,d\n,\n");
  ok(csv_insert_row(path, R"(["x","y","z"])", 1));
  EXPECT_EQ(slurp(path), ",,\nx,y,z\na,b,\nc,d,\n,,\n");
  // Text that is not JSON becomes the first cell as it stands, quoted on writing because of its
  // comma.
  ok(csv_insert_row(path, "plain, text", 0));
  EXPECT_EQ(slurp(path).substr(0, 16), "\"plain, text\",,\n");
  ok(csv_insert_row(path, std::nullopt, std::nullopt));
  EXPECT_EQ(read_csv_rows(slurp(path)).back(), (CsvRow{"", "", ""}));

  spit(path, "a\nb\n");
  // Deleting is stricter than inserting: an index equal to the row count is an error and leaves
  // the file alone.
  auto r = csv_delete_row(path, 2);
  EXPECT_EQ(r.error(), "Row index out of bounds");
  EXPECT_EQ(slurp(path), "a\nb\n");
  ok(csv_delete_row(path, 0));
  ok(csv_delete_row(path, 0));
  EXPECT_EQ(slurp(path), "");
}

TEST_F(CsvVerbs, ColumnVerbs) {
  spit(path, "a,b\nc,d,e,f,g\n");
  // Only the row that reaches column 3 loses a cell; the shorter row is not padded, unlike on
  // insertion.
  ok(csv_delete_column(path, "3"));
  EXPECT_EQ(slurp(path), "a,b\nc,d,e,g\n");
  ok(csv_delete_column(path, "+9"));
  EXPECT_EQ(slurp(path), "a,b\nc,d,e,g\n");
  // The file does not exist, so getting this message shows that the index is checked before the
  // file is read.
  for (const char* bad : {"B", "-1", "", "1 "}) {
    auto r = csv_delete_column(dir.file("missing.csv"), bad);
    EXPECT_EQ(r.error(), "CSV column deletion requires numeric index for now");
  }
  ok(csv_add_column(path));
  EXPECT_EQ(slurp(path), "a,b,,,\nc,d,e,g,\n");
}

TEST_F(CsvVerbs, CellVerbs) {
  spit(path, "a\n");
  ok(csv_set_cell(path, 3, 1, " =A1 "));
  EXPECT_EQ(slurp(path), "a\n\"\"\n\"\"\n, =A1 \n");
  ok(csv_set_cell(path, 0, 0, ""));
  EXPECT_EQ(slurp(path), "\"\"\n\"\"\n\"\"\n, =A1 \n");

  spit(path, "=A1,2\n");
  // Cell (0,0) is copied to rows 0 to 2, columns 1 to 2. The formula text is repeated unchanged,
  // with no shift of its references.
  ok(csv_fill_range(path, 0, 0, 0, 2, 1, 2));
  EXPECT_EQ(slurp(path), "=A1,=A1,=A1\n,=A1,=A1\n,=A1,=A1\n");
  // A source outside the sheet counts as empty text, so this clears cell (0,0).
  ok(csv_fill_range(path, 9, 9, 0, 0, 0, 0));
  EXPECT_EQ(slurp(path).substr(0, 8), ",=A1,=A1");
  // Reversed bounds fill nothing but rows up to the end row still appear.
  spit(path, "x\n");
  ok(csv_fill_range(path, 0, 0, 3, 2, 0, 0));
  EXPECT_EQ(slurp(path), "x\n\"\"\n\"\"\n");

  auto limit = csv_set_cell(path, 5'000'000, 0, "x");
  EXPECT_EQ(limit.error(), kRowLimitText);
  EXPECT_EQ(slurp(path), "x\n\"\"\n\"\"\n");
}

TEST_F(CsvVerbs, RewriteNormalisesButKeepsFields) {
  spit(path, "\xEF\xBB\xBF\"a,1\",\"say \"\"hi\"\"\"\r\n\r\n\"multi\r\nline\",x\rlast");
  // Row 2 is "last", since the blank line does not count as a row and a lone CR ends one.
  ok(csv_set_cell(path, 2, 1, "y"));
  EXPECT_EQ(slurp(path), "\"a,1\",\"say \"\"hi\"\"\"\n\"multi\r\nline\",x\nlast,y\n");
  EXPECT_EQ(csv_row_list(dir.file("none.csv"), 0, 1).error(), "No such file or directory");
  spit(path, "ok,\xc3\x28\n");
  EXPECT_EQ(csv_add_column(path).error(), "stream did not contain valid UTF-8");
}

namespace {

// One run of Python's csv module: reads each of `files` (utf-8-sig, so a byte-order mark is
// dropped; its blank-line rows are left out) and writes `rows_to_write` to `out_file` with its
// own writer (CRLF line ends, minimal quoting). Nullopt when python3 cannot be run.
std::optional<std::vector<std::vector<CsvRow>>> python_csv(const std::vector<std::string>& files,
                                                           const std::string& rows_to_write,
                                                           const std::string& out_file) {
  const char* script =
      "import csv,json,sys\n"
      "out=[]\n"
      "for name in sys.argv[3:]:\n"
      "    with open(name,newline='',encoding='utf-8-sig') as f:\n"
      "        out.append([r for r in csv.reader(f) if r != []])\n"
      "with open(sys.argv[2],'w',newline='',encoding='utf-8') as f:\n"
      "    csv.writer(f).writerows(json.loads(sys.argv[1]))\n"
      "print(json.dumps(out))\n";
  // The script and the rows travel in environment variables, so the shell does not interpret the
  // quotes inside them.
  std::string cmd = "python3 -c \"$VORN_CSV_SCRIPT\" \"$VORN_CSV_ROWS\" '" + out_file + "'";
  for (const auto& f : files) cmd += " '" + f + "'";
  cmd += " 2>/dev/null";
  ::setenv("VORN_CSV_SCRIPT", script, 1);
  ::setenv("VORN_CSV_ROWS", rows_to_write.c_str(), 1);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // popen succeeds even without python3, as the shell itself starts; the missing program shows
  // only in the exit status.
  if (pclose(p) != 0) return std::nullopt;
  auto parsed = vorn::util::parse_json(out);
  if (!parsed) return std::nullopt;
  std::vector<std::vector<CsvRow>> result;
  for (const auto& file : *parsed) {
    std::vector<CsvRow> rows;
    for (const auto& r : file) rows.push_back(r.get<CsvRow>());
    result.push_back(std::move(rows));
  }
  return result;
}

}  // namespace

TEST_F(CsvVerbs, PythonReadsWhatWeWriteAndWeReadWhatItWrites) {
  const std::vector<CsvRow> rows{{"plain", "with,comma", "with \"quote\"", "line\nbreak", "cr\rhere", "crlf\r\nhere"},
                                 {"", "", ""},
                                 {" spaced ", "ünïcödé ✓", "=A1+1"},
                                 {"only"},
                                 {""}};
  std::string direct = dir.file("direct.csv");
  spit(direct, write_csv_rows(rows));
  // Through a verb: the rewrite of a file with a byte-order mark and CRLF ends.
  spit(path,
       "\xEF\xBB\xBF"
       "a,\"b\r\nc\"\r\nd,e\r\n");
  // The added column is what forces the rewrite, and it explains the empty last cell in the rows
  // expected below.
  ok(csv_add_column(path));
  std::string py_file = dir.file("py.csv");
  auto py = python_csv({direct, path}, R"([["a","b,c","d\"e"],["x\ny","","z"],[""],["tail "]])", py_file);
  if (!py) VORN_SKIP_WITHOUT_PEER("python3 with its csv module is not available");
  ASSERT_EQ(py->size(), 2u);
  EXPECT_EQ((*py)[0], rows);
  EXPECT_EQ((*py)[1], (std::vector<CsvRow>{{"a", "b\r\nc", ""}, {"d", "e", ""}}));
  EXPECT_EQ(read_csv_rows(slurp(py_file)),
            (std::vector<CsvRow>{{"a", "b,c", "d\"e"}, {"x\ny", "", "z"}, {""}, {"tail "}}));
}
