/*
 * Checks the vnss text format, in which a metadata line is followed by one JSON record per row.
 * Texts go through parse_vnss and sheets through serialize_vnss, often one after the other, and
 * the tests compare the fields, the bytes or the error messages. The writer has one canonical form
 * that must survive a round trip unchanged, while the reader also takes other spacing, key orders
 * and records written as arrays. Several tests hold a faster path to the result of a general one:
 * the cell shortcut of the reader, the direct text writer for cells and the number writer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "sheets/vnss_format.hpp"
#include "test_util.hpp"
#include "util/json.hpp"

using namespace vorn::sheets;
using sheets_test::TempDir;

namespace {

// The text has no line feed, so users add "\n" before the first row. As a plain pointer it has to
// be wrapped in std::string before other literals can be joined to it.
const char* kMeta = R"({"type":"vnss","version":1,"columns":["A","B","C"]})";

// A canonical file: every kind of value, formats, escapes, and rows shorter and longer than the
// column list.
const std::string kCanonical =
    std::string(kMeta) + "\n" +
    R"({"id":"r1","cells":[{"value":{"type":"String","value":"h\u00e9llo"},"format":null,"raw_input":"x"}]})"
    "\n";

// Builds the text exactly as serialize_vnss must emit it, since the round trip compares bytes. Key
// order, spacing, number notation and escapes are therefore all part of the expectation.
std::string canonical_fixture() {
  std::string s;
  s += R"({"type":"vnss","version":7,"columns":["A","B","C"]})"
       "\n";
  // In a raw literal the escapes stay as typed: the file holds a backslash and a letter, and only
  // the parser turns them into control characters. Non-ASCII characters stand unescaped.
  s +=
      R"({"id":"r1","cells":[{"value":{"type":"String","value":"hé \"q\" \\ \n\t\u0001 ✓"},"format":null,"raw_input":"hé"},)"
      R"({"value":{"type":"Number","value":2.0},"format":{"display_format":"0.00","text_align":null},"raw_input":"2"},)"
      R"({"value":{"type":"Number","value":-0.0},"format":{"display_format":null,"text_align":"right"},"raw_input":"-0"}]})"
      "\n";
  // The numbers cover the plain and the exponent notation and one that needs 17 digits. This row
  // has four cells against three columns, and the next has none; neither is padded or cut.
  s += R"({"id":"r2","cells":[{"value":{"type":"Number","value":1e-7},"format":null,"raw_input":"1e-7"},)"
       R"({"value":{"type":"Number","value":1e16},"format":null,"raw_input":""},)"
       R"({"value":{"type":"Number","value":1.2345678901234568e17},"format":null,"raw_input":""},)"
       R"({"value":{"type":"Number","value":0.1},"format":null,"raw_input":""}]})"
       "\n";
  s += R"({"id":"r3","cells":[]})"
       "\n";
  s += R"({"id":"r4","cells":[{"value":{"type":"Boolean","value":true},"format":null,"raw_input":"TRUE"},)"
       R"({"value":{"type":"Date","value":"2024-01-02"},"format":null,"raw_input":"2024-01-02"},)"
       R"({"value":{"type":"Error","value":"#CYCLE!"},"format":null,"raw_input":"=B4"},)"
       R"({"value":{"type":"Empty"},"format":null,"raw_input":"=1+"}]})"
       "\n";
  return s;
}

// The line is 1 even for a fault in a later row, because positions count within the single line
// being parsed.
const std::regex kColumnEnding(".* at line 1 column [0-9]+$");

}  // namespace

TEST(VnssFormat, CanonicalFixtureRoundTripsByteForByte) {
  std::string text = canonical_fixture();
  auto sheet = parse_vnss(text);
  ASSERT_TRUE(sheet) << sheet.error();
  // The fixture uses 7 so that a reader or writer that put in a fixed version 1 would be noticed.
  EXPECT_EQ(sheet->metadata.version, 7u);
  ASSERT_EQ(sheet->rows.size(), 4u);
  EXPECT_EQ(sheet->rows[0].cells.size(), 3u);
  EXPECT_EQ(sheet->rows[1].cells.size(), 4u);
  EXPECT_EQ(sheet->rows[2].cells.size(), 0u);
  EXPECT_EQ(sheet->rows[0].cells[0].value.text, "hé \"q\" \\ \n\t\x01 ✓");
  // The sign needs its own check, as -0.0 == 0.0 holds and an ordinary comparison would miss a
  // lost minus.
  EXPECT_TRUE(std::signbit(sheet->rows[0].cells[2].value.number));
  EXPECT_EQ(sheet->rows[0].cells[1].format->display_format, "0.00");
  EXPECT_EQ(sheet->rows[3].cells[3].value.kind, CellValueKind::Empty);
  auto out = serialize_vnss(sheet->metadata, sheet->rows);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
  auto again = parse_vnss(*out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows, sheet->rows);
  EXPECT_EQ(again->metadata, sheet->metadata);
}

TEST(VnssFormat, LenientFormsReadTheSame) {
  std::string canonical = canonical_fixture();
  auto base = parse_vnss(canonical);
  ASSERT_TRUE(base);
  // CRLF line ends, no final line feed, blanks between tokens and after the value.
  std::string crlf;
  // Only the real line ends change. A line feed inside a cell is stored as a backslash and an n,
  // so the cell texts stay the same.
  for (char c : canonical) {
    if (c == '\n') crlf += "\r\n";
    else crlf.push_back(c);
  }
  // Drops the last byte, which is the line feed that ends the final row.
  std::string no_final = canonical.substr(0, canonical.size() - 1);
  for (const std::string& variant : {crlf, no_final}) {
    auto s = parse_vnss(variant);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->rows, base->rows);
  }
  // Here "value" comes before "type", so the payload is met before its kind is known. The record
  // also has an unknown key with nested content, which must be skipped, and no "format" at all.
  std::string spaced =
      std::string(kMeta) + "\n" +
      R"( { "cells" : [ { "raw_input" : "2" , "value" : { "value" : 2 , "type" : "Number" } } ] , "extra" : {"a":[1,{"b":null}]}, "id" : "r" } )"
      "\t\n";
  auto s = parse_vnss(spaced);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->rows[0].cells.size(), 1u);
  EXPECT_EQ(s->rows[0].cells[0].value, CellValue::num(2));
  // A missing format reads the same as null.
  EXPECT_FALSE(s->rows[0].cells[0].format.has_value());
  // The integer 2 goes back as 2.0, and the record keys in declared order.
  EXPECT_EQ(*serialize_vnss(s->metadata, s->rows),
            std::string(kMeta) + "\n" +
                R"({"id":"r","cells":[{"value":{"type":"Number","value":2.0},"format":null,"raw_input":"2"}]})"
                "\n");
}

TEST(VnssFormat, RecordsAsArrays) {
  // In an array the fields go by position in their declared order. The two forms mix freely: the
  // second cell is an array whose value is an object and whose format is again an array, where
  // [null,"left"] sets only the alignment.
  std::string text =
      R"(["vnss",1,["A"]])"
      "\n"
      R"(["r",[[["Number",1],null,"1"],[{"type":"Empty","value":null},[null,"left"],""],[["Empty",null],null,""]]])"
      "\n";
  auto s = parse_vnss(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->metadata.columns, std::vector<std::string>{"A"});
  ASSERT_EQ(s->rows[0].cells.size(), 3u);
  EXPECT_EQ(s->rows[0].cells[0].value, CellValue::num(1));
  EXPECT_EQ(s->rows[0].cells[1].format->text_align, "left");
  EXPECT_EQ(s->rows[0].cells[2].value.kind, CellValueKind::Empty);
}

TEST(VnssFormat, MalformedInputsGiveReaderErrors) {
  const std::string row_ok = R"({"id":"r","cells":[]})";
  struct Case {
    std::string text;
    std::string expected;  // part of the message
  };
  // The cases pair a fault with the part of the message that names it. 4294967296 is 2^32, one
  // more than a u32 holds, and 1e999 is beyond a double. A short array is an invalid length, but a
  // surplus element counts as trailing characters. The 200 brackets sit under an unknown key, so
  // the nesting limit applies to skipped content as well. A blank line between two rows is an
  // error, not a separator.
  const Case cases[] = {
      {R"({"type":"vnss","columns":[]})", "missing field `version`"},
      {R"({"type":"vnss","version":-1,"columns":[]})", "expected u32"},
      {R"({"type":"vnss","version":1.5,"columns":[]})", "expected u32"},
      {R"({"type":"vnss","version":4294967296,"columns":[]})", "expected u32"},
      {R"({"type":"vnss","version":1,"version":1,"columns":[]})", "duplicate field `version`"},
      {R"({"type":"vnss","version":1,"columns":[1]})", "invalid type"},
      {R"({"type":"vnss","version":1,"columns":[]} x)", "trailing characters"},
      {R"({"type":"vnss","version":1,)", "EOF while parsing"},
      {R"(["vnss",1])", "invalid length"},
      {R"(["vnss",1,[],2])", "trailing characters"},
      {std::string(kMeta) + "\n" + R"({"id":"a","id":"b","cells":[]})", "duplicate field `id`"},
      {std::string(kMeta) + "\n" + R"({"id":"a"})", "missing field `cells`"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[{"value":{"type":"Empty"},"format":null}]})",
       "missing field `raw_input`"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[{"value":{"type":"Empty"},"format":null,"raw_input":null}]})",
       "invalid type: null"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[{"value":{"type":"number","value":1},"raw_input":""}]})",
       "unknown variant `number`"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[{"value":{"value":1},"raw_input":""}]})",
       "missing field `type`"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[{"value":{"type":"String"},"raw_input":""}]})",
       "missing field `value`"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[{"value":{"type":"Number","value":null},"raw_input":""}]})",
       "invalid type: null"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[{"value":{"type":"Empty","value":3},"raw_input":""}]})",
       "expected unit"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[{"value":{"type":"Number","value":1e999},"raw_input":""}]})",
       "number out of range"},
      {std::string(kMeta) + "\n" +
           R"({"id":"a","cells":[{"value":{"type":"String","value":"a)"
           "\x01"
           R"("},"raw_input":""}]})",
       "control character"},
      {std::string(kMeta) + "\n" +
           R"({"id":"a","cells":[{"value":{"type":"String","value":"\ud800"},"raw_input":""}]})",
       "hex escape"},
      {std::string(kMeta) + "\n" + R"({"id":"a","cells":[],"x":01})", "invalid number"},
      {std::string(kMeta) + "\n" + R"({"x":)" + std::string(200, '['), "recursion limit"},
      {std::string(kMeta) + "\n" + row_ok + "\n   \n" + row_ok, "EOF while parsing a value"},
  };
  // Only part of the message is compared, so a case need not state its column; the pattern then
  // checks that a position ends the message.
  for (const auto& c : cases) {
    auto r = parse_vnss(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.text << " -> " << r.error();
    EXPECT_TRUE(std::regex_match(r.error(), kColumnEnding)) << r.error();
  }
  // An empty text has no line to point into, so this message carries no position.
  EXPECT_EQ(parse_vnss("").error(), "Empty VNSS file");
  // "\n\n" at the end is one empty line: end of input at column 0.
  EXPECT_EQ(parse_vnss(std::string(kMeta) + "\n" + row_ok + "\n\n").error(),
            "EOF while parsing a value at line 1 column 0");
  // The column counts within the failing line.
  auto dup = parse_vnss(std::string(kMeta) + "\n" + R"({"id":"a","id":"b","cells":[]})");
  // Counting from one, the second "id" key takes columns 11 to 14, and column 15 is the colon
  // after it.
  EXPECT_EQ(dup.error(), "duplicate field `id` at line 1 column 15");
}

TEST(VnssFormat, OptionalFieldsAndExtraKeys) {
  // 4294967295 is the largest u32 and must still be accepted. An empty format object is not the
  // same as null: the format is present, with both of its fields unset.
  auto s = parse_vnss(R"({"type":"t","version":4294967295,"columns":[],"more":[1,2]})"
                      "\n"
                      R"({"id":"a","cells":[{"value":{"type":"Empty","value":null},"raw_input":"","format":{}}]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->metadata.version, 4294967295u);
  ASSERT_TRUE(s->rows[0].cells[0].format.has_value());
  EXPECT_FALSE(s->rows[0].cells[0].format->display_format.has_value());
}

TEST(VnssFormat, NonFiniteNumbersKeepTheFileReadable) {
  VnssMetadata meta{"vnss", 1, {"A"}};
  std::vector<VnssRow> rows(1);
  rows[0].id = "r";
  // JSON has no notation for these three values. All of them go into one row, and the checks below
  // find them by position: 0 is plus infinity, 1 is minus infinity, 2 is NaN.
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    VnssCell c;
    c.value = CellValue::num(v);
    rows[0].cells.push_back(c);
  }
  auto text = serialize_vnss(meta, rows);
  ASSERT_TRUE(text);
  // The file stores the value as a string under the type Number, so the type still tells it apart
  // from real text.
  EXPECT_NE(text->find(R"({"type":"Number","value":"inf"})"), std::string::npos);
  auto back = parse_vnss(*text);
  ASSERT_TRUE(back) << back.error();
  // isinf accepts both signs, so the sign is tested separately. NaN needs isnan because it does
  // not compare equal even to itself.
  EXPECT_TRUE(std::isinf(back->rows[0].cells[0].value.number) && back->rows[0].cells[0].value.number > 0);
  EXPECT_TRUE(std::isinf(back->rows[0].cells[1].value.number) && back->rows[0].cells[1].value.number < 0);
  EXPECT_TRUE(std::isnan(back->rows[0].cells[2].value.number));
  // Other strings are still no number.
  EXPECT_FALSE(parse_vnss(std::string(kMeta) + "\n" +
                          R"({"id":"a","cells":[{"value":{"type":"Number","value":"Infinity"},"raw_input":""}]})"));
  // The JSON reply form has null.
  auto j = cells_to_json({rows[0].cells});
  EXPECT_TRUE((*j)[0][0]["value"]["value"].is_null());
}

// The reader finds the end of a plain run several bytes at a time: escapes, quotes and the
// non-ASCII bytes at every place of texts longer than one step read back as written.
TEST(VnssFormat, StringsReadBackWithTheSpecialByteAnywhere) {
  VnssMetadata meta{"vnss", 1, {"A"}};
  // The list mixes bytes that JSON must escape (quote, backslash, control characters) with ones it
  // need not: 0x7f and characters of two and three bytes.
  for (const std::string special : {"\"", "\\", "\n", "\x01", "é", "\x7f", "✓"}) {
    // The lengths lie just below, at and just above eight, with 17 going past two groups of eight,
    // so that the special byte falls in a full group as well as in a remainder.
    for (std::size_t len : {1u, 7u, 8u, 9u, 17u}) {
      // The bound is inclusive: at == len puts the special text after the last x, directly before
      // the closing quote.
      for (std::size_t at = 0; at <= len; ++at) {
        std::string text(len, 'x');
        text.insert(at, special);
        std::vector<VnssRow> rows(1);
        // The same text serves as row id, value and raw input, so that each string of the row is
        // read back with it.
        rows[0].id = text;
        VnssCell c;
        c.value = CellValue::string(text);
        c.raw_input = text;
        rows[0].cells.push_back(c);
        auto back = parse_vnss(*serialize_vnss(meta, rows));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->rows[0].id, text);
        EXPECT_EQ(back->rows[0].cells[0].value.text, text);
        EXPECT_EQ(back->rows[0].cells[0].raw_input, text);
      }
    }
  }
  // A key with an escape still names its field.
  auto s = parse_vnss(std::string(kMeta) + "\n" +
                      R"({"id":"r","cells":[{"val\u0075e":{"type":"Str\u0069ng","value":"v"},"raw_input":""}]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->rows[0].cells[0].value.text, "v");
}

// Cells in the writer's member order are read by a shortcut; when such a cell is broken
// anywhere, the failure reads as the general reader's (shown by the same cell after a blank,
// which the shortcut leaves alone: one column further on).
TEST(VnssFormat, BrokenCellsInTheWritersOrderFailAsAnyOther) {
  // The members stand in the order value, format, raw_input, and the break moves from the type
  // name towards the end of the cell. In the unclosed "a} case the string runs on to the quote
  // before format, so the failure shows only there. The last two cells are well-formed JSON with a
  // repeated and a missing member.
  const std::vector<std::string> cells = {
      R"({"value":{"type":"Nope"},"format":null,"raw_input":""})",
      R"({"value":{"type":"Number"},"format":null,"raw_input":""})",
      R"({"value":{"type":"Number","value":"x"},"format":null,"raw_input":""})",
      R"({"value":{"type":"Number","value":1.5e},"format":null,"raw_input":""})",
      R"({"value":{"type":"Empty","value":3},"format":null,"raw_input":""})",
      R"({"value":{"type":"Boolean","value":1},"format":null,"raw_input":""})",
      R"({"value":{"type":"String","value":"a},"format":null,"raw_input":""})",
      R"({"value":{"type":"String","value":"a"},"format":nul,"raw_input":""})",
      R"({"value":{"type":"String","value":"a"},"format":3,"raw_input":""})",
      R"({"value":{"type":"String","value":"a"},"format":{"text_align":4},"raw_input":""})",
      R"({"value":{"type":"String","value":"a"},"format":null,"raw_input":5})",
      R"({"value":{"type":"String","value":"a"},"format":null,"raw_input":"b\q"})",
      R"({"value":{"type":"String","value":"a"},"format":null,"raw_input":"b")",
      R"({"value":{"type":"String","value":"a"},"format":null,"raw_input":"b","value":1})",
      R"({"value":{"type":"String","value":"a"},"format":null})",
  };
  // Cuts "... column 57" into the text before the marker and the number 57. The marker is 8
  // characters long, so at + 8 is the first digit, and rfind takes the last marker in case the
  // message itself contains the word.
  auto split = [](const std::string& message) {
    auto at = message.rfind(" column ");
    return std::pair{message.substr(0, at), std::stoul(message.substr(at + 8))};
  };
  for (const auto& cell : cells) {
    auto plain = parse_vnss(std::string(kMeta) + "\n" + R"({"id":"r","cells":[)" + cell + "]}");
    auto spaced = parse_vnss(std::string(kMeta) + "\n" + R"({"id":"r","cells":[ )" + cell + "]}");
    // Both parses must fail before split is called, since it works on the error text.
    ASSERT_FALSE(plain) << cell;
    ASSERT_FALSE(spaced) << cell;
    auto [text, column] = split(plain.error());
    auto [spaced_text, spaced_column] = split(spaced.error());
    EXPECT_EQ(text, spaced_text) << cell;
    EXPECT_EQ(column + 1, spaced_column) << cell;
  }
  // And a whole cell in that order reads as the same cell in another order.
  auto ordered = parse_vnss(
      std::string(kMeta) + "\n" +
      R"({"id":"r","cells":[{"value":{"type":"Number","value":2.5},"format":{"display_format":"0.0","text_align":null},"raw_input":"2.5"}]})");
  // The keys are reversed here, inside the format and the value too, so this cell does not fit the
  // order the shortcut expects.
  auto other = parse_vnss(
      std::string(kMeta) + "\n" +
      R"({"id":"r","cells":[{"raw_input":"2.5","format":{"text_align":null,"display_format":"0.0"},"value":{"value":2.5,"type":"Number"}}]})");
  ASSERT_TRUE(ordered && other);
  EXPECT_EQ(ordered->rows, other->rows);
}

TEST(VnssFormat, InitSheetWritesElevenLines) {
  TempDir dir;
  std::string path = dir.file("s.vnss");
  ASSERT_TRUE(vnss_init_sheet(path));
  std::string text = sheets_test::slurp(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // One metadata line and ten rows.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], R"({"type":"vnss","version":1,"columns":["A","B","C","D","E"]})");
  std::string blank = R"({"value":{"type":"String","value":""},"format":null,"raw_input":""})";
  // The id must be a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b. The literal needs the delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  std::regex row_re(
      R"re(\{"id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","cells":\[(.*)\]\})re");
  // A set keeps an id once, so a size of ten below proves that no two rows share one.
  std::set<std::string> ids;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, row_re)) << lines[i];
    ids.insert(m[1]);
    EXPECT_EQ(m[2], blank + "," + blank + "," + blank + "," + blank + "," + blank);
  }
  EXPECT_EQ(ids.size(), 10u);

  struct ColumnCase {
    std::string given;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> defaults{"A", "B", "C", "D", "E"};
  // The argument counts only if it is a JSON array of strings with at least one entry; otherwise
  // the five default names are used. A single number among the names discards the whole list, so
  // ["x",1] does not yield a column x.
  for (const auto& c : std::vector<ColumnCase>{{"[]", defaults},
                                               {"not json", defaults},
                                               {R"(["x",1])", defaults},
                                               {R"({"a":"b"})", defaults},
                                               {R"(["Name","Qty"])", {"Name", "Qty"}}}) {
    // The file from the call before is still there, so this also shows that an existing sheet is
    // replaced.
    ASSERT_TRUE(vnss_init_sheet(path, c.given));
    auto s = parse_vnss(sheets_test::slurp(path));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->metadata.columns, c.expected) << c.given;
    EXPECT_EQ(s->rows.size(), 10u);
    // The width of the rows follows the chosen columns: two cells for Name and Qty, five for the
    // defaults.
    EXPECT_EQ(s->rows[0].cells.size(), c.expected.size());
  }
  // The folder must exist; its absence is the write's error.
  auto missing = vnss_init_sheet(dir.file("no/such/s.vnss"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

TEST(VnssFormat, CellsToJsonSortsKeys) {
  VnssCell a;
  a.value = CellValue::num(3);
  // The fields are given by position: the display format first, then the alignment, which here is
  // unset and must appear as null.
  a.format = CellFormat{"0.0", std::nullopt};
  a.raw_input = "3";
  VnssCell b;
  b.value = CellValue::empty();
  b.raw_input = "=X";
  // In this form the keys are sorted (format, raw_input, value), unlike the file, which has value
  // first. The second row has no cells and must still appear as an empty array.
  auto j = cells_to_json({{a, b}, {}});
  ASSERT_TRUE(j);
  EXPECT_EQ(
      vorn::util::write_json_compact(*j),
      R"([[{"format":{"display_format":"0.0","text_align":null},"raw_input":"3","value":{"type":"Number","value":3.0}},)"
      R"({"format":null,"raw_input":"=X","value":{"type":"Empty"}}],[]])");
}

// The text writer and the JSON value agree byte for byte on every kind of cell, formats, escapes
// and numbers across the library's notations (whole, fraction, exponent, -0, non-finite).
TEST(VnssFormat, CellTextMatchesCellJsonDump) {
  // Builds a cell from its parts. The format is set only when one is given, so that cells without
  // one keep the default and are written as null.
  auto with = [](CellValue v, std::optional<CellFormat> f = std::nullopt, std::string raw = "") {
    VnssCell c;
    c.value = std::move(v);
    if (f) c.format = *f;
    c.raw_input = std::move(raw);
    return c;
  };
  // The numbers sit where the notation may change: fifteen digits against 1e15 and 1e16, the
  // smallest and the largest double, and 0.1 + 0.2, whose shortest form is 0.30000000000000004.
  // Infinity and NaN become null in this form, not the strings used in the file.
  const std::vector<VnssCell> cells = {
      VnssCell::blank(),
      with(CellValue::string("hé \"q\" \\ \n\t\r\b\f\x01\x1f\x7f ✓"), std::nullopt, "hé"),
      with(CellValue::num(3), CellFormat{"0.0", std::nullopt}, "3"),
      with(CellValue::num(-0.0)),
      with(CellValue::num(0)),
      with(CellValue::num(-12345), std::nullopt, "-12345"),
      with(CellValue::num(100)),
      with(CellValue::num(999999999999999)),
      with(CellValue::num(-999999999999999)),
      with(CellValue::num(2.5)),
      with(CellValue::num(0.1 + 0.2)),
      with(CellValue::num(1e15)),
      with(CellValue::num(1e16)),
      with(CellValue::num(-1.5e-7)),
      with(CellValue::num(5e-324)),
      with(CellValue::num(1.7976931348623157e308)),
      with(CellValue::num(std::numeric_limits<double>::infinity())),
      with(CellValue::num(std::nan(""))),
      with(CellValue::boolean_value(true), CellFormat{std::nullopt, "right"}),
      with(CellValue::boolean_value(false), CellFormat{"yyyy", "left"}),
      with(CellValue::date("2024-01-02")),
      with(CellValue::error("#DIV/0!"), std::nullopt, "=1/0"),
      with(CellValue::empty(), std::nullopt, "=A1+B1"),
  };
  for (const auto& c : cells) {
    std::string text;
    append_cell_json(text, c);
    // The expected text is taken from the dump of the JSON value, so the two writers have to be
    // changed together.
    EXPECT_EQ(text, cell_to_json(c).dump()) << cell_to_json(c).dump();
  }
}

// The file writer's numbers are the project's JSON number form for every notation, the whole
// numbers it writes without the shortest-digits search included.
TEST(VnssFormat, FileNumbersMatchTheJsonNumberForm) {
  VnssMetadata meta{"vnss", 1, {"A"}};
  // Whole numbers of up to fifteen digits stand beside larger ones, among them 2^52 + 1, where
  // neighbouring doubles are exactly 1 apart. The fractions lie on both sides of six decimals:
  // 123456.789012 has six and 0.1234567 has seven.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                100.0,
                                -12345.0,
                                999999999999999.0,
                                -999999999999999.0,
                                1e15,
                                1e16,
                                2.5,
                                -0.125,
                                0.001,
                                0.000999,
                                999999999.5,
                                1e9 + 0.5,
                                0.1 + 0.2,
                                1.0 / 3,
                                -1.5e-7,
                                5e-324,
                                1.7976931348623157e308,
                                4503599627370497.0,
                                123456.789012,
                                0.1234567,
                                98765432.123456};
  // Fractions of every few decimals, near the six-decimal edge, and ones without a short form.
  for (int i = 1; i < 3000; i += 7) {
    // i runs 1, 8, 15 and so on. Dividing by 8 is exact in binary, with three decimals at most; i
    // / 3.0 mostly has no short form. For i = 8 the two offset lines give about 0.500008 with six
    // decimals and 2.0000008 with seven.
    values.push_back(i / 8.0);
    values.push_back(-i / 100.0);
    values.push_back(i * 0.001);
    values.push_back(i / 3.0);
    values.push_back(i * 1e-6 + 0.5);
    values.push_back(i * 1e-7 + 2);
    values.push_back(i * 314159.26535);
  }
  for (double v : values) {
    // A sheet with one cell per value keeps the text printed on a failure down to the number
    // concerned.
    std::vector<VnssRow> rows(1);
    rows[0].id = "r";
    VnssCell c;
    c.value = CellValue::num(v);
    rows[0].cells.push_back(c);
    auto text = serialize_vnss(meta, rows);
    ASSERT_TRUE(text);
    // The closing brace belongs to the searched text: without it, an expected 2.5 would also be
    // found at the start of 2.53.
    const std::string expected = R"({"type":"Number","value":)" + vorn::util::format_json_double(v) + "}";
    EXPECT_NE(text->find(expected), std::string::npos) << *text;
  }
}
