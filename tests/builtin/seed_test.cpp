// Start-up seeding of the built-in extensions: every case of the reconciliation, as one table.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "extensions/builtin_seed.hpp"
#include "extensions/manager.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace vorn::extensions {
namespace {

namespace fs = std::filesystem;
using Kind = BundledSeedOutcome::Kind;
using test::read_all;
using test::write_all;

// Runs seed_extensions on throwaway folders and compares three views of a start: the outcome
// returned per built-in extension, the log lines it produced and the files it left on disk. The
// Cases test walks one table: a row may begin with a clean start, then its prepare step alters the
// folder, seeding runs again and its check step looks at the result. Outcomes are matched by
// position, so the order tavlo, project, sheets is shared by this list, the expected kinds and the
// built-in table. Program and package versions are written out as literals and have to move along
// with the bundled packages.
const std::vector<std::string> kIds = {"vorn--tavlo", "vorn--project", "vorn--sheets"};

struct Seeded {
  std::vector<BundledSeedOutcome> outcomes;
  std::vector<log::Entry> lines;  // the seeding's own log lines
};

// The capture exists before seeding starts, so it sees everything that is logged. Filtering by
// code prefix keeps unrelated lines out of the counts, yet still lets
// bundled_extension_seed_failed through.
Seeded seed(const fs::path& extensions) {
  log::Capture capture;
  Seeded s;
  s.outcomes = seed_extensions(extensions, builtin_extensions());
  for (auto& e : capture.entries()) {
    if (e.code.starts_with("bundled_extension_seed")) s.lines.push_back(e);
  }
  return s;
}

std::vector<Kind> kinds(const Seeded& s) {
  std::vector<Kind> out;
  for (auto& o : s.outcomes) out.push_back(o.kind);
  return out;
}

std::string field(const log::Entry& e, std::string_view key) {
  for (auto& [k, v] : e.fields) {
    if (k == key) return v;
  }
  return "<none>";
}

// A user's own copy of the Sheets package: a manifest without a marker.
void user_sheets(const fs::path& extensions, const std::string& manifest) {
  // Removes a marker or package files left by an earlier start, since the folder must look like
  // one the program never seeded. On a fresh data folder there is nothing to remove.
  fs::remove_all(extensions / "vorn--sheets");
  write_all(extensions / "vorn--sheets/manifest.json", manifest);
  // A tracer: it disappears when the folder is replaced and still reads "mine" when the user's
  // copy was left alone.
  write_all(extensions / "vorn--sheets/user.txt", "mine");
}

TEST(BuiltinSeeding, TableOrderAndPackages) {
  auto table = builtin_extensions();
  // The fixed indexes below need three entries, so a wrong size has to stop the test here.
  ASSERT_EQ(table.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(table[i].id, kIds[i]);
  EXPECT_EQ(archive_manifest_version(table[0].archive), "1.0.62");
  EXPECT_EQ(archive_manifest_version(table[1].archive), "1.0.18");
  EXPECT_EQ(archive_manifest_version(table[2].archive), "1.0.29");
  EXPECT_EQ(archive_manifest_version("not a zip"), std::nullopt);
}

TEST(BuiltinSeeding, DebugForm) {
  // Only Failed carries an error text, quoted after the id. The same form is used for the outcome
  // field of the log, which the rows below compare.
  EXPECT_EQ(debug_string({Kind::Installed, "vorn--tavlo", {}}), "Installed(\"vorn--tavlo\")");
  EXPECT_EQ(debug_string({Kind::SeededByNewer, "vorn--sheets", {}}), "SeededByNewer(\"vorn--sheets\")");
  EXPECT_EQ(debug_string({Kind::Failed, "vorn--project", "disk full"}), "Failed(\"vorn--project\", \"disk full\")");
}

TEST(BuiltinSeeding, LedgerReading) {
  // Lines are trimmed and blank ones dropped, so the CR of a CR LF ending goes the same way as the
  // spaces around b and the tab before c. The last line needs no line end.
  EXPECT_EQ(parse_bundled_ledger("a\r\n\n  b  \r\n\r\n\tc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parse_bundled_ledger(""), std::vector<std::string>{});
}

// Each case prepares a data folder (after a first start when `after_first` is set), starts once
// more and checks the outcomes, the log and the folder.
struct Case {
  const char* name;
  // When set, a complete start must first install all three; otherwise the extensions folder does
  // not exist yet when prepare runs.
  bool after_first;
  std::function<void(const fs::path& extensions)> prepare;
  std::vector<Kind> expected;
  // Current is silent and each other kind logs one line, so this equals the number of expected
  // kinds that are not Current: Current, Uninstalled, Current gives 1.
  std::size_t log_lines;
  std::function<void(const fs::path& extensions, const Seeded&)> check;
};

TEST(BuiltinSeeding, Cases) {
  const std::vector<Case> cases = {
      {"first start",
       false,
       [](const fs::path&) {},
       {Kind::Installed, Kind::Installed, Kind::Installed},
       3,
       [](const fs::path& ext, const Seeded& s) {
         for (const auto& id : kIds) {
           // The marker holds the version of the seeding program, not of the package, whose own
           // versions are 1.0.62, 1.0.18 and 1.0.29.
           EXPECT_EQ(read_all(ext / id / ".vorn-bundled"), "0.94.21") << id;
           EXPECT_TRUE(fs::exists(ext / id / "backend.wasm")) << id;
         }
         EXPECT_EQ(read_all(ext / ".vorn-bundled-ledger"), "vorn--tavlo\nvorn--project\nvorn--sheets\n");
         ASSERT_EQ(s.lines.size(), 3u);
         EXPECT_EQ(s.lines[0].level, log::Level::Info);
         EXPECT_EQ(s.lines[0].area, "EXT");
         EXPECT_EQ(s.lines[0].message, "bundled extension reconciled");
         EXPECT_EQ(field(s.lines[0], "outcome"), "Installed(\"vorn--tavlo\")");
         EXPECT_EQ(field(s.lines[2], "outcome"), "Installed(\"vorn--sheets\")");
       }},
      {"second start",
       true,
       [](const fs::path& ext) { fs::last_write_time(ext / ".vorn-bundled-ledger", {}); },
       {Kind::Current, Kind::Current, Kind::Current},
       0,
       [](const fs::path& ext, const Seeded&) {
         // The preparation set the ledger's time to the clock's epoch. Finding it unchanged proves
         // that nothing was written, which a comparison of the text could not show.
         EXPECT_EQ(fs::last_write_time(ext / ".vorn-bundled-ledger"), fs::file_time_type{}) << "ledger rewritten";
       }},
      {"a deleted folder stays away",
       true,
       [](const fs::path& ext) { fs::remove_all(ext / "vorn--project"); },
       {Kind::Current, Kind::Uninstalled, Kind::Current},
       1,
       [](const fs::path& ext, const Seeded& s) {
         EXPECT_FALSE(fs::exists(ext / "vorn--project"));
         EXPECT_EQ(field(s.lines[0], "outcome"), "Uninstalled(\"vorn--project\")");
         // A further start must reach the same decision, so the uninstall has to outlast the start
         // that noticed it.
         EXPECT_EQ(seed(ext).outcomes[1].kind, Kind::Uninstalled);
         EXPECT_FALSE(fs::exists(ext / "vorn--project"));
       }},
      {"user copy with a lower version",
       false,
       [](const fs::path& ext) { user_sheets(ext, R"({"id":"vorn--sheets","version":"1.0.3"})"); },
       {Kind::Installed, Kind::Installed, Kind::ReplacedOlder},
       3,
       [](const fs::path& ext, const Seeded&) {
         EXPECT_FALSE(fs::exists(ext / "vorn--sheets/user.txt"));
         // Version parts compare as numbers: 3 is below 29, so the bundled 1.0.29 wins. Compared
         // as text, "3" would sort after "29" and the old copy would stay.
         EXPECT_EQ(installed_extension_version(ext / "vorn--sheets"), "1.0.29");
         EXPECT_EQ(read_all(ext / "vorn--sheets/.vorn-bundled"), "0.94.21");
         EXPECT_EQ(read_all(ext / ".vorn-bundled-ledger"), "vorn--tavlo\nvorn--project\nvorn--sheets\n");
       }},
      {"user copy with a higher version",
       false,
       [](const fs::path& ext) { user_sheets(ext, R"({"id":"vorn--sheets","version":"1.0.30"})"); },
       {Kind::Installed, Kind::Installed, Kind::UserOwned},
       3,
       [](const fs::path& ext, const Seeded&) {
         EXPECT_EQ(read_all(ext / "vorn--sheets/user.txt"), "mine");
         EXPECT_FALSE(fs::exists(ext / "vorn--sheets/.vorn-bundled"));
         // The id enters the ledger although the bundled package was not put in place.
         EXPECT_EQ(read_all(ext / ".vorn-bundled-ledger"), "vorn--tavlo\nvorn--project\nvorn--sheets\n");
       }},
      {"user copy without a readable version",
       false,
       [](const fs::path& ext) { user_sheets(ext, R"({"id":"vorn--sheets","version":7})"); },
       {Kind::Installed, Kind::Installed, Kind::UserOwned},
       3,
       [](const fs::path& ext, const Seeded&) { EXPECT_EQ(read_all(ext / "vorn--sheets/user.txt"), "mine"); }},
      {"a copy marked by a newer program",
       true,
       [](const fs::path& ext) {
         // 0.95.0 is above the running 0.94.21, and a folder seeded by a newer program is not
         // rolled back. The extra file shows that the content was left alone too.
         write_all(ext / "vorn--tavlo/.vorn-bundled", "0.95.0");
         write_all(ext / "vorn--tavlo/newer.txt", "x");
       },
       {Kind::SeededByNewer, Kind::Current, Kind::Current},
       1,
       [](const fs::path& ext, const Seeded&) {
         EXPECT_EQ(read_all(ext / "vorn--tavlo/.vorn-bundled"), "0.95.0");
         EXPECT_TRUE(fs::exists(ext / "vorn--tavlo/newer.txt"));
       }},
      {"a copy marked by an older program",
       true,
       [](const fs::path& ext) {
         // 0.90.1 is below 0.94.21, which calls for an update. The marker ends with a line end
         // here, although seeding itself writes none.
         write_all(ext / "vorn--sheets/.vorn-bundled", "0.90.1\n");
         write_all(ext / "vorn--sheets/stale.txt", "x");
       },
       {Kind::Current, Kind::Current, Kind::Updated},
       1,
       [](const fs::path& ext, const Seeded&) {
         EXPECT_EQ(read_all(ext / "vorn--sheets/.vorn-bundled"), "0.94.21");
         EXPECT_FALSE(fs::exists(ext / "vorn--sheets/stale.txt"));
       }},
      {"a ledger with blank lines and CR LF",
       false,
       [](const fs::path& ext) { write_all(ext / ".vorn-bundled-ledger", "\r\nvorn--project\r\n\r\n  \n"); },
       {Kind::Installed, Kind::Uninstalled, Kind::Installed},
       3,
       [](const fs::path& ext, const Seeded&) {
         EXPECT_FALSE(fs::exists(ext / "vorn--project"));
         // Ids already recorded keep their place and new ones are appended, so project comes first
         // instead of following table order. Rewriting also drops the blank lines and CRs.
         EXPECT_EQ(read_all(ext / ".vorn-bundled-ledger"), "vorn--project\nvorn--tavlo\nvorn--sheets\n");
       }},
      {"an extensions folder that cannot be made",
       false,
       [](const fs::path& ext) { write_all(ext.parent_path(), "a file where the data folder should be"); },
       {Kind::Failed, Kind::Failed, Kind::Failed},
       3,
       [](const fs::path& ext, const Seeded& s) {
         EXPECT_FALSE(fs::exists(ext / ".vorn-bundled-ledger"));
         for (const auto& line : s.lines) {
           EXPECT_EQ(line.level, log::Level::Warn);
           EXPECT_EQ(line.code, "bundled_extension_seed_failed");
           EXPECT_EQ(line.message, "could not install a bundled extension; it is retried on the next launch");
           EXPECT_NE(field(line, "error"), "<none>");
         }
         EXPECT_EQ(field(s.lines[1], "extension"), "vorn--project");
         // Once the folder can be made, the next start installs all three.
         fs::remove(ext.parent_path());
         // This works only because a failed id is not recorded: an id in the ledger without a
         // folder would come back as Uninstalled.
         EXPECT_EQ(kinds(seed(ext)), (std::vector<Kind>{Kind::Installed, Kind::Installed, Kind::Installed}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir{"vorn-seed"};
    // Neither of the two levels exists yet, so seeding has to create both.
    const fs::path extensions = dir.path() / "data/extensions";
    if (c.after_first) {
      // A failure here ends the whole test, not just this row, since the prepared state that later
      // steps build on is missing.
      ASSERT_EQ(kinds(seed(extensions)), (std::vector<Kind>{Kind::Installed, Kind::Installed, Kind::Installed}));
    }
    c.prepare(extensions);
    Seeded s = seed(extensions);
    EXPECT_EQ(kinds(s), c.expected);
    EXPECT_EQ(s.lines.size(), c.log_lines);
    if (c.check) c.check(extensions, s);
  }
}

}  // namespace
}  // namespace vorn::extensions
