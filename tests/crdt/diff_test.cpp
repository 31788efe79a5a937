#include "crdt/diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>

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

// About `chars` characters of words drawn from `vocabulary`, in lines; the same for the same seed.
std::u32string words_text(std::uint32_t seed, std::size_t chars, std::u32string_view vocabulary) {
  std::mt19937 rng(seed);
  std::u32string out;
  out.reserve(chars + 16);
  while (out.size() < chars) {
    const std::size_t word = 2 + rng() % 8;
    for (std::size_t i = 0; i < word; ++i) out.push_back(vocabulary[rng() % vocabulary.size()]);
    out.push_back(rng() % 9 == 0 ? U'\n' : U' ');
  }
  return out;
}

struct Counts {
  std::size_t equal = 0, edits = 0;
};
Counts count(const std::vector<DiffChange>& cs) {
  Counts c;
  for (const auto& x : cs) (x.tag == DiffTag::Equal ? c.equal : c.edits) += 1;
  return c;
}

// Runs the diff on a thread of its own and gives up waiting after a minute: a diff without a
// bound on its work runs for hours on these inputs, and the test should say so rather than hang.
std::optional<std::vector<DiffChange>> diff_or_give_up(std::u32string a, std::u32string b) {
  auto done = std::make_shared<std::promise<std::vector<DiffChange>>>();
  auto result = done->get_future();
  std::thread([done, a = std::move(a), b = std::move(b)] { done->set_value(diff_chars(a, b)); }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A megabyte rewritten wholesale (other words, the same letters): the search runs out of work,
// and the script is still one that turns the old text into the new one.
TEST(Diff, AWholesaleRewriteIsBoundedAndStillCorrect) {
  const std::u32string a = words_text(1, 1'000'000, U"abcdefghijklmnopqrstuvwxyz");
  const std::u32string b = words_text(2, 1'000'000, U"abcdefghijklmnopqrstuvwxyz");
  auto cs = diff_or_give_up(a, b);
  ASSERT_TRUE(cs) << "the diff of two 1 MB texts did not end within a minute";
  EXPECT_EQ(apply_script(a, *cs), b);
  // One long line each: no line pass can help, the middle is replaced whole.
  std::u32string one_a = a, one_b = b;
  std::replace(one_a.begin(), one_a.end(), U'\n', U' ');
  std::replace(one_b.begin(), one_b.end(), U'\n', U' ');
  one_a = U"same start " + one_a + U" same end";
  one_b = U"same start " + one_b + U" same end";
  auto whole = diff_or_give_up(one_a, one_b);
  ASSERT_TRUE(whole) << "the diff of two 1 MB lines did not end within a minute";
  EXPECT_EQ(apply_script(one_a, *whole), one_b);
  EXPECT_LE(count(*whole).equal, 1'000u);
  bool deleting = true;  // the fallback deletes the middle, then inserts it
  for (const auto& c : *whole) {
    if (c.tag == DiffTag::Insert) deleting = false;
    if (c.tag == DiffTag::Delete) {
      EXPECT_TRUE(deleting);
    }
  }
}

// Many scattered line edits in a large file: too many for the character search, but the line
// pass keeps the untouched lines equal and edits the changed ones by character.
TEST(Diff, ScatteredEditsInALargeFileKeepTheOtherLines) {
  std::u32string a, b;
  for (int i = 0; i < 8000; ++i) {
    std::u32string line = U"line " + std::u32string(1, static_cast<char32_t>(U'a' + i % 26)) + U" of the file, number ";
    for (char ch : std::to_string(i)) line.push_back(static_cast<char32_t>(ch));
    a += line + U"\n";
    if (i % 7 == 0) line += U" (changed here)";
    if (i % 11 == 0) line.insert(0, U"new: ");
    b += line + U"\n";
  }
  auto cs = diff_or_give_up(a, b);
  ASSERT_TRUE(cs);
  EXPECT_EQ(apply_script(a, *cs), b);
  // The shortest script leaves all of the old text equal; the bounded one nearly all of it.
  EXPECT_GE(count(*cs).equal, a.size() * 95 / 100);
}

TEST(Diff, Utf8DecodeReplacesInvalidBytes) {
  EXPECT_EQ(utf8_to_scalars("a\xff"
                            "b"),
            U"a\uFFFDb");
  EXPECT_EQ(utf8_to_scalars("\xF0\x9F\x98\x80"), U"\U0001F600");
}

}  // namespace
}  // namespace vorn::crdt
