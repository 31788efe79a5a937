/*
 * Checks the rules of .vornignore, from the text through parse_ignore_rules to the answer of
 * is_ignored. The last rule that matches decides, so a "!" rule works only after the rule it
 * lifts. A match on a parent folder also covers what lies below it.
 */
#include "workspace/ignore.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vorn::workspace {
namespace {

struct IgnoreCase {
  std::string rules;
  std::string path;
  bool is_dir;
  bool ignored;
};

TEST(IgnoreRules, TableOfCases) {
  const IgnoreCase cases[] = {
      {"node_modules/", "node_modules", true, true},
      {"node_modules/", "node_modules/pkg/index.js", false, true},
      {"node_modules/", "node_modules", false, false},
      {"node_modules/", "a/node_modules/b.txt", false, true},
      {"*.log", "a.log", false, true},
      {"*.log", "logs/today.log", false, true},
      {"*.log", "old.log/readme.md", false, true},
      {"*.log", "a.txt", false, false},
      {"/build", "build", true, true},
      {"/build", "build/out/app.exe", false, true},
      {"/build", "src/build", true, false},
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "docs/sub/b.md", false, true},
      {"docs/*.md", "other/a.md", false, false},
      {"a/b/", "a/b", true, true},
      {"a/b/", "a/b/c", false, true},
      {"a/b/", "a/b", false, false},
      {"*.log\n!keep.log", "keep.log", false, false},
      {"*.log\n!keep.log", "other.log", false, true},
      {"!keep.log\n*.log", "keep.log", false, true},
      {"*.LOG", "a.log", false, false},
      {"a/", "a", false, false},
      {"a/", "a", true, true},
      {"a/", "a/b", false, true},
      {"?.txt", "x.txt", false, true},
      {"?.txt", "xy.txt", false, false},
      {"é?", "éü", false, true},  // characters, not bytes
      {"*.md", "/notes//a.md", false, true},
      {"*", "", false, false},
      {"a\\b", "a\\b", false, true},  // a backslash is an ordinary character
  };
  for (const auto& c : cases) {
    auto rules = parse_ignore_rules(c.rules);
    EXPECT_EQ(is_ignored(rules, c.path, c.is_dir), c.ignored) << c.rules << " | " << c.path << " dir=" << c.is_dir;
  }
}

// Comments, blank lines and lines with nothing left after "!" and "/" yield no rule, and Unicode
// spaces are trimmed as well. In "//x//" both leading slashes go but only one trailing slash,
// which leaves "x/".
TEST(IgnoreRules, Parsing) {
  auto rules = parse_ignore_rules("  # comment\r\n/\n!\n!/\n  \t\n\xe2\x80\x83 !/build/ \r\nlast");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], (IgnoreRule{"build", true, true, true}));
  EXPECT_EQ(rules[1], (IgnoreRule{"last", false, false, false}));
  EXPECT_EQ(parse_ignore_rules("//x//")[0], (IgnoreRule{"x/", false, true, true}));
  EXPECT_TRUE(is_ignored({}, "a", false) == false);
}

// The whole text has to match: "a*c" fails on "abcd" because of the final d.
TEST(IgnoreRules, GlobMatch) {
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_TRUE(glob_match("a**c", "a/b/c"));
  EXPECT_FALSE(glob_match("a*c", "abcd"));
  EXPECT_TRUE(glob_match("**", ""));
  EXPECT_FALSE(glob_match("?", ""));
  EXPECT_FALSE(glob_match("", "a"));
  EXPECT_TRUE(glob_match("*a*a*a", "aaaaaaaaaaaaaaaaaaaaaaaa"));
}

// One byte that is not valid UTF-8 discards the whole file, including the good "*.tmp" line.
TEST(IgnoreRules, LoadFromTheSpaceRoot) {
  testing::TempDir t;
  EXPECT_TRUE(load_ignore_rules(t.path()).empty());
  testing::write_all(t.path() / ".vornignore", "*.tmp\n");
  EXPECT_EQ(load_ignore_rules(t.path()).size(), 1u);
  testing::write_all(t.path() / ".vornignore", "*.tmp\n\xff\n");
  EXPECT_TRUE(load_ignore_rules(t.path()).empty());
}

}  // namespace
}  // namespace vorn::workspace
