/*
 * Follows files and folders through the trash: moved in with a record, listed, purged by hand or
 * by retention, and restored under a free name. An entry is a folder named by its id with a record
 * `<id>.json` beside it, and many tests check both on disk as well as the returned values. The
 * fixture's clock stands still until a test advances it, so ids, ages and order follow from the
 * steps taken. A move also applies the current retention, so a test that moves items after a long
 * jump in time can lose older entries.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"
#include "trash.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

using namespace vorn;
using namespace vorn::trash;
namespace fs = std::filesystem;

namespace {

struct TempDir : test::TempDir {
  TempDir() : test::TempDir("vorn-trash") {}
};

void write(const fs::path& p, std::string_view text) { test::write_all(p, text); }

// A file that cannot be read gives `<missing>`, so a comparison fails with a readable text and the
// test goes on.
std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

// Leaves `by`, `content_hash` and `file_id` at their defaults, for tests that build a record
// without moving anything.
Entry make_entry(std::string id, std::string original, EntryKind kind, std::uint64_t deleted_at, TrashCause cause,
                 std::uint64_t size) {
  Entry e;
  e.id = std::move(id);
  e.original = std::move(original);
  e.kind = kind;
  e.deleted_at = deleted_at;
  e.cause = cause;
  e.size = size;
  return e;
}

// A space root with its ".vorn" folder, a frozen clock and the default retention.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One level below the temporary folder, which leaves room beside the space for things that
    // links and `..` could reach.
    root = dir.path() / "space";
    fs::create_directories(root / ".vorn");
    // The setting belongs to the whole process and moves apply it, so a smaller limit left by
    // another test would purge entries here. It is reset afterwards for the same reason.
    store_retention(Retention{});
  }
  void TearDown() override { store_retention(Retention{}); }

  Entry move(std::string_view rel, TrashCause cause = TrashCause::LocalDelete, MoveDetails details = {}) {
    auto moved = move_to_trash(root, rel, cause, details, clock.get());
    EXPECT_TRUE(moved) << (moved ? "" : moved.error().display());
    // After a failed move the test goes on with an empty entry, since dereferencing the error
    // result would be undefined.
    return moved ? *moved : Entry{};
  }

  TempDir dir;
  fs::path root;
  // Passed to the calls that need the time, so the age of an entry depends on `advance` and not on
  // how fast the test runs.
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
};

// Thirteen digits of milliseconds since 1970, zero-padded so that ids sort by time as plain text,
// then four hex digits that tell apart entries of the same millisecond.
const std::regex kIdPattern("^[0-9]{13}-[0-9a-f]{4}$");

TEST_F(TrashTest, MovingAFileWritesItsRecordBesideTheEntryFolder) {
  write(root / "notes/a.txt", "hello");
  MoveDetails details{.content_hash = "ab12",
                      .file_id = "0badf00d-0000000001",
                      .by = DeletedBy{.peer = "peer-1", .label = std::nullopt}};
  // Given with a backslash. The entry and its record must hold the path with a forward slash.
  Entry e = move("notes\\a.txt", TrashCause::PeerDelete, details);

  EXPECT_TRUE(std::regex_match(e.id, kIdPattern)) << e.id;
  EXPECT_EQ(e.id.substr(0, 13), fmt::format("{:013}", clock->unix_millis()));
  EXPECT_EQ(e.deleted_at, clock->unix_millis());
  EXPECT_EQ(e.original, "notes/a.txt");
  EXPECT_EQ(e.kind, EntryKind::File);
  EXPECT_EQ(e.size, 5u);
  EXPECT_FALSE(fs::exists(root / "notes/a.txt"));
  // The item lies in the entry folder under its last name alone. The rest of the path is kept only
  // in the record.
  EXPECT_EQ(read(trash_dir(root) / e.id / "a.txt"), "hello");

  // The record on disk: members in their fixed order, pretty-printed, absent members left out.
  std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"id\": \"" +
      e.id +
      "\",\n"
      "  \"original\": \"notes/a.txt\",\n"
      "  \"kind\": \"file\",\n"
      "  \"deleted_at\": " +
      std::to_string(e.deleted_at) +
      ",\n"
      "  \"cause\": \"peer-delete\",\n"
      "  \"by\": {\n"
      "    \"peer\": \"peer-1\"\n"
      "  },\n"
      "  \"size\": 5,\n"
      "  \"content_hash\": \"ab12\",\n"
      "  \"file_id\": \"0badf00d-0000000001\"\n"
      "}";
  // `label` was not set, so `by` holds the peer alone.
  EXPECT_EQ(read(trash_record_path(root, e.id)), expected);
  EXPECT_EQ(read_trash_record(root, e.id), e);
  // Nothing else lies in the trash folder: no leftover temporary record.
  std::set<std::string> names;
  for (auto& d : fs::directory_iterator(trash_dir(root))) names.insert(d.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{e.id, e.id + ".json"}));
}

TEST_F(TrashTest, RecordLayoutWithoutOptionalMembersAndAnEmptyDeleter) {
  Entry e = make_entry("0000000000042-00ff", "docs", EntryKind::Folder, 42, TrashCause::CliFolderDelete, 0);
  // A deleter with no members is written as `{}`, while no deleter at all leaves the member out.
  // The two must stay distinct in the file.
  e.by = DeletedBy{};
  EXPECT_EQ(serialize_entry(e),
            "{\n  \"version\": 1,\n  \"id\": \"0000000000042-00ff\",\n  \"original\": \"docs\",\n"
            "  \"kind\": \"folder\",\n  \"deleted_at\": 42,\n  \"cause\": \"cli-folder-delete\",\n"
            "  \"by\": {},\n  \"size\": 0\n}");
  e.by.reset();
  // Searching for the bare letters is enough, because no other name or value in this record
  // contains `by`.
  EXPECT_EQ(serialize_entry(e).find("by"), std::string::npos);
  EXPECT_EQ(parse_entry(serialize_entry(e)), e);
}

TEST_F(TrashTest, MovingAFolderCountsEveryFileBeneathIt) {
  write(root / "docs/a.txt", "12345");
  write(root / "docs/sub/b.bin", std::string(1000, 'x'));
  fs::create_directories(root / "docs/empty");
  Entry e = move("docs");
  EXPECT_EQ(e.kind, EntryKind::Folder);
  // 5 + 1000 bytes. The empty folder adds nothing.
  EXPECT_EQ(e.size, 1005u);
  EXPECT_EQ(read(trash_dir(root) / e.id / "docs/sub/b.bin"), std::string(1000, 'x'));
  EXPECT_FALSE(fs::exists(root / "docs"));
}

TEST_F(TrashTest, ALinkIsKeptAsAFileOfItsOwnLength) {
  fs::create_directories(dir.path() / "elsewhere");
  write(dir.path() / "elsewhere/big", std::string(5000, 'y'));
  // The target is an absolute path, which is also the text that the link itself stores.
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "link");
  Entry e = move("link");
  EXPECT_EQ(e.kind, EntryKind::File);
  // A link's own size is the length of its target path. Following it would have counted the 5000
  // bytes of the file behind it.
  EXPECT_EQ(e.size, (dir.path() / "elsewhere").string().size());
  EXPECT_TRUE(fs::is_symlink(trash_dir(root) / e.id / "link"));
  // Only the link was moved; what it points to stays where it was.
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere/big"));
}

TEST_F(TrashTest, RefusedAndMissingMovesGiveTheirTexts) {
  write(root / ".vorn/workspace.json", "{}");
  fs::create_directories(dir.path() / "outside");
  write(dir.path() / "outside/secret.txt", "keep");
  // Two links inside the space: one leads out of it, the other back into its own `.vorn` folder.
  // Both have to be seen through, although the paths that use them look harmless.
  fs::create_directory_symlink(dir.path() / "outside", root / "escape");
  fs::create_directory_symlink(root / ".vorn", root / "meta");
  struct Case {
    std::string rel;
    std::string text;
  } cases[] = {
      {".vorn/workspace.json", "refused: Vorn's own `.vorn` folder"},
      {"docs/.VORN/x", "refused: Vorn's own `.vorn` folder"},
      {"missing.txt", "nothing to move: the file is not there"},
      {"../space/x", "refused: parent-directory (`..`) component"},
      {"", "refused: empty path"},
      {"/etc/passwd", "refused: absolute path"},
      {"escape/secret.txt", "refused: a symbolic link leads out of the space"},
      {"meta/workspace.json", "refused: Vorn's own `.vorn` folder"},
  };
  // Rows such as `docs/.VORN/x` name nothing that exists and are still refused for their path, so
  // that check comes before the one for a missing file. The same row shows that `.vorn` is matched
  // at depth and without regard to case.
  for (const auto& c : cases) {
    auto moved = move_to_trash(root, c.rel, TrashCause::LocalDelete, {}, clock.get());
    ASSERT_FALSE(moved) << c.rel;
    EXPECT_EQ(moved.error().display(), c.text) << c.rel;
  }
  // A refusal must come before anything is touched: the files behind the refused paths are intact
  // and no entry was left behind.
  EXPECT_EQ(read(root / ".vorn/workspace.json"), "{}");
  EXPECT_EQ(read(dir.path() / "outside/secret.txt"), "keep");
  EXPECT_TRUE(list_trash_entries(root).empty());
}

TEST_F(TrashTest, TwoMovesInOneMillisecondGetTwoEntries) {
  write(root / "a.txt", "a");
  write(root / "b.txt", "b");
  Entry a = move("a.txt");
  Entry b = move("b.txt");  // the clock has not moved
  EXPECT_EQ(a.deleted_at, b.deleted_at);
  // The time part is the same for both, so the last four digits have to differ.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(read(trash_dir(root) / a.id / "a.txt"), "a");
  EXPECT_EQ(read(trash_dir(root) / b.id / "b.txt"), "b");
}

TEST_F(TrashTest, ClaimingAnIdSkipsTakenRandomParts) {
  fs::path t = trash_dir(root);
  fs::create_directories(t / "0000000000007-00ab");
  // Starts from the random part 00ab, whose folder already exists, so the next number is tried and
  // 00ac is claimed.
  auto id = detail::claim_entry_folder(t, 7, 0x00ab);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "0000000000007-00ac");
  fs::create_directories(t / "0000000000007-ffff");
  // ffff is taken and the count wraps within four digits to 0000. It does not spill into the time
  // part.
  auto wrapped = detail::claim_entry_folder(t, 7, 0xffff);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "0000000000007-0000");
  EXPECT_EQ(detail::make_entry_id(1700000000123, 0x1), "1700000000123-0001");
}

// While alive, the process cannot open one more file: every descriptor below the limit is taken.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // `open` gives the lowest free number. Closing it at once frees the number again and leaves
    // just the knowledge of where the first gap is.
    int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    rlimit tight = saved_;
    // The limit is one more than the highest number allowed. If the lowest free one is 5, a limit
    // of 5 permits 0 to 4, and those are in use.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  // Only the soft limit was lowered, so putting it back needs no special rights.
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The sanitizer runtimes need descriptors of their own for their checks: descriptor starvation is
// not a test of an AddressSanitizer build.
#ifndef __SANITIZE_ADDRESS__
TEST_F(TrashTest, AFailedRecordWritePutsTheItemBack) {
  write(root / "a.txt", "precious");
  // Made beforehand, so the check at the end has a folder to look into.
  fs::create_directories(trash_dir(root));
  // Declared outside the block so that the result outlives the shortage. The checks below open
  // files themselves and need the limit restored first.
  std::expected<Entry, TrashMoveError> moved;
  {
    NoFreeDescriptors starve;  // the record's temporary file cannot be opened
    moved = move_to_trash(root, "a.txt", TrashCause::LocalDelete, {}, clock.get());
  }
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, TrashMoveError::Kind::Record);
  EXPECT_TRUE(moved.error().display().starts_with("could not move it to the trash: could not write the trash record: "))
      << moved.error().display();
  EXPECT_EQ(read(root / "a.txt"), "precious");
  // The entry folder claimed for the move has to go as well, or it would be listed as an
  // unreadable entry.
  EXPECT_TRUE(fs::is_empty(trash_dir(root)));
}
#endif

TEST_F(TrashTest, ListingGivesNewestFirstAndUnreadableRowsById) {
  EXPECT_TRUE(list_trash_entries(root).empty());
  write(root / "a.txt", "a");
  Entry older = move("a.txt");
  // Puts the two entries at different times, so their order in the list does not rest on the
  // random part of the id.
  clock->advance(std::chrono::milliseconds(5));
  write(root / "b.txt", "b");
  Entry newer = move("b.txt");

  fs::path t = trash_dir(root);
  const char* broken[] = {"0000000000001-0001", "0000000000001-0002", "0000000000001-0003", "0000000000001-0004",
                          "0000000000001-0005"};
  // The folder makes the row. What is wrong with its record only decides that the row is
  // unreadable.
  for (auto* id : broken) fs::create_directories(t / id);
  // no record for -0001; corrupt; another id; a duplicate key; text after the object
  write(t / "0000000000001-0002.json", "{not json");
  // A well-formed record whose id is not that of the folder it lies beside, which makes the row
  // unreadable.
  Entry other = older;
  other.id = "0000000000009-9999";
  write(t / "0000000000001-0003.json", serialize_entry(other));
  std::string dup = serialize_entry(older);
  // Position 1 is just after the opening brace, so the object now has `size` twice.
  dup.insert(1, "\n  \"size\": 3,");
  std::string dup_named = dup;
  write(t / "0000000000001-0004.json", dup_named);
  // This record carries the right id, so the text after the object is the only thing wrong with
  // it.
  Entry fifth = older;
  fifth.id = "0000000000001-0005";
  write(t / "0000000000001-0005.json", serialize_entry(fifth) + " x");
  write(t / "stray.json.tmp", "{}");  // files beside the entries are not rows

  auto rows = list_trash_entries(root);
  // Two readable entries and five unreadable ones. The stray file adds no row.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], Listed(newer));
  EXPECT_EQ(rows[1], Listed(older));
  for (int i = 0; i < 5; ++i) {
    // Unreadable rows come after the readable ones, highest id first: i = 0 is `broken[4]`, which
    // ends in 0005.
    EXPECT_EQ(rows[2 + i], Listed(Unreadable{broken[4 - i]})) << i;
    // As JSON, an unreadable row has its id and nothing else.
    EXPECT_EQ(util::write_json_compact(listed_to_json(rows[2 + i])), std::string("{\"id\":\"") + broken[4 - i] + "\"}");
  }
}

TEST_F(TrashTest, RecordsAreReadStrictly) {
  Entry base = make_entry("0000000000001-0001", "a.txt", EntryKind::File, 1, TrashCause::LocalDelete, 3);
  // Left without its closing brace, so a case can add further members before closing it.
  const std::string good = R"({"version":1,"id":"0000000000001-0001","original":"a.txt","kind":"file",)"
                           R"("deleted_at":1,"cause":"local-delete","size":3)";
  EXPECT_EQ(parse_entry(good + "}"), base);
  // Unknown members and white space after the object are accepted, unlike other text there.
  EXPECT_EQ(parse_entry(good + ",\"extra\":[1,2]}  \n"), base);
  // An optional member that is null reads the same as one that is absent.
  EXPECT_EQ(parse_entry(good + ",\"by\":null,\"content_hash\":null,\"file_id\":null}"), base);
  Entry with_by = base;
  with_by.by = DeletedBy{.peer = std::nullopt, .label = "Laptop"};
  EXPECT_EQ(parse_entry(good + ",\"by\":{\"label\":\"Laptop\",\"peer\":null}}"), with_by);

  // Each text departs from an accepted record in one respect. The row with no remark lacks
  // `version`. `"size":3` is the last 8 characters of `good`, so cutting 8 removes that member and
  // another form of it can be put in its place.
  const std::string bad[] = {
      good,                                               // unterminated
      good + "} x",                                       // text after the object
      good + ",\"size\":4}",                              // duplicate key
      good + ",\"by\":{\"peer\":\"a\",\"peer\":\"b\"}}",  // duplicate inside "by"
      R"({"id":"0000000000001-0001","original":"a.txt","kind":"file","deleted_at":1,"cause":"local-delete","size":3})",
      good.substr(0, good.size() - 8) + "\"size\":-3}",   // negative size
      good.substr(0, good.size() - 8) + "\"size\":3.0}",  // float size
      good + ",\"by\":\"peer\"}",                         // by of the wrong type
      good + ",\"file_id\":7}",                           // optional of the wrong type
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_entry(text)) << text;
  std::string kind_link = good + "}";
  // The search includes the quotes, 6 characters in all, so it finds the value of `kind`.
  kind_link.replace(kind_link.find("\"file\""), 6, "\"link\"");
  EXPECT_FALSE(parse_entry(kind_link));
  std::string unknown_cause = good + "}";
  // The new text has the form of a cause but is not a known one, and it must not be read as some
  // default.
  unknown_cause.replace(unknown_cause.find("local-delete"), 12, "user-delete");
  EXPECT_FALSE(parse_entry(unknown_cause));
  std::string big_version = good + "}";
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. It must be refused and not
  // wrap to 0.
  big_version.replace(big_version.find("\"version\":1"), 11, "\"version\":4294967296");
  EXPECT_FALSE(parse_entry(big_version));
}

TEST_F(TrashTest, PurgingAnEntry) {
  write(root / "a.txt", "a");
  Entry e = move("a.txt");
  // As paths, the empty id and `.` would mean the trash folder itself and `..` its parent, and the
  // others contain a separator. They are refused for their form, with a text different from that
  // for an entry that is merely absent.
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "../x"}) {
    auto r = purge_trash_entry(root, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "not a trash entry") << id;
  }
  EXPECT_EQ(purge_trash_entry(root, "0000000000000-0000").error(), "no such trash entry");

  ASSERT_TRUE(purge_trash_entry(root, e.id));
  // Both halves have to go, the folder and the record beside it.
  EXPECT_FALSE(fs::exists(trash_dir(root) / e.id));
  EXPECT_FALSE(fs::exists(trash_record_path(root, e.id)));

  // An entry whose record is already gone, or never readable, can still be purged.
  fs::create_directories(trash_dir(root) / "0000000000001-0001/x");
  EXPECT_TRUE(purge_trash_entry(root, "0000000000001-0001"));
  EXPECT_TRUE(list_trash_entries(root).empty());
}

TEST_F(TrashTest, RetentionKeepsAnEntryExactlyAtTheAgeLimit) {
  write(root / "old.txt", "o");
  Entry old_one = move("old.txt");
  // One millisecond between the two entries is what puts them on different sides of the limit
  // below.
  clock->advance(std::chrono::milliseconds(1));
  write(root / "edge.txt", "e");
  Entry edge = move("edge.txt");
  // An unreadable entry from long ago is neither counted nor purged.
  fs::create_directories(trash_dir(root) / "0000000000001-0001");

  clock->advance(std::chrono::milliseconds(7 * kMillisPerDay));  // edge is exactly 7 days old
  // `old_one` is now 7 days and 1 ms old and goes, while `edge` is exactly 7 days old and stays.
  // The size limit of 1 GiB plays no part.
  auto deleted = purge_past_retention(root, 1'073'741'824, 7, clock.get());
  EXPECT_EQ(deleted, std::vector<std::string>{old_one.id});
  auto rows = list_trash_entries(root);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(listed_id(rows[0]), edge.id);
  EXPECT_EQ(rows[1], Listed(Unreadable{"0000000000001-0001"}));

  // One more millisecond takes `edge` past the limit too.
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(purge_past_retention(root, 1'073'741'824, 7, clock.get()), std::vector<std::string>{edge.id});
}

TEST_F(TrashTest, RetentionBySizeKeepsTheNewestEntry) {
  std::vector<std::string> ids;
  // `c` is the newest and, with 100 bytes, larger by itself than the limit of 50 used below.
  for (auto [name, size] : {std::pair{"a", 10}, {"b", 10}, {"c", 100}}) {
    write(root / name, std::string(static_cast<std::size_t>(size), 'x'));
    ids.push_back(move(name).id);
    clock->advance(std::chrono::milliseconds(1));
  }
  // Newest alone is over the limit: every older entry goes, the newest stays.
  EXPECT_EQ(purge_past_retention(root, 50, 30, clock.get()), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(list_trash_entries(root).size(), 1u);
  // Past the age limit the newest goes as well.
  clock->advance(std::chrono::milliseconds(30 * kMillisPerDay + 1));
  // The exception for the newest entry holds for size only. Age removes it like the others.
  EXPECT_EQ(purge_past_retention(root, 50, 30, clock.get()), std::vector<std::string>{ids[2]});
}

TEST_F(TrashTest, RetentionBySizeStopsOnceTheRestFits) {
  std::vector<std::string> ids;
  for (auto name : {"a", "b", "c"}) {
    write(root / name, std::string(10, 'x'));
    ids.push_back(move(name).id);
    clock->advance(std::chrono::milliseconds(1));
  }
  // 30 bytes are over 25. Removing the oldest leaves 20, which fits, so the second entry stays.
  EXPECT_EQ(purge_past_retention(root, 25, 30, clock.get()), std::vector<std::string>{ids[0]});
  // The remaining 20 bytes are exactly at the limit, and that still fits.
  EXPECT_EQ(purge_past_retention(root, 20, 30, clock.get()), std::vector<std::string>{});
}

TEST_F(TrashTest, MovingAppliesTheCurrentRetentionAndLogsIt) {
  write(root / "old.txt", "o");
  Entry old_one = move("old.txt");
  // One day more than the default of 30, so the first entry is past retention when the next move
  // comes.
  clock->advance(std::chrono::milliseconds(31 * kMillisPerDay));
  // Starts after the first move, so just the lines of the second one are caught.
  log::Capture capture;
  write(root / "new.txt", "n");
  // No purge is called here: the move itself removes the old entry and keeps its own.
  Entry fresh = move("new.txt");
  auto rows = list_trash_entries(root);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(listed_id(rows[0]), fresh.id);
  // Stops the test when the line is missing; otherwise the loop below would check nothing and
  // pass.
  ASSERT_EQ(capture.count_code("trash_retention"), 1u);
  for (const auto& line : capture.entries()) {
    if (line.code != "trash_retention") continue;
    EXPECT_EQ(line.level, log::Level::Info);
    EXPECT_EQ(line.area, "TRASH");
    EXPECT_EQ(line.message, "deleted for good, past retention");
    EXPECT_EQ(line.fields, (std::vector<std::pair<std::string, std::string>>{{"count", "1"}}));
  }
  (void)old_one;
}

TEST_F(TrashTest, RestoringPicksAFreeName) {
  write(root / "notes/a.txt", "v1");
  Entry first = move("notes/a.txt");
  write(root / "notes/a.txt", "v2");
  Entry second = move("notes/a.txt");
  write(root / "notes/a.txt", "v3");
  // Three entries now share one original path. They are restored as third, first, second, which
  // shows that the name depends on what is in the way and not on the age of the entry.
  Entry third = move("notes/a.txt");

  // Nothing in the way: back under its own name.
  EXPECT_EQ(restore_trash_entry(root.string(), third.id).value_or("?"), "notes/a.txt");
  EXPECT_EQ(restore_trash_entry(root.string(), first.id).value_or("?"), "notes/a (restored).txt");
  EXPECT_EQ(restore_trash_entry(root.string(), second.id).value_or("?"), "notes/a (restored, 2).txt");
  EXPECT_EQ(read(root / "notes/a.txt"), "v3");
  EXPECT_EQ(read(root / "notes/a (restored).txt"), "v1");
  EXPECT_EQ(read(root / "notes/a (restored, 2).txt"), "v2");
  // A restored entry leaves the trash completely, with its folder and its record.
  for (const Entry* e : {&first, &second, &third}) {
    EXPECT_FALSE(fs::exists(trash_dir(root) / e->id));
    EXPECT_FALSE(fs::exists(trash_record_path(root, e->id)));
  }
  EXPECT_TRUE(list_trash_entries(root).empty());
}

TEST_F(TrashTest, RestoreNamesForFoldersDotFilesAndMissingParents) {
  // The mark goes before the extension of a file, as in `notes (restored).md`. A folder has no
  // extension, so `release.2` stays whole, and the leading dot of `.env` does not start one.
  struct Case {
    std::string original;
    bool folder;
    std::string restored;
  } cases[] = {
      {"release.2", true, "release.2 (restored)"},
      {".env", false, ".env (restored)"},
      {"deep/er/notes.md", false, "deep/er/notes (restored).md"},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      write(root / c.original / "inner.txt", "x");
    } else {
      write(root / c.original, "x");
    }
    Entry e = move(c.original);
    // Something new takes the old name once the item is in the trash, so restoring has to find
    // another.
    if (c.folder) {
      fs::create_directories(root / c.original);
    } else {
      write(root / c.original, "taken");
    }
    auto back = restore_trash_entry(root.string(), e.id);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.restored);
    EXPECT_TRUE(fs::exists(root / c.restored));
  }
  // A parent folder that went away is made again.
  write(root / "gone/x.txt", "x");
  Entry e = move("gone/x.txt");
  // The folder was left empty by the move. With it gone, restoring has to create it before the
  // file can go back.
  fs::remove_all(root / "gone");
  EXPECT_EQ(restore_trash_entry(root.string(), e.id).value_or("?"), "gone/x.txt");
  EXPECT_EQ(read(root / "gone/x.txt"), "x");
}

TEST_F(TrashTest, RestoreRefusals) {
  fs::path t = trash_dir(root);
  // No readable record.
  fs::create_directories(t / "0000000000001-0001");
  EXPECT_EQ(restore_trash_entry(root.string(), "0000000000001-0001").error(),
            "this trash entry has no readable record");
  EXPECT_EQ(restore_trash_entry(root.string(), "nope").error(), "no such trash entry");
  EXPECT_EQ(restore_trash_entry(root.string(), "a/b").error(), "not a trash entry");

  // Writes a valid record beside an entry folder that stays empty until the test puts an item into
  // it. This way a record can name a path that a real move would have refused.
  auto plant = [&](const std::string& id, const std::string& original) {
    fs::create_directories(t / id);
    Entry e = make_entry(id, original, EntryKind::File, 1, TrashCause::LocalDelete, 1);
    write(t / (id + ".json"), serialize_entry(e));
  };
  plant("0000000000002-0001", "../outside.txt");
  write(t / "0000000000002-0001/outside.txt", "x");
  // The item is in place, so the path in the record is the only reason to refuse. A record's path
  // is checked again on restore and not taken as it stands.
  EXPECT_EQ(restore_trash_entry(root.string(), "0000000000002-0001").error(), "parent-directory (`..`) component");
  EXPECT_FALSE(fs::exists(dir.path() / "outside.txt"));

  plant("0000000000002-0002", "");
  EXPECT_EQ(restore_trash_entry(root.string(), "0000000000002-0002").error(), "the record names no file");
  plant("0000000000002-0003", "a.txt");
  // The record and its path are fine this time, but no item was put into the folder.
  EXPECT_EQ(restore_trash_entry(root.string(), "0000000000002-0003").error(), "the trash entry is empty");

  // A parent that is a link out of the space is not followed.
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "escape");
  plant("0000000000002-0004", "escape/x.txt");
  write(t / "0000000000002-0004/x.txt", "x");
  // The path has no `..` in it. The refusal comes from finding out where the link `escape` leads.
  EXPECT_EQ(restore_trash_entry(root.string(), "0000000000002-0004").error(), std::string(kOutsideThroughLink));
  EXPECT_FALSE(fs::exists(dir.path() / "outside/x.txt"));
  // A refused restore leaves the item in the trash, where it can still be reached.
  EXPECT_TRUE(fs::exists(t / "0000000000002-0004/x.txt"));
}

TEST_F(TrashTest, TrashRestoreBodyAnswersTheNameAsAJsonString) {
  write(root / "a.txt", "a");
  Entry e = move("a.txt");
  write(root / "a.txt", "b");
  auto answer = trash_restore_body(root.string(), e.id);
  ASSERT_TRUE(answer);
  // The answer is a bare JSON string with its quotes, and it gives the name really used, which
  // here is not the original one.
  EXPECT_EQ(util::write_json_compact(*answer), "\"a (restored).txt\"");
  // The first restore used up the entry, so asking again is an error.
  EXPECT_EQ(trash_restore_body(root.string(), e.id).error(), "no such trash entry");
}

TEST_F(TrashTest, TrashRestoreCommandRunsOnTheBlockingPool) {
  write(root / "a.txt", "a");
  Entry e = move("a.txt");
  // One thread of each kind is enough for the command to finish.
  auto rt = runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1, .clock = nullptr});
  ASSERT_TRUE(rt) << rt.error();
  // The result has two layers: the outer one tells whether the task ran, the inner one whether the
  // restore worked. That is why the value below is dereferenced twice.
  auto answer = (*rt)->block_on(trash_restore(root.string(), e.id));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(**answer, util::Json("a.txt"));
  auto again = (*rt)->block_on(trash_restore(root.string(), e.id));
  // Asking again still runs as a task, so the outer layer holds a value and the refusal is found
  // in the inner one.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error(), "no such trash entry");
}

}  // namespace
