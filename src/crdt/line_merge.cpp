/*
 * Merges two texts by giving each distinct line a number and running the character diff over the
 * numbers. Both texts share one table, so equal lines get equal numbers and come out once. The
 * diff's steps are compacted before output, so that the place of a run among repeated lines does
 * not depend on the diff's choice, and are then turned back into text through the table.
 */
#include "crdt/line_merge.hpp"

#include <unordered_map>

namespace vorn::crdt {

namespace {

// Interned numbers start above every code point the diff treats specially (it cuts at '\n').
constexpr std::uint32_t kFirstLine = 0x100;

// The views point into `text` and keep their LF: "a\n\nb" gives "a\n", "\n" and "b". A final LF
// starts no further line, and an empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace

void compact_line_changes(std::vector<LineChange>& changes) {
  // One pass moves a run up by one line, so passes repeat until none moves. Equal x, Equal x,
  // Insert x becomes Equal, Insert, Equal and then Insert, Equal, Equal. Each swap puts an Equal
  // later in the list, so this ends.
  bool moved = true;
  while (moved) {
    moved = false;
    std::size_t s = 0;
    while (s < changes.size()) {
      if (changes[s].tag == DiffTag::Equal) {
        ++s;
        continue;
      }
      std::size_t e = s + 1;
      while (e < changes.size() && changes[e].tag == changes[s].tag) ++e;
      if (s > 0 && changes[s - 1].tag == DiffTag::Equal && changes[s - 1].line == changes[e - 1].line) {
        // E(x) R(a1..ak) with ak == x says the same as R(x a1..a(k-1)) E(ak): the lines stay
        // where they are, only the two tags trade places.
        changes[s - 1].tag = changes[s].tag;
        changes[e - 1].tag = DiffTag::Equal;
        moved = true;
        s = e;
        continue;
      }
      s = e;
    }
  }
}

std::string merge_lines(std::string_view ours, std::string_view theirs) {
  const bool ours_lf = !ours.empty() && ours.back() == '\n';
  const bool theirs_lf = !theirs.empty() && theirs.back() == '\n';
  std::string a(ours), b(theirs);
  // Without this, a last line "b" would differ from "b\n" in the other text and both would be
  // written.
  if (!a.empty() && !ours_lf) a += '\n';
  if (!b.empty() && !theirs_lf) b += '\n';

  // The keys and `texts` are views into `a` and `b`, which must not change from here on.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::string_view> texts;
  auto intern = [&](std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    std::u32string seq;
    seq.reserve(lines.size());
    for (auto line : lines) {
      auto [it, fresh] = ids.try_emplace(line, static_cast<std::uint32_t>(texts.size()));
      if (fresh) texts.push_back(line);
      // The lines a, b, a become 256, 257, 256.
      seq.push_back(static_cast<char32_t>(kFirstLine + it->second));
    }
    return seq;
  };
  const std::u32string left = intern(a);
  const std::u32string right = intern(b);

  std::vector<LineChange> changes;
  for (const auto& c : diff_chars(left, right))
    changes.push_back({c.tag, static_cast<std::uint32_t>(c.ch) - kFirstLine});
  compact_line_changes(changes);

  std::string out;
  std::vector<std::uint32_t> inserted;
  // Inserted lines wait until the next equal line or the end, so Delete x, Insert y, Delete z is
  // written as x, z, y.
  auto flush = [&] {
    for (auto id : inserted) out += texts[id];
    inserted.clear();
  };
  for (const auto& c : changes) {
    switch (c.tag) {
      case DiffTag::Equal:
        flush();
        out += texts[c.line];
        break;
      case DiffTag::Delete: out += texts[c.line]; break;  // ours first in a replaced stretch
      case DiffTag::Insert: inserted.push_back(c.line); break;
    }
  }
  flush();
  // Removes the LF added above: "a" and "b" merge to "a\nb".
  if (!ours_lf && !theirs_lf && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vorn::crdt
