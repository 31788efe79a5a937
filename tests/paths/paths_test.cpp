/*
 * Checks the path helpers against literal expected values: where the data directory falls for
 * given environment values, which entries of a folder are listed as extensions, how different
 * spellings of a path become one key, how text is lowercased, and how the states folder is made.
 * Each environment case sits in its own block, so its scoped variables end before the next case
 * sets them again.
 */
#include "paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using EnvVar = test::ScopedEnv;
namespace testing = ::vorn::test;

TEST(Paths, DataDirFollowsTheEnvironment) {
  {
    EnvVar data("VORN_DATA_DIR", "/srv/data");
    EnvVar xdg("XDG_CONFIG_HOME", "/nonexistent-config");
    EXPECT_EQ(paths::data_dir(), fs::path("/srv/data"));
    EXPECT_EQ(paths::extensions_dir(), fs::path("/srv/data/extensions"));
  }
  {
    // A variable that is set but empty still counts as set: the answer is an empty path, not the
    // configuration folder.
    EnvVar data("VORN_DATA_DIR", "");
    EXPECT_EQ(paths::data_dir(), fs::path());
  }
  {
    // The byte 0xff cannot occur in UTF-8, so this value is passed over and the XDG folder is used
    // instead.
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
  fs::create_directory_symlink(t.path() / "b", t.path() / "link");
  // The hidden folder and the plain file are left out, while a symlink to a directory counts as
  // one.
  EXPECT_EQ(paths::list_extension_dirs(t.path()), (std::vector<std::string>{"A", "b", "link"}));
  EXPECT_TRUE(paths::list_extension_dirs(t.path() / "missing").empty());
}

TEST(Paths, Keys) {
  EXPECT_EQ(paths::path_match_key("C:\\Users\\Me\\Space\\Notes\\"), "c:/users/me/space/notes");
  EXPECT_EQ(paths::path_match_key("c:/users/me/space/notes"), "c:/users/me/space/notes");
  EXPECT_EQ(paths::path_match_key("/W/Ünïcode/ÉTÉ//"), "/w/ünïcode/été");
  EXPECT_EQ(paths::os_path_key("\\\\?\\UNC\\server\\share\\a.md"), "//server/share/a.md");
  EXPECT_EQ(paths::os_path_key("\\\\?\\C:\\Space\\a.md"), "C:/Space/a.md");
  EXPECT_EQ(paths::os_path_key("C:\\Space\\A.md"), "C:/Space/A.md");
  // Too short to hold the whole verbatim prefix, so nothing is stripped and only the slashes turn.
  EXPECT_EQ(paths::os_path_key("\\\\?"), "//?");
}

TEST(Paths, UnicodeLowerCase) {
  EXPECT_EQ(paths::unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(paths::unicode_lower("ΣΑ"), "σα");
  EXPECT_EQ(paths::unicode_lower("İ"), "i\xcc\x87");  // i + combining dot above
  EXPECT_EQ(paths::unicode_lower("ÀÉÎÕÜ ЖЯ"), "àéîõü жя");
  EXPECT_EQ(paths::lossy_utf8("a\xff"), "a\xef\xbf\xbd");
}

TEST(Paths, EnsureStatesDir) {
  TempDir t;
  ASSERT_TRUE(paths::ensure_states_dir(t.path()));
  EXPECT_TRUE(fs::is_directory(t.path() / ".vorn" / "states"));
  ASSERT_TRUE(paths::ensure_states_dir(t.path()));
  testing::write_all(t.path() / "file", "x");
  // The parent is a regular file, so no directory can be made below it.
  auto bad = paths::ensure_states_dir(t.path() / "file");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
}

}  // namespace
}  // namespace vorn
