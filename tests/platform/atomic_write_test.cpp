/*
 * Checks that files written through the platform layer appear whole under their final name, with
 * no temporary left beside them. Each test works in a temporary folder of its own and compares
 * both the contents and the sorted list of names afterwards. The unflushed and new-file writers
 * run on the disk and, where /dev/shm exists, in memory too. The retry tests pass their own pause
 * function to the rename loop, so they can count its pauses or clear the obstacle during one.
 * Sized reads are held against plain reads for both contents and errors.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/test_support.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using TempDir = test::TempDir;
namespace testing = ::vorn::test;

// Directory iteration has no fixed order, hence the sort. Hidden names are listed too, so a
// leftover ".vorn.tmp." file would make the comparisons fail.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, ReplacesAndLeavesNoTemporary) {
  TempDir t;
  auto target = t.path() / "a.txt";
  ASSERT_TRUE(platform::atomic_write(target, "one"));
  ASSERT_TRUE(platform::atomic_write(target, "two"));
  EXPECT_EQ(testing::read_all(target), "two");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"a.txt"});
}

TEST(AtomicWrite, Errors) {
  TempDir t;
  auto missing = platform::atomic_write(t.path() / "no" / "such" / "a.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to write temp bytes: No such file or directory");
  // The empty path and the root must both be refused with the same sentence.
  for (const char* p : {"", "/"}) {
    auto r = platform::atomic_write(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "File has no parent directory");
  }
  // The temporary has to sit in the target's own folder, because a rename cannot cross file
  // systems.
  auto tmp = platform::temp_sibling_path(t.path() / "x.json");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->parent_path(), t.path());
  std::string name = tmp->filename().string();
  // The prefix ".vorn.tmp." has 10 characters and a UUID in text form has 36.
  ASSERT_EQ(name.size(), 10u + 36u);
  EXPECT_EQ(name.substr(0, 10), ".vorn.tmp.");
  // Within the UUID, 8 digits, a dash, 4 digits and a dash come first, so the version digit is at
  // index 14, which is index 24 of the name.
  EXPECT_EQ(name[10 + 14], '4');  // version nibble
}

// Unflushed writes of new and of existing files, on the disk and on a memory file system (which
// make their anonymous files differently), leave whole files and nothing else; one flush then
// covers them.
TEST(AtomicWrite, UnflushedWritesAppearWholeAndLeaveNoTemporary) {
  std::vector<std::string> bases = {fs::temp_directory_path().string()};
  if (fs::is_directory("/dev/shm")) bases.push_back("/dev/shm");
  for (const auto& base : bases) {
    // Set before TempDir is created, so that the folder lands under base. Being declared first, it
    // is also undone last, after the folder is gone.
    testing::ScopedEnv tmp("TMPDIR", base);
    TempDir t;
    const std::string big(200000, 'b');
    ASSERT_TRUE(platform::write_unflushed(t.path() / "new.crdt", "first")) << base;
    ASSERT_TRUE(platform::write_unflushed(t.path() / "big.crdt", big)) << base;
    ASSERT_TRUE(platform::write_unflushed(t.path() / "new.crdt", "second")) << base;  // replaces
    // A single call after the three writes; it takes the folder, not the separate files.
    ASSERT_TRUE(platform::sync_file_system(t.path())) << base;
    EXPECT_EQ(testing::read_all(t.path() / "new.crdt"), "second") << base;
    EXPECT_EQ(testing::read_all(t.path() / "big.crdt"), big) << base;
    EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"big.crdt", "new.crdt"})) << base;

    auto missing = platform::write_unflushed(t.path() / "no" / "a.crdt", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to write temp bytes: No such file or directory");
    auto unflushable = platform::sync_file_system(t.path() / "no");
    ASSERT_FALSE(unflushable);
    EXPECT_EQ(unflushable.error(),
              "Could not flush the file system of " + (t.path() / "no").string() + ": No such file or directory");
  }
  EXPECT_EQ(platform::write_unflushed("", "x").error(), "File has no parent directory");
}

// New files written into one open folder appear whole, a taken name keeps its file, and no
// temporary is left, on the disk and on a memory file system.
TEST(AtomicWrite, NewFilesInAnOpenFolderNeverReplaceOne) {
  std::vector<std::string> bases = {fs::temp_directory_path().string()};
  if (fs::is_directory("/dev/shm")) bases.push_back("/dev/shm");
  using Outcome = platform::NewFilesFolder::Outcome;
  for (const auto& base : bases) {
    testing::ScopedEnv tmp("TMPDIR", base);
    TempDir t;
    auto folder = platform::NewFilesFolder::open(t.path());
    ASSERT_TRUE(folder) << base;
    const std::string big(200000, 'b');
    EXPECT_EQ(folder->write_new("a.crdt", "first"), Outcome::Written) << base;
    EXPECT_EQ(folder->write_new("big.crdt", big), Outcome::Written) << base;
    // The second write to a name reports Taken, and the read below shows that "first" is still
    // there.
    EXPECT_EQ(folder->write_new("a.crdt", "second"), Outcome::Taken) << base;
    // Empty contents still count as a file: the name must appear in the listing.
    EXPECT_EQ(folder->write_new("empty.crdt", ""), Outcome::Written) << base;
    EXPECT_EQ(testing::read_all(t.path() / "a.crdt"), "first") << base;
    EXPECT_EQ(testing::read_all(t.path() / "big.crdt"), big) << base;
    EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a.crdt", "big.crdt", "empty.crdt"})) << base;
  }
  EXPECT_FALSE(platform::NewFilesFolder::open("/no/such/folder"));
}

// A read sized by a listing gives what reading the whole file gives, whatever the file's size is
// by then; the errors are the same.
TEST(ReadFile, ASizeFromAListingReadsTheWholeFileAsItIsNow) {
  TempDir t;
  const std::string text(5000, 'x');
  testing::write_all(t.path() / "f", text);
  testing::write_all(t.path() / "empty", "");
  // The listed size is only a hint. With 4999 the last byte must still be read, with 100000
  // nothing may be added to the 5000 bytes, and the empty file must give "" even when 5000 were
  // announced.
  for (std::uint64_t listed : {5000ULL, 0ULL, 1ULL, 4999ULL, 5001ULL, 100000ULL}) {
    auto r = platform::read_file_of_size(t.path() / "f", listed);
    ASSERT_TRUE(r) << listed;
    EXPECT_EQ(*r, text) << listed;
    auto e = platform::read_file_of_size(t.path() / "empty", listed);
    ASSERT_TRUE(e) << listed;
    EXPECT_EQ(*e, "") << listed;
  }
  // A folder and an absent name fail in different ways; each must give the same code and message
  // as read_file.
  for (const fs::path& bad : {t.path(), t.path() / "absent"}) {
    auto r = platform::read_file_of_size(bad, 10);
    auto w = platform::read_file(bad);
    ASSERT_FALSE(r);
    ASSERT_FALSE(w);
    EXPECT_EQ(r.error().code, w.error().code);
    EXPECT_EQ(r.error().message, w.error().message);
  }
}

TEST(AtomicWrite, ReplaceGivesUpAfterTwentyAttempts) {
  TempDir t;
  // A non-empty folder in the target's place refuses every rename.
  auto target = t.path() / "target";
  testing::write_all(target / "inner", "old");
  auto temp = t.path() / ".vorn.tmp.test";
  testing::write_all(temp, "new");
  std::vector<std::chrono::milliseconds> pauses;
  auto r =
      platform::detail::replace_with_retry(temp, target, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(r);
  // Twenty attempts have 19 gaps between them, each asking for 5 ms. The callback only records the
  // request, so the test does not sleep.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(19, std::chrono::milliseconds(5)));
  EXPECT_EQ(r.error().rfind("atomic replace of " + target.string() + " failed after 20 attempts: ", 0), 0u)
      << r.error();
  // Giving up removes the temporary and leaves what stood in the target's place untouched.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(testing::read_all(target / "inner"), "old");
}

TEST(AtomicWrite, ReplaceSucceedsOnceTheObstacleGoes) {
  TempDir t;
  auto target = t.path() / "target";
  testing::write_all(target / "inner", "old");
  auto temp = t.path() / ".vorn.tmp.test";
  testing::write_all(temp, "new");
  int pauses = 0;
  auto r = platform::detail::replace_with_retry(temp, target, [&](std::chrono::milliseconds) {
    // The folder goes during the third pause, so the fourth attempt succeeds and no further pause
    // is asked for.
    if (++pauses == 3) fs::remove_all(target);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(testing::read_all(target), "new");
}

}  // namespace
}  // namespace vorn
