/*
 * Checks which relative paths are accepted as naming something inside a space, and which kind of
 * refusal each of the others gets. One table drives the verdicts, a second test pins the wording
 * and numbers of the refusals, and the last one shows that resolving a path applies the same check
 * before joining it to the root. No files are created.
 */
#include "workspace/path_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::workspace {
namespace {

struct GuardCase {
  // A std::string, so that the rows with a NUL byte can give their length explicitly and keep what
  // follows the NUL.
  std::string path;
  std::optional<PathRefusal> refusal;  // nullopt: accepted
};

TEST(PathGuard, TableOfCases) {
  using R = PathRefusal;
  // Where a path breaks two rules, the row fixes which one is reported: .vorn/../x gives
  // VornFolder but a/../.vorn gives ParentDir, so the leftmost bad component wins. Trailing dots
  // and spaces do not disguise the folder, since Windows drops them from names. 1:x passes because
  // a drive needs a letter.
  const GuardCase cases[] = {
      {"", R::Empty},
      {"/", R::Absolute},
      {"/a", R::Absolute},
      {"\\a", R::Absolute},
      {".", R::NamesNoFile},
      {"./", R::NamesNoFile},
      {"././", R::NamesNoFile},
      {".\\.\\", R::NamesNoFile},
      {"a/..", R::ParentDir},
      {"../x", R::ParentDir},
      {"..\\x", R::ParentDir},
      {"/../x", R::Absolute},
      {"//server/share/x", R::Prefix},
      {"\\\\server\\share\\x", R::Prefix},
      {"C:/x", R::Prefix},
      {"c:x", R::Prefix},
      {"1:x", std::nullopt},
      {".vorn/../x", R::VornFolder},
      {"a/../.vorn", R::ParentDir},
      {".vorn", R::VornFolder},
      {".VORN", R::VornFolder},
      {".vorn.", R::VornFolder},
      {".vorn  ", R::VornFolder},
      {".vorn. .", R::VornFolder},
      {"docs/.Vorn/x", R::VornFolder},
      {"docs\\.vorn", R::VornFolder},
      {".vornignore", std::nullopt},
      {".vorn2", std::nullopt},
      {"vorn", std::nullopt},
      {"a//b/", std::nullopt},
      {"a/./b", std::nullopt},
      {"...", std::nullopt},
      {". .", std::nullopt},
      {"notes/a.md", std::nullopt},
      {std::string("a\0b", 3), R::NulByte},
      {std::string("\0", 1), R::NulByte},
  };
  for (const auto& c : cases) {
    auto got = check_space_relative_path(c.path);
    if (c.refusal) {
      ASSERT_FALSE(got.has_value()) << "accepted: " << c.path;
      EXPECT_EQ(got.error(), *c.refusal) << c.path << " gave " << reason(got.error());
    } else {
      // The text after << is evaluated only when the expectation fails, so error() is read only if
      // there is one.
      EXPECT_TRUE(got.has_value()) << c.path << " refused: " << reason(got.error());
    }
  }
}

TEST(PathGuard, ReasonTexts) {
  EXPECT_EQ(reason(PathRefusal::Empty), "empty path");
  EXPECT_EQ(reason(PathRefusal::ParentDir), "parent-directory (`..`) component");
  EXPECT_EQ(reason(PathRefusal::Absolute), "absolute path");
  EXPECT_EQ(reason(PathRefusal::Prefix), "drive or UNC prefix");
  EXPECT_EQ(reason(PathRefusal::NamesNoFile), "path names no file");
  EXPECT_EQ(reason(PathRefusal::VornFolder), "Vorn's own `.vorn` folder");
  // Pins the numeric values, so inserting a new refusal ahead of these fails here.
  EXPECT_EQ(static_cast<int>(PathRefusal::VornFolder), 5);
  EXPECT_EQ(static_cast<int>(PathRefusal::NulByte), 6);
}

TEST(PathGuard, ResolveJoinsBeneathTheRoot) {
  auto p = resolve_in_space("/space", "a//b/");
  ASSERT_TRUE(p);
  // The join keeps the doubled and the trailing slash; the path is not normalised.
  EXPECT_EQ(p->string(), "/space/a//b/");
  // Backslashes count as separators on every platform; left alone, this would be a single file
  // name on POSIX.
  auto q = resolve_in_space("/space", "docs\\a.md");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->string(), "/space/docs/a.md");
  auto r = resolve_in_space("/space", "../etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PathRefusal::ParentDir);
}

}  // namespace
}  // namespace vorn::workspace
