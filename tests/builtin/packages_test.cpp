// The built-in packages' back-ends through the real runner: a table of verbs per package on small
// fixture files, the Sheets back-end against the native engine, and a board edited on two devices.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "crdt/board.hpp"
#include "crdt/document.hpp"
#include "extensions/builtin_seed.hpp"
#include "extensions/run.hpp"
#include "sheets_backend.hpp"
#include "support/build_paths.hpp"
#include "support/crdt.hpp"
#include "support/test_support.hpp"

namespace vorn::extensions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_all;
using test::write_all;

// A data folder with the three packages seeded, and a work folder for the fixture files.
struct Installed {
  test::TempDir dir{"vorn-builtin"};
  // The packages sit in a folder named extensions below data, so the console test can pass data as
  // VORN_DATA_DIR and reach the same ones.
  fs::path extensions = dir.path() / "data/extensions";
  fs::path work = dir.path() / "work";

  Installed() {
    fs::create_directories(work);
    // The folder is new, so each package must report Installed. EXPECT is used because
    // GoogleTest's ASSERT macros cannot be used in a constructor.
    for (auto& o : seed_extensions(extensions, builtin_extensions())) {
      EXPECT_EQ(o.kind, BundledSeedOutcome::Kind::Installed) << debug_string(o);
    }
  }
  // Joins the path and creates nothing, so a test can also name a file that is meant to be
  // missing.
  fs::path file(const std::string& name) const { return work / name; }

  // The answer as JSON: {"status":"ok","data":...}, or the runner's error text as
  // {"status":"error","message":...}.
  json run(const std::string& id, std::vector<std::string> request) const {
    RunOptions options;
    options.log = {stderr, stderr};
    // The first word is the action and the rest are its arguments: {"row", "list", f} runs row
    // with {"list", f}. The request must not be empty, and action has to be a copy, since the
    // erase moves the next word into its place.
    const std::string action = request.front();
    request.erase(request.begin());
    auto answer = execute_extension(extensions, id, work, action, request, options);
    if (!answer) {
      // Cutting the runner's prefix lets tests state the back-end's message alone. An error that
      // lacks the prefix passes through unchanged.
      const std::string prefix = "Extension exited with error: ";
      std::string message = answer.error();
      if (message.starts_with(prefix)) message = message.substr(prefix.size());
      return json{{"status", "error"}, {"message", message}};
    }
    // Parsing without exceptions lets the check below print the raw answer when it is not JSON. A
    // parsed answer must also have status ok, so a back-end that reports an error yet ends
    // successfully fails here.
    auto parsed = json::parse(*answer, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << *answer;
    EXPECT_EQ(parsed.value("status", ""), "ok") << *answer;
    return parsed;
  }
  // A failure is recorded but does not stop the test. The caller then gets null, and indexing a
  // temporary or non-const null gives null again, so the comparison after it fails with a readable
  // message.
  json data(const std::string& id, const std::vector<std::string>& request) const {
    json a = run(id, request);
    EXPECT_EQ(a.value("status", ""), "ok") << a.dump();
    return a.contains("data") ? a["data"] : json();
  }
  // Gives an empty message when the request unexpectedly succeeds, so comparing with an expected
  // text fails as well.
  std::string error(const std::string& id, const std::vector<std::string>& request) const {
    json a = run(id, request);
    EXPECT_EQ(a.value("status", ""), "error") << a.dump();
    return a.value("message", "");
  }
};

// ---------------------------------------------------------------------------------------------
// Sheets

const char* kSheet =
    R"({"type":"vnss","version":1,"columns":["A","B","C"]})"
    "\n"
    R"({"id":"r0","cells":[{"value":{"type":"Number","value":2.0},"format":null,"raw_input":"2"},{"value":{"type":"Empty"},"format":null,"raw_input":"=A1+1"},{"value":{"type":"String","value":"x"},"format":null,"raw_input":"x"}]})"
    "\n"
    R"({"id":"r1","cells":[{"value":{"type":"Number","value":5.0},"format":null,"raw_input":"5"},{"value":{"type":"String","value":""},"format":null,"raw_input":""},{"value":{"type":"String","value":""},"format":null,"raw_input":""}]})"
    "\n";

// Ids that the engine makes at random, and the folder a copy lives in, compare as placeholders.
std::string masked(std::string text, const fs::path& folder) {
  // Matches version 4 UUIDs in lower case. Fixed ids such as r0 stay visible and are still
  // compared. As all UUIDs become one placeholder, their places in the text are compared but not
  // which id stands where.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  text = std::regex_replace(text, uuid, "<id>");
  // Searching again from the start ends because the placeholder does not contain the folder's
  // path. The folder must not be empty: an empty string is found at once each time and the loop
  // would not finish.
  for (auto at = text.find(folder.string()); at != std::string::npos; at = text.find(folder.string())) {
    text.replace(at, folder.string().size(), "<dir>");
  }
  return text;
}

TEST(SheetsBackend, VerbsThroughTheRunner) {
  Installed x;
  const std::string f = x.file("data.vnss").string();
  write_all(f, kSheet);
  // info shows the values as stored; a write recalculates.
  EXPECT_EQ(x.data("vorn--sheets", {"sheet", "info", f}),
            json::parse(R"({"info":{"version":1,"totalRows":2,"columns":["A","B","C"]}})"));
  // Rows and columns count from zero, so 1 1 is B2, and 2 * 10 gives 20. The same write fills in
  // B1, stored as Empty until now: =A1+1 gives 3.
  EXPECT_EQ(x.data("vorn--sheets", {"cell", "set", f, "1", "1", "=A1*10"})["info"]["totalRows"], 2);
  json page = x.data("vorn--sheets", {"row", "list", f});
  EXPECT_EQ(page["rows"][0][1]["value"], json::parse(R"({"type":"Number","value":3.0})"));
  EXPECT_EQ(page["rows"][1][1]["value"], json::parse(R"({"type":"Number","value":20.0})"));
  EXPECT_EQ(page["rows"][1][1]["raw_input"], "=A1*10");
  EXPECT_EQ(page["capabilities"], json::parse(R"({"canSort":true,"hasFormulas":true})"));

  // row list pages 200 rows unless told otherwise.
  const std::string big = x.file("big.vnss").string();
  std::string text = R"({"type":"vnss","version":1,"columns":["A"]})"
                     "\n";
  // Each row's raw_input is its own index, so the first row of a page tells where the page began.
  for (int i = 0; i < 250; ++i) {
    text += R"({"id":"r)" + std::to_string(i) + R"(","cells":[{"value":{"type":"Number","value":)" + std::to_string(i) +
            R"(.0},"format":null,"raw_input":")" + std::to_string(i) + "\"}]}\n";
  }
  write_all(big, text);
  json listed = x.data("vorn--sheets", {"row", "list", big});
  EXPECT_EQ(listed["rows"].size(), 200u);
  // totalRows counts the whole sheet, not the 200 rows on this page.
  EXPECT_EQ(listed["totalRows"], 250);
  // From row 240 there are 250 - 240 = 10 rows left, fewer than the limit of 20. The two options
  // also cover both spellings, with a space and with an equals sign.
  listed = x.data("vorn--sheets", {"row", "list", big, "--offset", "240", "--limit=20"});
  ASSERT_EQ(listed["rows"].size(), 10u);
  EXPECT_EQ(listed["rows"][0][0]["raw_input"], "240");

