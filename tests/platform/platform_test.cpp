/*
 * Checks the platform layer's folder lookup, random identifiers, file replacement and private
 * folders, and the format and capture of log lines. The folder test changes environment variables
 * step by step and asks again after each change, so its steps depend on their order. The file
 * tests work in folders named after the process id and remove them at the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/system.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

using namespace vorn::platform;
namespace fs = std::filesystem;

namespace {
// Sets environment variables for one scope and puts the old values back.
using vorn::test::EnvGuard;
}  // namespace

TEST(KnownFolders, RoamingAndDocumentsFollowXdg) {
  auto home = fs::temp_directory_path() / ("vorn-home-" + std::to_string(getpid()));
  fs::create_directories(home / ".config");
  EnvGuard env;
  env.set("HOME", home.c_str());
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DOCUMENTS_DIR", nullptr);
  EXPECT_EQ(*roaming_app_data_dir(), home / ".config");
  EXPECT_EQ(*documents_dir(), home / "Documents");
  EXPECT_EQ(*profile_dir(), home);
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the next lookup reads it. $HOME in the entry must be expanded.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(*documents_dir(), home / "Dokumente");
  // The environment variable wins over the entry in user-dirs.dirs, which is still there.
  env.set("XDG_DOCUMENTS_DIR", "/elsewhere/docs");
  EXPECT_EQ(*documents_dir(), fs::path("/elsewhere/docs"));
  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(*roaming_app_data_dir(), fs::path("/cfg"));
  // A relative value is passed over, and the lookup falls back to .config under the home folder.
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(*roaming_app_data_dir(), home / ".config");
  fs::remove_all(home);
}

TEST(System, UuidV4AndRandomness) {
  // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
  // variant.
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(host_name().has_value());
}

TEST(Files, ReplaceFileIsAtomicAndLeavesNoTemporary) {
  auto dir = fs::temp_directory_path() / ("vorn-files-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto missing = read_file(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  ASSERT_TRUE(replace_file(dir / "rec.json", "old"));
  // The length 9 is given because the text holds a null byte (3 + 1 + 5); without it the string
  // would end after "new".
  ASSERT_TRUE(replace_file(dir / "rec.json", std::string("new\0bytes", 9), 0600));
  EXPECT_EQ(*read_file(dir / "rec.json"), std::string("new\0bytes", 9));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
  auto bad = replace_file(dir / "no-such-folder" / "x", "data");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("no-such-folder"), std::string::npos);
  ASSERT_TRUE(create_private_dir(dir / "secret"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "secret").c_str(), &st), 0);
  // The mask drops the file type bits; 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(dir);
}

TEST(Log, LineCarriesAreaTagAndCode) {
  EXPECT_EQ(vorn::log::format_line("SYNC", "delta_broadcast_failed", "delta broadcast failed", {{"space", "abc"}}),
            "[SYNC] delta broadcast failed op=delta_broadcast_failed space=abc");
  // The capture has to exist before the warning is logged, or there would be nothing to inspect.
  vorn::log::Capture cap;
  vorn::log::warn("CRDT", "clamped_local_edit", "edit clamped", {{"path", "a.md"}});
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].area, "CRDT");
  EXPECT_EQ(cap.entries()[0].fields[0].second, "a.md");
  EXPECT_TRUE(cap.has_code("clamped_local_edit"));
  EXPECT_EQ(cap.count_code("other"), 0u);
}
