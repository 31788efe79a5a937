#include "crdt/diff.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vorn::crdt {
namespace {

std::string render(const std::vector<DiffChange>& cs) {
  std::string out;
  for (auto& c : cs) {
    out.push_back(c.tag == DiffTag::Equal ? '=' : c.tag == DiffTag::Delete ? '-' : '+');
    append_utf8(out, c.ch);
  }
  return out;
}

std::u32string apply_script(std::u32string_view old_text, const std::vector<DiffChange>& cs) {
  std::u32string out;
  std::size_t i = 0;
  for (auto& c : cs) {
    if (c.tag == DiffTag::Insert) {
      out.push_back(c.ch);
    } else {
      EXPECT_LT(i, old_text.size());
      EXPECT_EQ(old_text[i], c.ch);
      if (c.tag == DiffTag::Equal) out.push_back(c.ch);
      ++i;
    }
  }
  EXPECT_EQ(i, old_text.size());
  return out;
}

TEST(Diff, Cases) {
  struct Case {
    const char* a;
    const char* b;
    const char* expected;
  } cases[] = {
      {"abc", "xyz", "-a-b-c+x+y+z"},
      {"", "ab", "+a+b"},
      {"ab", "", "-a-b"},
      {"abc", "abc", "=a=b=c"},
      {"héllo", "hèllo", "=h-é+è=l=l=o"},
      {"abcd", "acd", "=a-b=c=d"},
      {"ac", "abc", "=a+b=c"},
  };
  for (const auto& c : cases) {
    auto cs = diff_chars(utf8_to_scalars(c.a), utf8_to_scalars(c.b));
    EXPECT_EQ(render(cs), c.expected) << c.a << " -> " << c.b;
  }
}

// Random texts over a small alphabet: the script rebuilds the new text, is shortest-length
// plausible (no more edits than a full rewrite), and never puts an insertion before a deletion
// of the same stretch.
TEST(Diff, RandomScriptsAreValidAndDeletionsFirst) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    auto gen = [&] {
      std::u32string s;
      int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) s.push_back(U"abcé"[rng() % 4]);
      return s;
    };
    auto a = gen(), b = gen();
    auto cs = diff_chars(a, b);
    EXPECT_EQ(apply_script(a, cs), b);
    bool saw_insert = false;
    std::size_t edits = 0;
    for (auto& c : cs) {
      if (c.tag == DiffTag::Equal) saw_insert = false;
      else ++edits;
      if (c.tag == DiffTag::Insert) saw_insert = true;
      if (c.tag == DiffTag::Delete) {
        EXPECT_FALSE(saw_insert);
      }
    }
    EXPECT_LE(edits, a.size() + b.size());
  }
}

TEST(Diff, ShortestScriptOnKnownExample) {
  // Myers' paper example: ABCABBA -> CBABAC has an edit distance of 5.
  auto cs = diff_chars(U"ABCABBA", U"CBABAC");
  std::size_t edits = 0;
  for (auto& c : cs) edits += c.tag != DiffTag::Equal;
  EXPECT_EQ(edits, 5u);
  EXPECT_EQ(apply_script(U"ABCABBA", cs), U"CBABAC");
}

TEST(Diff, Utf8DecodeReplacesInvalidBytes) {
  EXPECT_EQ(utf8_to_scalars("a\xff" "b"), U"a\uFFFDb");
  EXPECT_EQ(utf8_to_scalars("\xF0\x9F\x98\x80"), U"\U0001F600");
}

}  // namespace
}  // namespace vorn::crdt