  // Column rename, cell format and get, row get and export.
  EXPECT_EQ(x.data("vorn--sheets", {"column", "rename", f, "2", "Notes"})["info"]["columns"][2], "Notes");
  // The answer is dropped, but data() still checks that the call succeeded; the next request reads
  // the format back.
  x.data("vorn--sheets", {"cell", "format", f, "0", "0", "--display-format", "0.00", "--align", "right"});
  EXPECT_EQ(x.data("vorn--sheets", {"cell", "get", f, "0", "0"})["cell"]["format"],
            json::parse(R"({"display_format":"0.00","text_align":"right"})"));
  EXPECT_EQ(x.data("vorn--sheets", {"row", "get", f, "1"})["cells"][0]["raw_input"], "5");
  // The export writes calculated values, not formulas: B2 appears as 20.0 though its input is
  // =A1*10. The renamed column is in the header, and the empty last cell leaves a trailing comma.
  EXPECT_EQ(x.data("vorn--sheets", {"sheet", "export", f})["text"], "A,B,Notes\n2.0,3.0,x\n5.0,20.0,\n");

  // CSV files go to the CSV verbs.
  const std::string csv = x.file("t.csv").string();
  write_all(csv, "1,2\n3,4\n");
  x.data("vorn--sheets", {"cell", "set", csv, "0", "1", "9"});
  // The CSV file is compared as raw text, so the cells that were not set must keep their form: 1
  // stays 1 and does not become 1.0.
  EXPECT_EQ(read_all(csv), "1,9\n3,4\n");
  EXPECT_EQ(x.data("vorn--sheets", {"row", "list", csv})["capabilities"]["hasFormulas"], false);

