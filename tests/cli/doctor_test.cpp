// The doctor's fingerprint report and the grading of two reports.

#include <gtest/gtest.h>

#include <fstream>

#include "core/fingerprint.hpp"
#include "crdt/client_id.hpp"
#include "crdt/document.hpp"
#include "workspace/manifest.hpp"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

// Follows a space from disk to verdict: space_fingerprint collects the files, fingerprint_report
// prints them, the parsers read such text back and compare_fingerprints grades two reports. The
// fixture gives a test its own space folder, named after process and test, emptied before use and
// removed afterwards. Tests of parsing, grading and the Markdown form work on literal texts or
// hand-built records and need no folder. Much of the output is compared exactly, so wording,
// padding and order are part of what is fixed here.
class DoctorTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("doctor-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / ".vorn");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // Binary mode keeps the byte count equal to the text's length. The temporary stream closes at
    // the end of the statement, so the content is on disk before a fingerprint reads it.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  fs::path root_;
};

// Each line begins with #, which the parser skips, so a report can carry its instructions and
// still be read back.
const char* const kHeader =
    "# vorn doctor — run this on EACH device and diff the output.\n"
    "# Do it BEFORE letting the devices reconnect: once they sync, a\n"
    "# corrupted copy is merged into the good one and the good one is gone.\n"
    "#\n"
    "# bytes    content-hash      history (client:clock)   path\n";

TEST_F(DoctorTest, ReportColumnsOrderAndMarkers) {
  write("a.txt", "hello");
  write("a/b", "42");
  // Content of a .vorn folder must stay out of the report even below the root, while the
  // .vornignore file is listed like any other.
  write("deep/.vorn/hidden", "x");
  write(".vornignore", "*.tmp\n");
  write("with space.md", "");
  write("history.md", "line");
  // The document is created under client id 17, so its history text has a predictable beginning.
  crdt::ClientIdScope scope(17);
  crdt::Document doc = crdt::from_text("line");
  fs::create_directories(root_ / ".vorn" / "states");
  auto saved = crdt::save_document_state(doc, root_, "id-hist");
  ASSERT_TRUE(saved) << saved.error();
  workspace::SpaceManifest manifest;
  manifest.space_id = "s";
  // Sets up the history cases: a.txt has an empty id, history.md an id with saved state, a/b an id
  // without state. The two remaining files are left out of the manifest.
  manifest.files["a.txt"].crdt_id = "";
  manifest.files["history.md"].crdt_id = "id-hist";
  manifest.files["a/b"].crdt_id = "id-none";
  ASSERT_TRUE(manifest.save(root_));

  const core::SpaceFingerprint fp = core::space_fingerprint(root_);
  std::vector<std::string> paths;
  for (const auto& f : fp.files) paths.push_back(f.path);
  // The order goes by path component: a/b precedes a.txt because the component a is a prefix of
  // a.txt. Sorted by plain characters it would be the other way round, as '.' comes before '/'.
  EXPECT_EQ(paths, (std::vector<std::string>{".vornignore", "a/b", "a.txt", "history.md", "with space.md"}));
  EXPECT_EQ(fp.files[1].history, "<no_history_yet>");
  EXPECT_EQ(fp.files[2].history, "<no_crdt_id>");
  // Only the client part is fixed; the clock after the colon is left open.
  EXPECT_EQ(fp.files[3].history.rfind("{17:", 0), 0u) << fp.files[3].history;
  EXPECT_EQ(fp.files[4].history, "<not_in_manifest>");
  EXPECT_EQ(fp.sidecar_count, 1u);

  const std::string report = core::fingerprint_report(fp);
  EXPECT_EQ(report.rfind(kHeader, 0), 0u);
  // Sizes are right-aligned to eight characters and the history is padded, so that paths line up.
  // The search includes both line ends and therefore matches a complete line.
  EXPECT_NE(report.find("\n       5  " + fp.files[2].content_hash + "  <no_crdt_id>              a.txt\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("#\n# 5 files, 1 CRDT sidecars\n"), std::string::npos);
  // One sidecar for five files is no surplus, so no warning is due.
  EXPECT_EQ(report.find("WARNING"), std::string::npos);

  const auto parsed = core::parse_fingerprint_report(report);
  ASSERT_EQ(parsed.size(), 5u);
  EXPECT_EQ(parsed[4].path, "with space.md");
  EXPECT_EQ(parsed[2].bytes, "5");
  // The first comment line is exchanged for another one, and the reports still count as equal,
  // because comments take no part in the comparison.
  EXPECT_EQ(core::compare_fingerprints(report, "# other comments only differ\n" + report.substr(report.find('\n') + 1),
                                       "b.txt"),
            "# vorn doctor — this device vs b.txt\n\nOK — the two devices agree on every file, byte for byte and\n"
            "     history for history.");
}

TEST_F(DoctorTest, EmptySpaceWarnsAboutOrphanedSidecars) {
  fs::create_directories(root_ / ".vorn" / "states");
  std::ofstream(root_ / ".vorn" / "states" / "x.crdt") << "x";
  std::ofstream(root_ / ".vorn" / "states" / "y.crdt") << "y";
  // Not counted, since its name does not end in .crdt. That leaves two sidecars against no files,
  // hence "2 more" in the warning.
  std::ofstream(root_ / ".vorn" / "states" / "z.crdt.tmp") << "z";
  EXPECT_EQ(core::fingerprint_report(core::space_fingerprint(root_)),
            std::string(kHeader) +
                "#\n# 0 files, 2 CRDT sidecars\n"
                "# WARNING: 2 more sidecars than files. A crdt_id was dropped at some\n"
                "#          point, which orphans a file's history and can duplicate its\n"
                "#          content on the next merge.\n");
}

TEST_F(DoctorTest, UnreadableFileKeepsItsColumns) {
  fs::create_symlink(root_ / "gone", root_ / "locked.txt");  // a link whose target is missing
  const auto fp = core::space_fingerprint(root_);
  ASSERT_EQ(fp.files.size(), 1u);
  EXPECT_EQ(fp.files[0].bytes, 0u);
  // The error takes the place of the hash, with underscores for its spaces: columns are split at
  // white space, and a space here would push words into the history and path columns.
  EXPECT_EQ(fp.files[0].content_hash, "<unreadable:_No_such_file_or_directory>");
  const auto parsed = core::parse_fingerprint_report(core::fingerprint_report(fp));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].path, "locked.txt");
}

