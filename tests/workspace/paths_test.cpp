/*
 * Exercises path keys, data folder lookup, atomic file replacement, newline-normalising reads and
 * CRDT sidecar names, mostly against real files in a temporary folder. Environment variables are
 * set through scoped objects, so one case does not leak into the next. The retry tests pass in
 * their own pause function, which lets them count the waits, or change the disk during one,
 * without sleeping.
 */
#include "paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "crdt/bridge.hpp"
#include "crdt/state_file.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using EnvVar = testing::ScopedEnv;

TEST(Paths, DataDirFollowsTheEnvironment) {
  {
    EnvVar data("VORN_DATA_DIR", "/srv/data");
    // Points somewhere else on purpose: if it took precedence over VORN_DATA_DIR, the next check
    // would show it.
    EnvVar xdg("XDG_CONFIG_HOME", "/nonexistent-config");
    EXPECT_EQ(paths::data_dir(), fs::path("/srv/data"));
    EXPECT_EQ(paths::extensions_dir(), fs::path("/srv/data/extensions"));
  }
  {
    EnvVar data("VORN_DATA_DIR", "");
    EXPECT_EQ(paths::data_dir(), fs::path());
  }
  {
    // The byte 0xff never occurs in UTF-8, so the value is passed over and the config folder is
    // used, with the application's own folder name appended.
    EnvVar data("VORN_DATA_DIR", "/bad\xff");
    EnvVar xdg("XDG_CONFIG_HOME", "/home/u/.cfg");
    EXPECT_EQ(paths::data_dir(), fs::path("/home/u/.cfg/io.vorn.app"));
  }
  {
    EnvVar data("VORN_DATA_DIR", nullptr);
    EnvVar xdg("XDG_CONFIG_HOME", "/home/u/.cfg");
    EXPECT_EQ(paths::extensions_dir(), fs::path("/home/u/.cfg/io.vorn.app/extensions"));
  }
}

TEST(Paths, ListExtensionDirs) {
  TempDir t;
  fs::create_directories(t.path() / "b");
  fs::create_directories(t.path() / ".hidden");
  fs::create_directories(t.path() / "A");
  testing::write_all(t.path() / "c.txt", "x");
  // A link that leads to a folder is listed like a folder, while the hidden folder and the plain
  // file are left out.
  fs::create_directory_symlink(t.path() / "b", t.path() / "link");
  // The order is by byte value, so the capital A comes before b.
  EXPECT_EQ(paths::list_extension_dirs(t.path()), (std::vector<std::string>{"A", "b", "link"}));
  // A missing folder is an empty list, not an error.
  EXPECT_TRUE(paths::list_extension_dirs(t.path() / "missing").empty());
}

TEST(Paths, Keys) {
  // This key folds case, turns backslashes into slashes and drops trailing slashes, so different
  // spellings of one folder compare equal. os_path_key below keeps the case.
  EXPECT_EQ(paths::path_match_key("C:\\Users\\Me\\Space\\Notes\\"), "c:/users/me/space/notes");
  EXPECT_EQ(paths::path_match_key("c:/users/me/space/notes"), "c:/users/me/space/notes");
  EXPECT_EQ(paths::path_match_key("/W/Ünïcode/ÉTÉ//"), "/w/ünïcode/été");
  EXPECT_EQ(paths::os_path_key("\\\\?\\UNC\\server\\share\\a.md"), "//server/share/a.md");
  EXPECT_EQ(paths::os_path_key("\\\\?\\C:\\Space\\a.md"), "C:/Space/a.md");
  EXPECT_EQ(paths::os_path_key("C:\\Space\\A.md"), "C:/Space/A.md");
  // Too short to be that prefix, so only the slashes are turned.
  EXPECT_EQ(paths::os_path_key("\\\\?"), "//?");
}

TEST(Paths, UnicodeLowerCase) {
  EXPECT_EQ(paths::unicode_lower("ΟΔΟΣ"), "οδος");      // final sigma
  // Here a letter follows the sigma, so it takes the ordinary form.
  EXPECT_EQ(paths::unicode_lower("ΣΑ"), "σα");
  // Lowering can lengthen the text: two bytes go in and three come out, so the result cannot be
  // assumed to fit in place.
  EXPECT_EQ(paths::unicode_lower("İ"), "i\xcc\x87");  // i + combining dot above
  EXPECT_EQ(paths::unicode_lower("ÀÉÎÕÜ ЖЯ"), "àéîõü жя");
  EXPECT_EQ(paths::lossy_utf8("a\xff"), "a\xef\xbf\xbd");
}

TEST(Paths, EnsureStatesDir) {
  TempDir t;
  ASSERT_TRUE(paths::ensure_states_dir(t.path()));
  EXPECT_TRUE(fs::is_directory(t.path() / ".vorn" / "states"));
  // Calling again with the folders already there succeeds.
  ASSERT_TRUE(paths::ensure_states_dir(t.path()));
  // A plain file where the space folder should be makes creating the subfolders impossible.
  testing::write_all(t.path() / "file", "x");
  auto bad = paths::ensure_states_dir(t.path() / "file");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
}