  // Bad input: a JSON error naming the problem, the file unchanged.
  const std::string before = read_all(f);
  const std::string empty = x.file("empty.vnss").string();
  write_all(empty, "");
  struct Bad {
    std::vector<std::string> request;
    std::string message;
  };
  // Each message is matched whole. The row index 9 is past a sheet of two rows, and notes.txt is
  // not created, so the file type has to be refused before the file is opened.
  const std::vector<Bad> bad = {
      {{"sheet", "info", empty}, "Empty VNSS file"},
      {{"row", "delete", f, "9"}, "Row index out of bounds"},
      {{"column", "delete", f, "B"}, "Column deletion requires numeric index for now"},
      {{"row", "list", f, "--limit", "ten"}, "bad --limit: \"ten\" is not a non-negative integer"},
      {{"cell", "set", f, "x", "0", "1"}, "bad row index: \"x\" is not a non-negative integer"},
      {{"row", "shuffle", f}, "unknown row verb: shuffle"},
      {{"pivot", "list", f}, "unknown resource: pivot (sheet, row, column or cell)"},
      {{"sheet", "info", x.file("notes.txt").string()},
       "Sheets works on .vnss, .vncsv and .csv files, not " + x.file("notes.txt").string()},
  };
  for (const auto& b : bad)
    EXPECT_EQ(x.error("vorn--sheets", b.request), b.message) << b.request[0] << " " << b.request[1];
  // One comparison after the loop covers all the requests on f, since a change made by any of them
  // would still be there.
  EXPECT_EQ(read_all(f), before);
  EXPECT_EQ(read_all(empty), "");
  // Asks just for some message; error() returns an empty string when there is none.
  EXPECT_NE(x.error("vorn--sheets", {"sheet", "info", x.file("missing.vnss").string()}), "");
  write_all(f, "{\"type\":\"vnss\"\n");
  // A find result of 0 means the message starts with these words; what follows them is left open.
  // The header lacks its closing brace, and row add, although it is a writing verb, must leave the
  // file as it was.
  EXPECT_EQ(x.error("vorn--sheets", {"row", "add", f}).find("EOF while parsing an object"), 0u);
  EXPECT_EQ(read_all(f), "{\"type\":\"vnss\"\n");
}