TEST(DoctorParse, LinesThatCountAndLinesThatDoNot) {
  // A # marks a comment only in the first column, so the indented line is data with # as its size,
  // 1 as its hash and h as its history. The line "1 h" has too few columns and is dropped. Runs of
  // spaces inside a path shrink to one.
  const auto r =
      core::parse_fingerprint_report("# comment\n  # 1 h x indented-hash-line\r\n\n   \n1 h\n2  h2  {}  two  spaces\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].path, "x indented-hash-line");
  EXPECT_EQ(r[0].bytes, "#");
  EXPECT_EQ(r[1].path, "two spaces");
}

TEST(DoctorCompare, AllFourBlocksInOrder) {
  // One file per verdict, plus two that must not be reported: same.txt, and bytes-only.txt, whose
  // sizes differ under an equal hash. The hash alone decides whether content differs.
  const std::string here =
      "1  aaaa  {1:1}  same.txt\n5  bbbb  {1:1}  differs.txt\n3  cccc  {1:2}  latent.txt\n1  dddd  {}  mine.txt\n"
      "7  eeee  {}  bytes-only.txt\n";
  const std::string there =
      "1  aaaa  {1:1}  same.txt\n5  zzzz  {1:1}  differs.txt\n3  cccc  {9:2}  latent.txt\n2  ffff  {}  theirs.txt\n"
      "8  eeee  {}  bytes-only.txt\n";
  const std::string got = core::compare_fingerprints(here, there, "other.txt");
  const std::string expected =
      "# vorn doctor — this device vs other.txt\n\n"
      "DIVERGED — 1 file(s) hold DIFFERENT CONTENT on the two devices.\n\n"
      "TO REPAIR — the order matters:\n\n"
      "  1. Decide which copy is correct, and COPY IT SOMEWHERE OUTSIDE VORN\n"
      "     now, before the devices reconnect. Once they sync, the two\n"
      "     versions merge into each other and the correct one is gone from\n"
      "     both machines.\n\n"
      "  2. Let the devices reconnect and finish syncing. They will settle\n"
      "     on a merged version that is wrong. That is expected.\n\n"
      "  3. Copy the saved file back over it, on either device. Once both\n"
      "     agree, an ordinary edit propagates normally and puts them both\n"
      "     onto the correct content.\n\n"
      "  Step 1 is the one that cannot be undone if you skip it.\n\n"
      "  differs.txt\n"
      "      here:         5 bytes  bbbb\n"
      "      there:        5 bytes  zzzz\n\n"
      "MISSING — 2 file(s) exist on only one device.\n"
      "Usually just means they have not synced yet.\n\n"
      "  here only:  mine.txt\n"
      "  there only: theirs.txt\n\n"
      "LATENT — 1 file(s) have identical content but unrelated edit\n"
      "histories. Nothing is wrong today. It means the file was created\n"
      "separately on each device rather than synced, so the next edit on\n"
      "both sides can duplicate its contents rather than merging.\n"
      "Common for scaffolding files, and usually harmless.\n\n"
      "  latent.txt\n"
      "      here: {1:2}   there: {9:2}";
  EXPECT_EQ(got, expected);
  // An empty other report: every file here is "here only".
  EXPECT_NE(core::compare_fingerprints(here, "", "x").find("MISSING — 5 file(s)"), std::string::npos);
}

}  // namespace