// ---- atomic write and state-file paths ----

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, ReplacesAndLeavesNoTemporary) {
  TempDir t;
  auto target = t.path() / "a.txt";
  ASSERT_TRUE(platform::atomic_write(target, "one"));
  ASSERT_TRUE(platform::atomic_write(target, "two"));
  EXPECT_EQ(testing::read_all(target), "two");
  // The finished write leaves only the target in the folder.
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"a.txt"});
}

TEST(AtomicWrite, Errors) {
  TempDir t;
  auto missing = platform::atomic_write(t.path() / "no" / "such" / "a.txt", "x");
  ASSERT_FALSE(missing);
  // Missing parent folders are not created; the write fails already at the temporary file.
  EXPECT_EQ(missing.error(), "Failed to write temp bytes: No such file or directory");
  for (const char* p : {"", "/"}) {
    auto r = platform::atomic_write(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "File has no parent directory");
  }
  auto tmp = platform::temp_sibling_path(t.path() / "x.json");
  ASSERT_TRUE(tmp);
  // The temporary file has to share the target's folder, because a rename is atomic only within
  // one file system.
  EXPECT_EQ(tmp->parent_path(), t.path());
  std::string name = tmp->filename().string();
  // The prefix has 10 characters and the UUID 36: 32 hex digits and 4 hyphens. Its version digit
  // sits at index 14, after 8 + 1 + 4 + 1 characters.
  ASSERT_EQ(name.size(), 10u + 36u);
  EXPECT_EQ(name.substr(0, 10), ".vorn.tmp.");
  EXPECT_EQ(name[10 + 14], '4');  // version nibble
}

TEST(AtomicWrite, ReplaceGivesUpAfterTwentyAttempts) {
  TempDir t;
  // A non-empty folder in the target's place refuses every rename.
  auto target = t.path() / "target";
  testing::write_all(target / "inner", "old");
  auto temp = t.path() / ".vorn.tmp.test";
  testing::write_all(temp, "new");
  std::vector<std::chrono::milliseconds> pauses;
  auto r = platform::detail::replace_with_retry(temp, target, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(r);
  // Twenty attempts have 19 gaps between them, and there is no pause after the last, so giving up
  // costs 19 × 5 = 95 ms of waiting.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(19, std::chrono::milliseconds(5)));
  // rfind with position 0 tests for a prefix; the system's own reason follows it and is not
  // pinned.
  EXPECT_EQ(r.error().rfind("atomic replace of " + target.string() + " failed after 20 attempts: ", 0), 0u)
      << r.error();
  // Giving up also removes the temporary file, so failed writes do not pile up.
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
    // The folder goes during the third pause, so attempts one to three fail and the fourth
    // succeeds without a further pause.
    if (++pauses == 3) fs::remove_all(target);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(testing::read_all(target), "new");
}

TEST(AtomicWrite, ReadTextLf) {
  TempDir t;
  // Only the pair \r\n collapses to \n; a lone \r stays, including the one at the very end.
  testing::write_all(t.path() / "a.txt", "one\r\ntwo\rthree\r\n\r");
  auto text = crdt::read_text_lf(t.path() / "a.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one\ntwo\rthree\n\r");
  testing::write_all(t.path() / "b.txt", "\xef\xbb\xbf bom stays\r\n");
  // The byte order mark is kept as content.
  EXPECT_EQ(*crdt::read_text_lf(t.path() / "b.txt"), "\xef\xbb\xbf bom stays\n");
  // 0xc3 opens a two-byte character whose second byte is missing, so the text is refused rather
  // than repaired.
  testing::write_all(t.path() / "bad.txt", "a\xc3");
  auto bad = crdt::read_text_lf(t.path() / "bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, std::errc::illegal_byte_sequence);
  auto missing = crdt::read_text_lf(t.path() / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST(StateFile, SidecarPath) {
  log::Capture capture;
  auto none = crdt::sidecar_path("", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto p = crdt::sidecar_path("/space", "3f9a1c2e-0000000001");
  // The outer layer tells failure from success, the inner one whether there is a path at all;
  // hence the double dereference below.
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ(**p, fs::path("/space/.vorn/states/3f9a1c2e-0000000001.crdt"));
  // Nothing logged so far, so the count of one at the end belongs to the refused call alone.
  EXPECT_FALSE(capture.has_code("empty_file_id_refused"));
  auto refused = crdt::sidecar_path("/space", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refusing to resolve a CRDT sidecar for an empty file id (space /space): an empty id names `.crdt`, "
            "which every other empty-id file would share");
  EXPECT_EQ(capture.count_code("empty_file_id_refused"), 1u);
}

}  // namespace
}  // namespace vorn