// The same requests against two copies of one sheet: one through the WebAssembly back-end, one
// through the native engine. Answers and files must agree step by step.
TEST(SheetsBackend, SameResultsAsTheNativeEngine) {
  Installed x;
  // The native copy has its own folder, so the two paths differ and each side is masked with its
  // own.
  test::TempDir native_dir{"vorn-native"};
  const fs::path wasm_file = x.file("s.vnss"), native_file = native_dir.path() / "s.vnss";
  // The steps build on each other, so moving or removing one changes what later indexes point to.
  // They leave out the file path, which the loop puts in. No expected answer is listed: a step may
  // be refused, as long as both sides refuse it alike. A4 set to =B4 and B4 to =A4 makes the cycle
  // looked for at the end, and =(1+ the parse error.
  const std::vector<std::vector<std::string>> steps = {
      {"sheet", "info"},
      {"row", "add"},
      {"row", "add", "--data", R"(["1","=A1+1","t"])"},
      {"row", "add", "--data", R"(["a","b","c","d","e","f","g"])"},
      {"row", "add", "--data", "not an array"},
      {"row", "add", "--index", "0"},
      {"row", "add", "--index", "99"},
      {"row", "delete", "4"},
      {"row", "delete", "99"},
      {"column", "add"},
      {"column", "add", "--name", "Total"},
      {"column", "delete", "+2"},
      {"column", "delete", "-1"},
      {"column", "delete", "40"},
      {"cell", "set", "0", "0", "2"},
      {"cell", "set", "0", "1", "=A1+1"},
      {"cell", "set", "1", "0", "=1/3"},
      {"cell", "set", "1", "3", "=0.1+0.2"},
      {"cell", "set", "2", "2", "=SUM(A1:B2)*1e300"},
      {"cell", "set", "3", "0", "=B4"},
      {"cell", "set", "3", "1", "=A4"},
      {"cell", "set", "3", "2", "=A4+1"},
      {"cell", "set", "4", "0", "=(1+"},
      {"cell", "set", "5", "0", "TRUE"},
      {"cell", "set", "5", "1", "2026-01-05"},
      {"cell", "set", "5", "2", "-0.000001234"},
      // Numbers read by the guest's own decimal reader: exact powers, the edges of its short
      // path (15 digits, 10^22) and beyond, subnormals, the largest double, signed zero.
      {"cell", "set", "6", "0", "1e22"},
      {"cell", "set", "6", "1", "1e23"},
      {"cell", "set", "6", "2", "9007199254740993"},
      {"cell", "set", "7", "0", "0.1"},
      {"cell", "set", "7", "1", "5e-324"},
      {"cell", "set", "7", "2", "1.7976931348623157e308"},
      {"cell", "set", "8", "0", "-0"},
      {"cell", "set", "8", "1", "2.5E-3"},
      {"cell", "set", "8", "2", "123456789012345.6"},
      {"cell", "set", "9", "0", "0.000000000000000000000123"},
      {"cell", "set", "9", "1", "999999999999999"},
      {"cell", "set", "9", "2", "4.35"},
      {"row", "list"},
      {"cell", "set", "14", "3", "late"},
      {"cell", "clear", "5", "0"},
      {"cell", "fill-range", "0", "1", "0", "2", "1", "1"},
      {"cell", "fill-range", "0", "1", "6", "5", "2", "1"},
      {"cell", "fill-range", "40", "40", "0", "1", "4", "4"},
      {"cell", "fill-range", "5", "2", "7", "8", "0", "0"},
      {"column", "rename", "0", "First"},
      {"cell", "format", "0", "0", "--display-format", "0.0"},
      {"row", "list", "--offset", "2", "--limit", "5"},
      {"row", "get", "3"},
      {"cell", "get", "1", "1"},
      {"sheet", "dump"},
      {"sheet", "export"},
  };
  // Both copies start with the same header and no rows, so the steps create all rows themselves.
  for (const auto* path : {&wasm_file, &native_file}) {
    write_all(*path, R"({"type":"vnss","version":1,"columns":["A","B","C"]})"
                     "\n");
  }
  for (const auto& step : steps) {
    std::vector<std::string> wasm_request = step, native_request = step;
    // The path goes after resource and verb and before the other arguments: row get 3 becomes row
    // get, path, 3. Each step therefore needs at least two words.
    wasm_request.insert(wasm_request.begin() + 2, wasm_file.string());
    native_request.insert(native_request.begin() + 2, native_file.string());
    // Uses run() and not data(), because an error is a valid outcome here and is compared like any
    // other answer.
    json wasm = x.run("vorn--sheets", wasm_request);
    json native = json::parse(sheets_backend::run(native_request));
    // run() rebuilds an error from status and message alone, so the native answer's code has no
    // counterpart and would make equal errors look different.
    if (native.value("status", "") == "error") native.erase("code");
    SCOPED_TRACE(step[0] + " " + step[1]);
    // Both answers were parsed and are written out again with sorted keys, so key order in the
    // original answers does not matter here.
    EXPECT_EQ(masked(wasm.dump(), x.work), masked(native.dump(), native_dir.path()));
    // The files are compared as text, so key order and the way numbers are written count too.
    // Checking after each step names the first one that differs, before later edits hide the
    // cause.
    EXPECT_EQ(masked(read_all(wasm_file), x.work), masked(read_all(native_file), native_dir.path()));
  }
  // The run went through formulas, cycles, parse errors, growth and fills.
  const std::string final_text = read_all(native_file);
  // Two back-ends that refused everything would also agree, so these checks show that real work
  // was done. 0.30000000000000004 is what 0.1 + 0.2 gives in double arithmetic. Looking at the
  // native file is enough, as the loop has compared it with the other.
  EXPECT_NE(final_text.find("#CYCLE!"), std::string::npos);
  EXPECT_NE(final_text.find("#PARSE!"), std::string::npos);
  EXPECT_NE(final_text.find("0.30000000000000004"), std::string::npos);
  EXPECT_NE(final_text.find("0.3333333333333333"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Tavlo

const char* kBoard =
    R"({"type":"document","name":"Plan"})"
    "\n"
    R"({"type":"page","id":"p1","name":"One","order":1,"layers":[{"id":"l1","name":"Layer 1","locked":false,"hidden":false},{"id":"l2","name":"Top","locked":true,"hidden":false}]})"
    "\n"
    R"({"type":"shape","pageId":"p1","shape":{"id":"s1","type":"rectangle","x":0,"y":0,"width":100,"height":50,"layerId":"l1","order":1}})"
    "\n"
    R"({"type":"shape","pageId":"p1","shape":{"id":"s2","type":"text","x":200,"y":10,"width":80,"height":20,"text":"Hello","layerId":"l1","order":2}})"
    "\n";

TEST(TavloBackend, VerbsThroughTheRunner) {
  Installed x;
  const std::string f = x.file("plan.tvwb").string();
  write_all(f, kBoard);
  EXPECT_EQ(x.data("vorn--tavlo", {"document", "info", f}),
            json::parse(R"({"name":"Plan","kind":"whiteboard","pages":1,"shapes":2})"));
  EXPECT_EQ(x.data("vorn--tavlo", {"document", "extract", f}),
            json::parse(R"({"texts":[{"pageId":"p1","shapeId":"s2","text":"Hello"}]})"));
  EXPECT_EQ(x.data("vorn--tavlo", {"page", "list", f})["pages"][0]["shapes"], 2);
  EXPECT_EQ(x.data("vorn--tavlo", {"layer", "get", f, "p1", "l2"})["locked"], true);

  // A new shape is 100 x 100 unless a size is given; "rect" is a rectangle.
  json added = x.data("vorn--tavlo", {"shape", "add", f, "rect", "--x", "5", "--y", "6"});
  EXPECT_EQ(added["type"], "rectangle");
  EXPECT_EQ(added["width"], 100.0);
  EXPECT_EQ(added["height"], 100.0);
  // No --page was given; the shape lands on p1, the board's one page at this point.
  EXPECT_EQ(added["pageId"], "p1");
  json ellipse = x.data("vorn--tavlo", {"shape", "add", f, "ellipse", "--width=30"});
  EXPECT_EQ(ellipse["width"], 30.0);
  EXPECT_EQ(ellipse["height"], 100.0);
  // Lines the verbs did not change keep their text.
  const std::string after_add = read_all(f);
  // Searched as raw text because JSON comparison treats 0 and 0.0 as equal and would miss a
  // rewritten line. This has to come before the edit of s1, which changes that line.
  EXPECT_NE(
      after_add.find(
          R"({"type":"shape","pageId":"p1","shape":{"id":"s1","type":"rectangle","x":0,"y":0,"width":100,"height":50,"layerId":"l1","order":1}})"),
      std::string::npos);

  EXPECT_EQ(x.data("vorn--tavlo", {"shape", "edit", f, "s1", "--x", "40"})["x"], 40.0);
  // The two shapes of the fixture plus the rectangle and the ellipse make four.
  EXPECT_EQ(x.data("vorn--tavlo", {"shape", "list", f})["shapes"].size(), 4u);
  json geometry = x.data("vorn--tavlo", {"geometry", f, "s1"});
  // x follows the edit to 40, while y, width and height keep their stored values.
  EXPECT_EQ(geometry["bounds"], json::parse(R"({"x":40.0,"y":0.0,"width":100.0,"height":50.0})"));

  json page = x.data("vorn--tavlo", {"page", "add", f, "Two"});
  // The back-end chooses the id, so later requests take it from the answer.
  const std::string p2 = page["id"];
  EXPECT_EQ(x.data("vorn--tavlo", {"page", "rename", f, p2, "Second"})["name"], "Second");
  x.data("vorn--tavlo", {"shape", "add", f, "marker", "--page", p2});
  // With --page the list is limited to that page, so the four shapes on p1 are not counted.
  EXPECT_EQ(x.data("vorn--tavlo", {"shape", "list", f, "--page", p2})["shapes"].size(), 1u);
  EXPECT_EQ(x.data("vorn--tavlo", {"layer", "rename", f, "p1", "l2", "Notes"})["name"], "Notes");
  // Without --value the verb sets the flag; the lock request below passes false to clear the lock
  // that l2 has in the fixture.
  EXPECT_EQ(x.data("vorn--tavlo", {"layer", "hide", f, "p1", "l1"})["hidden"], true);
  EXPECT_EQ(x.data("vorn--tavlo", {"layer", "lock", f, "p1", "l2", "--value", "false"})["locked"], false);
  // No shape was put on l2, so none goes with it. Deleting the second page does take its marker
  // along, hence the 1 in the next check.
  EXPECT_EQ(x.data("vorn--tavlo", {"layer", "delete", f, "p1", "l2"})["shapesDeleted"], 0);
  EXPECT_EQ(x.data("vorn--tavlo", {"page", "delete", f, p2})["shapesDeleted"], 1);

  // A label is the shape's text, "--text=" keeps one that starts with "--"; a deleted shape's
  // line goes and the other lines keep their text.
  EXPECT_EQ(x.data("vorn--tavlo", {"shape", "edit", f, "s1", "--text=--draft-- plan"})["text"], "--draft-- plan");
  const std::string s2_line =
      R"({"type":"shape","pageId":"p1","shape":{"id":"s2","type":"text","x":200,"y":10,"width":80,"height":20,"text":"Hello","layerId":"l1","order":2}})";
  const std::string gone = added["id"];
  // The whole answer is compared, so the verb may report the deleted id and nothing more.
  const json deleted = x.data("vorn--tavlo", {"shape", "delete", f, gone});
  EXPECT_EQ(deleted, json::object({{"deleted", gone}}));
  EXPECT_EQ(read_all(f).find(gone), std::string::npos);
  EXPECT_NE(read_all(f).find(s2_line), std::string::npos);
  // Of the four shapes on p1 the added rectangle is gone; the marker was on the deleted page and
  // does not count.
  EXPECT_EQ(x.data("vorn--tavlo", {"shape", "list", f})["shapes"].size(), 3u);
  EXPECT_EQ(x.data("vorn--tavlo", {"document", "info", f})["shapes"], 3);

  // export then import into a new document file gives the same board.
  json exported = x.data("vorn--tavlo", {"document", "export", f});
  const std::string copy = x.file("copy.tvdc").string();
  // The copy does not exist yet, so import has to create it. The board travels as a single
  // argument.
  x.data("vorn--tavlo", {"document", "import", copy, "--data", exported.dump()});
  // Full equality includes ids and positions, so import must keep the ids and not make new ones.
  EXPECT_EQ(x.data("vorn--tavlo", {"shape", "list", copy}), x.data("vorn--tavlo", {"shape", "list", f}));
  // The same board reads as a document in a .tvdc file and as a whiteboard in a .tvwb file.
  EXPECT_EQ(x.data("vorn--tavlo", {"document", "info", copy})["kind"], "document");

  const std::string before = read_all(f);
  const std::string broken = x.file("broken.tvwb").string();
  write_all(broken, R"({"type":"page","id":"p"})"
                    "\nnot json\n");
  struct Bad {
    std::vector<std::string> request;
    std::string message;
  };
  // These rely on the state reached above: p1 is the last page since the second one was deleted,
  // which is why its deletion is refused. Lists of known names in the messages are matched whole,
  // so a new verb or shape type changes them.
  const std::vector<Bad> bad = {
      {{"shape", "add", f, "star"},
       "unknown shape type \"star\" (rectangle, rect, ellipse, line, polygon, path, marker, text, image)"},
      {{"shape", "add", f, "rectangle", "--x", "left"}, "--x is not a number: \"left\""},
      {{"shape", "add", f, "line", "--layer", "l9"}, "no layer l9 on page p1"},
      {{"shape", "edit", f, "s9", "--x", "1"}, "no shape s9"},
      {{"shape", "delete", f, "s9"}, "no shape s9"},
      {{"shape", "delete", f}, "shape delete needs a shape id"},
      {{"shape", "rotate", f, "s1"}, "unknown shape verb: rotate (list, get, add, edit, delete)"},
      {{"page", "delete", f, "p1"}, "a board keeps at least one page"},
      {{"sticker", "list", f}, "unknown resource: sticker (document, page, layer, shape, geometry)"},
      {{"shape", "list", broken}, broken + ": line 2 is not a JSON object"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(x.error("vorn--tavlo", b.request), b.message) << b.request[0] << " " << b.request[1];
  EXPECT_EQ(read_all(f), before);
  // Checks how the message begins and leaves the rest open.
  EXPECT_EQ(x.error("vorn--tavlo", {"shape", "list", x.file("missing.tvwb").string()}).find("could not read"), 0u);
}

// Two devices change copies of one board apart: one moves a shape, the other adds one. Through
// the board documents the edits come together item by item, and shape list shows both.
TEST(TavloBackend, TwoDevicesMergeItemByItem) {
  Installed x;
  const std::string a = x.file("a.tvwb").string(), b = x.file("b.tvwb").string();
  write_all(a, kBoard);
  crdt::Document doc_a{1001}, doc_b{2002};
  crdt::board_from_lines(doc_a, kBoard);
  // Device B receives the board as an update from A and does not load the lines itself. Both
  // documents then share one history, and later edits can be matched to the same items.
  ASSERT_TRUE(crdt::apply_remote_update(doc_b, crdt::test::diff_for(doc_a, doc_b)));
  // Writing B's file from its own document makes the added shape the one difference when the file
  // is read back.
  write_all(b, crdt::document_text(doc_b));

  x.data("vorn--tavlo", {"shape", "edit", a, "s1", "--x", "300", "--y", "120"});
  const std::string added = x.data("vorn--tavlo", {"shape", "add", b, "ellipse", "--x", "10"})["id"];
  // The verbs changed files, not documents. Each file must be read back into its own document
  // before the exchange, or the updates would carry no edits.
  crdt::board_from_lines(doc_a, read_all(a));
  crdt::board_from_lines(doc_b, read_all(b));

  // Both updates are taken before either merge, as when two devices send at the same time. Taken
  // after the first merge, the second would come from a document that already holds both edits.
  crdt::Bytes to_a = crdt::test::diff_for(doc_b, doc_a), to_b = crdt::test::diff_for(doc_a, doc_b);
  auto ma = crdt::merge_board_update(doc_a, to_a, true, crdt::Rev{"A", 10});
  auto mb = crdt::merge_board_update(doc_b, to_b, true, crdt::Rev{"B", 10});
  ASSERT_TRUE(ma && mb);
  // One side changed s1 and the other created a new shape. No item was changed on both sides, so
  // there is nothing to report as a conflict.
  EXPECT_TRUE(crdt::read_item_conflicts(doc_a).empty());
  EXPECT_TRUE(crdt::read_item_conflicts(doc_b).empty());
  // Both documents must end with identical text, whichever side merged what. This is asserted
  // because the rest of the test looks at A alone.
  ASSERT_EQ(crdt::document_text(doc_a), crdt::document_text(doc_b));
  write_all(a, crdt::document_text(doc_a));

  json shapes = x.data("vorn--tavlo", {"shape", "list", a})["shapes"];
  // s1, s2 and the shape added on B.
  ASSERT_EQ(shapes.size(), 3u);
  // Looking shapes up by id keeps the test independent of the order in which the merged list shows
  // them.
  std::map<std::string, json> by_id;
  for (auto& s : shapes) by_id[s["id"]] = s;
  EXPECT_EQ(by_id["s1"]["x"], 300.0);
  EXPECT_EQ(by_id["s1"]["y"], 120.0);
  // Has to come before the lookup below, since operator[] on a map would insert a null entry for a
  // missing id.
  ASSERT_TRUE(by_id.contains(added));
  EXPECT_EQ(by_id[added]["type"], "ellipse");
  EXPECT_EQ(by_id["s2"]["text"], "Hello");
}

// ---------------------------------------------------------------------------------------------
// Projects

TEST(ProjectsBackend, VerbsThroughTheRunner) {
  Installed x;
  const std::string f = x.file("work.vnpj").string();
  json board = x.data("vorn--project", {"init", f, "--name", "Launch", "--columns", "Backlog, Doing ,Done"});
  ASSERT_EQ(board["columns"].size(), 3u);
  EXPECT_EQ(board["name"], "Launch");
  // The names are split at commas and trimmed: " Doing " from the option is stored as Doing.
  EXPECT_EQ(board["columns"][1]["name"], "Doing");
  const std::string backlog = board["columns"][0]["id"], doing = board["columns"][1]["id"];

  json card = x.data("vorn--project", {"card", "add", f, "Write docs", "--tags", "docs,v1", "--assignees", "ana",
                                       "--due", "1767225600000"});
  const std::string c1 = card["id"];
  // Without --column a new card goes into the first column.
  EXPECT_EQ(card["columnId"], backlog);
  EXPECT_EQ(card["tags"], json::parse(R"(["docs","v1"])"));
  // The value is in milliseconds and does not fit in 32 bits, so it also shows that the date is
  // not cut short on its way through.
  EXPECT_EQ(card["dueDate"], 1767225600000);
  // Put into Doing before the first card is moved there, so that position 0 has a card to go in
  // front of.
  const std::string c2 = x.data("vorn--project", {"card", "add", f, "Ship", "--column", doing})["id"];

  EXPECT_EQ(x.data("vorn--project", {"card", "move", f, c1, doing, "--position", "0"})["columnId"], doing);
  json doing_cards = x.data("vorn--project", {"card", "list", f, "--column", doing})["cards"];
  ASSERT_EQ(doing_cards.size(), 2u);
  EXPECT_EQ(doing_cards[0]["id"], c1);
  EXPECT_EQ(doing_cards[1]["id"], c2);

  // Giving none as the date is accepted where a number is otherwise required.
  EXPECT_EQ(x.data("vorn--project", {"card", "edit", f, c2, "--title", "Ship it", "--due", "none"})["title"],
            "Ship it");
  x.data("vorn--project", {"tag", "remove", f, c1, "v1"});
  // ana is already assigned, so the list read back below must be ana, bo without a second ana. The
  // space after the comma is dropped as well.
  x.data("vorn--project", {"assignee", "add", f, c1, "bo, ana"});
  // The first id is the card that depends, the second the card it waits for. Deleting c1 later
  // must remove this link.
  x.data("vorn--project", {"dependency", "add", f, c2, c1});
  EXPECT_EQ(x.data("vorn--project", {"dependency", "list", f})["dependencies"],
            json::array({{{"cardId", c2}, {"dependsOn", c1}}}));
  const std::string st = x.data("vorn--project", {"subtask", "add", f, c1, "Outline"})["id"];
  // A subtask is found by its own id; the card is not named.
  EXPECT_EQ(x.data("vorn--project", {"subtask", "check", f, st})["done"], true);
  EXPECT_EQ(x.data("vorn--project", {"subtask", "edit", f, st, "Outline chapters"})["title"], "Outline chapters");
  json got = x.data("vorn--project", {"card", "get", f, c1});
  EXPECT_EQ(got["tags"], json::parse(R"(["docs"])"));
  EXPECT_EQ(got["assignees"], json::parse(R"(["ana","bo"])"));
  EXPECT_EQ(got["subtasks"][0]["done"], true);
  // Metadata values stay text: sprint is "4", not the number 4.
  EXPECT_EQ(x.data("vorn--project", {"metadata", f, "--set", "owner=ana,sprint=4"})["metadata"],
            json::parse(R"({"owner":"ana","sprint":"4"})"));
  const std::string col = x.data("vorn--project", {"column", "add", f, "Review"})["id"];
  EXPECT_EQ(x.data("vorn--project", {"column", "rename", f, col, "QA"})["name"], "QA");
  EXPECT_EQ(x.data("vorn--project", {"column", "list", f})["columns"].size(), 4u);
  // Allowed because the column is empty; the table below shows the refusal for one that still
  // holds a card.
  x.data("vorn--project", {"column", "delete", f, col});
  x.data("vorn--project", {"card", "delete", f, c1});
  json listed = x.data("vorn--project", {"list", f});
  // c1 was moved here and then deleted, which leaves c2.
  EXPECT_EQ(listed["columns"][1]["cards"].size(), 1u);
  // The link to c1 went away with that card, so c2 does not point to a card that no longer exists.
  EXPECT_EQ(listed["columns"][1]["cards"][0]["dependsOn"], json::array());

  // One item a line: the board header, metadata, columns, cards and their items.
  std::size_t lines = 0;
  const json dumped = x.data("vorn--project", {"dump", f});
  for (auto& item : dumped["items"]) {
    ++lines;
    EXPECT_TRUE(item.contains("type")) << item.dump();
  }
  // One header, two metadata entries, three columns and one card make seven. The deleted card's
  // tags, assignees, subtask and dependency would add to this count if any of them stayed behind.
  EXPECT_EQ(lines, 1u + 2u + 3u + 1u);

  const std::string before = read_all(f);
  struct Bad {
    std::vector<std::string> request;
    std::string message;
  };
  // Several rows depend on the board as it now stands: Doing holds one card, and the file already
  // has a board, so init must refuse it. The first row takes the earlier due date without its last
  // three zeros, which is the same moment in seconds.
  const std::vector<Bad> bad = {
      {{"card", "add", f, "Late", "--due", "1767225600"},
       "--due 1767225600 looks like seconds: dates are Unix epoch milliseconds (multiply by 1000)"},
      {{"card", "add", f, "Late", "--due", "soon"}, "--due is not a date in Unix epoch milliseconds: \"soon\""},
      {{"card", "move", f, c2, "column-x"}, "no column column-x"},
      {{"column", "delete", f, doing}, "column " + doing + " still holds 1 cards: move or delete them first"},
      {{"card", "fly", f, c2}, "unknown card verb: fly (list, get, add, edit, move, delete)"},
      {{"sprint", f},
       "unknown resource: sprint (init, dump, list, card, column, tag, subtask, dependency, "
       "assignee, metadata)"},
      {{"init", f}, f + " already holds a board"},
      {{"dependency", "add", f, c2, c2}, "a card cannot depend on itself"},
  };
  for (const auto& b : bad) EXPECT_EQ(x.error("vorn--project", b.request), b.message) << b.request[0];
  EXPECT_EQ(read_all(f), before);
  // [1] is valid JSON but not an object, so parsing alone is not enough to accept a line.
  write_all(x.file("bad.vnpj"), "{\"type\":\"board\"}\n[1]\n");
  EXPECT_EQ(x.error("vorn--project", {"list", x.file("bad.vnpj").string()}),
            x.file("bad.vnpj").string() + ": line 2 is not a JSON object");
}

// ---------------------------------------------------------------------------------------------
// The console reaches the same verbs: "vorn_cli vorn--sheets row list data.vnss".

TEST(BuiltinConsole, SheetsRowListFromTheConsole) {
  const fs::path cli = fs::path(VORN_BINARY_DIR) / "apps/vorn_cli/vorn_cli";
  ASSERT_TRUE(fs::exists(cli)) << "the console program is built with this test";
  Installed x;
  write_all(x.file("data.vnss"), kSheet);
  // Changing to the work folder lets the command name data.vnss without a path. VORN_DATA_DIR
  // points to the folder above extensions. Error output is merged in so that a failed run can be
  // printed in full, and input comes from /dev/null so the program cannot wait for the terminal.
  // The single quotes hold as long as no path contains one.
  const std::string cmd = "cd '" + x.work.string() + "' && VORN_DATA_DIR='" + (x.dir.path() / "data").string() + "' '" +
                          cli.string() + "' vorn--sheets row list data.vnss 2>&1 </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads until the program closes its output before pclose is called, so a long answer cannot
  // fill the pipe and leave the program stuck. The size is passed to append because fread adds no
  // terminating zero.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_EQ(status, 0) << out;
  // The console names its log file on the first line; the extension's answer is the last.
  std::string last = out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // Trailing newlines are already gone, so this finds the break before the last line. Output of a
  // single line has no break and is kept whole.
  if (auto nl = last.rfind('\n'); nl != std::string::npos) last.erase(0, nl + 1);
  auto answer = json::parse(last, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << out;
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["data"]["totalRows"], 2);
  // A listing shows the values as stored, as through the runner.
  EXPECT_EQ(answer["data"]["rows"][0][1]["raw_input"], "=A1+1");
  // Row 1, column 0 is A2, which the fixture stores as 5.0.
  EXPECT_EQ(answer["data"]["rows"][1][0]["value"], json::parse(R"({"type":"Number","value":5.0})"));
}

}  // namespace
}  // namespace vorn::extensions