// The Markdown form reads back to the same records as the plain report, whatever the paths hold
// (table pipes, backticks, runs of spaces), and compares with a plain report as OK.
TEST(DoctorMarkdown, ReadsBackAsThePlainReport) {
  core::SpaceFingerprint fp;
  const char* const paths[] = {"a.txt",
                               "pipe|in name.md",
                               "tick`s.txt",
                               "`leading tick",
                               "two  spaces.txt",
                               "back\\slash|pipe",
                               "dir/<angle>_*stars*.md"};
  std::uint64_t bytes = 1;
  // Sizes grow as 7, 49, 343 and so on, which gives each of these rows its own value, so mixed-up
  // rows would be noticed.
  for (const char* path : paths) fp.files.push_back({path, bytes *= 7, "0123456789abcdef", "{17:4,_90:2}"});
  fp.files.push_back({"gone.txt", 0, "<unreadable:_Permission_denied>", "<not_in_manifest>"});
  // Seven paths and the unreadable file make 8 files; 11 sidecars exceed that by the 3 named in
  // the warning.
  fp.sidecar_count = 11;
  const std::string plain = core::fingerprint_report(fp);
  const std::string md = core::fingerprint_report_markdown(plain);

  EXPECT_TRUE(
      md.starts_with("# vorn doctor — run this on EACH device and diff the output.\n\nDo it BEFORE letting "
                     "the devices reconnect: once they sync, a corrupted copy is merged into the good one "
                     "and the good one is gone.\n\n| bytes | content hash | history (client:clock) | path |\n"
                     "|---:|---|---|---|\n| 7 | `0123456789abcdef` | `{17:4,_90:2}` | `a.txt` |\n"))
      << md;
  // A bare pipe would end the table cell even between backticks, so it is escaped.
  EXPECT_NE(md.find("| `pipe\\|in name.md` |\n"), std::string::npos) << md;
  // A path holding a backtick needs a longer fence, and the inner spaces keep that fence apart
  // from the leading tick.
  EXPECT_NE(md.find("| `` `leading tick `` |\n"), std::string::npos) << md;
  EXPECT_TRUE(
      md.ends_with("|\n\n8 files, 11 CRDT sidecars\n\n**WARNING:** 3 more sidecars than files. A crdt_id was "
                   "dropped at some point, which orphans a file's history and can duplicate its content on "
                   "the next merge.\n"))
      << md;

  const auto from_plain = core::parse_fingerprint_report(plain);
  const auto from_md = core::parse_any_fingerprint_report(md);
  // The yardstick is the parsed plain report, not the paths array: the plain reader folds the
  // double space in "two  spaces.txt", and the Markdown reader has to agree with it.
  ASSERT_EQ(from_md.size(), from_plain.size()) << md;
  for (std::size_t i = 0; i < from_md.size(); ++i) {
    SCOPED_TRACE(from_plain[i].path);
    EXPECT_EQ(from_md[i].path, from_plain[i].path);
    EXPECT_EQ(from_md[i].bytes, from_plain[i].bytes);
    EXPECT_EQ(from_md[i].content_hash, from_plain[i].content_hash);
    EXPECT_EQ(from_md[i].history, from_plain[i].history);
  }
  for (const auto& [here, there] : {std::pair{plain, md}, std::pair{md, plain}, std::pair{md, md}}) {
    EXPECT_TRUE(core::compare_fingerprints(here, there, "x")
                    .ends_with("OK — the two devices agree on every file, "
                               "byte for byte and\n     history for history."));
  }
  // A Markdown report whose one row differs is graded like a plain one.
  std::string changed = md;
  // The replaced cell is 18 characters long, 16 digits and two backticks. The search text reaches
  // to the path because the readable files share one hash, and only the row of a.txt may change.
  changed.replace(changed.find("`0123456789abcdef` | `{17:4,_90:2}` | `a.txt`"), 18, "`fedcba9876543210`");
  EXPECT_NE(core::compare_fingerprints(plain, changed, "x").find("DIVERGED — 1 file(s)"), std::string::npos);
}
