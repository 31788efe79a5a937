/*
 * Checks the trash's retention setting: its defaults, its limits, its JSON text and the way
 * through a file and back. The setting is shared by the whole process, so the tests that depend on
 * it or change it hold a guard that restores the default.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "trash.hpp"

using namespace vorn;
using namespace vorn::trash;
namespace fs = std::filesystem;

namespace {

// A destructor also runs when an ASSERT leaves the test early, so later tests still start from the
// default.
struct RetentionSettingGuard {
  ~RetentionSettingGuard() { store_retention(Retention{}); }
};

TEST(Retention, DefaultsAndFileLayout) {
  RetentionSettingGuard guard;
  EXPECT_EQ(current_retention(), (Retention{30, 1'073'741'824}));
  EXPECT_EQ(serialize_retention(Retention{}), "{\n  \"max_age_days\": 30,\n  \"max_bytes\": 1073741824\n}");
}

TEST(Retention, Validation) {
  struct Case {
    Retention r;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {{0, 0}, "the trash keeps things for 1 to 3650 days"},
      {{1, 1'048'576}, ""},
      {{3650, 1'048'576}, ""},
      {{3651, 1'048'576}, "the trash keeps things for 1 to 3650 days"},
      {{7, 1'048'575}, "the trash must hold at least 1 MB"},
  };
  // The limits are tried from both sides: 3650 days pass and 3651 do not, 1'048'576 bytes (1024 *
  // 1024) pass and one byte less does not. `{0, 0}` breaks both rules and gets the text about
  // days, so age is checked first.
  for (const auto& c : cases) {
    auto v = validate_retention(c.r);
    EXPECT_EQ(v ? std::string() : v.error(), c.refusal) << c.r.max_age_days << " " << c.r.max_bytes;
  }
}

TEST(Retention, Parsing) {
  // Members may come in either order and unknown ones are skipped.
  EXPECT_EQ(parse_retention(R"({"max_bytes": 2000000, "max_age_days": 7, "other": true})"), (Retention{7, 2000000}));
  // The array form holds the days first, then the bytes.
  EXPECT_EQ(parse_retention("[7, 1048576]"), (Retention{7, 1048576}));
  // Among these, 4294967296 is 2^32, one more than an unsigned 32-bit number holds, and the arrays
  // are one element too short and one too long.
  for (const char* bad : {R"({"max_age_days": 7})", R"({"max_age_days": 7, "max_age_days": 8, "max_bytes": 1})",
                          R"({"max_age_days": 7, "max_bytes": 1} x)", R"({"max_age_days": -7, "max_bytes": 1})",
                          R"({"max_age_days": 4294967296, "max_bytes": 1})", "[7]", "[7, 1, 2]", "7", "",
                          R"({"max_age_days": "7", "max_bytes": 1})"}) {
    EXPECT_FALSE(parse_retention(bad)) << bad;
  }
}

TEST(Retention, SavedFileIsLoadedBackOnlyWhenValid) {
  RetentionSettingGuard guard;
  std::string tmpl = (fs::temp_directory_path() / "vorn-retention-XXXXXX").string();
  // `mkdtemp` replaces the X characters in place, so it needs the string's own writable buffer.
  fs::path dir = ::mkdtemp(tmpl.data());
  // `data` does not exist yet, so saving has to create it.
  fs::path file = dir / "data" / "trash-retention.json";

  EXPECT_FALSE(load_retention_file(file));  // missing: nothing changes
  ASSERT_TRUE(save_retention_file(file, Retention{7, 1'048'576}));
  EXPECT_EQ(platform::read_file(file).value(), "{\n  \"max_age_days\": 7,\n  \"max_bytes\": 1048576\n}");
  EXPECT_EQ(load_retention_file(file), (Retention{7, 1'048'576}));
  // Loading returns the setting and also makes it the current one.
  EXPECT_EQ(current_retention(), (Retention{7, 1'048'576}));

  // Two well-formed files just outside the limits and one that is not JSON. A refused file must
  // leave the setting loaded before in force.
  for (const char* refused :
       {R"({"max_age_days": 0, "max_bytes": 1048576})", R"({"max_age_days": 7, "max_bytes": 1048575})", "{broken"}) {
    std::ofstream(file, std::ios::trunc) << refused;
    EXPECT_FALSE(load_retention_file(file)) << refused;
    EXPECT_EQ(current_retention(), (Retention{7, 1'048'576})) << refused;
  }
  fs::remove_all(dir);
}

}  // namespace
