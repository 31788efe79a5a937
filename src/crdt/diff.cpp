#include "crdt/diff.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace vorn::crdt {

namespace {

using Text = std::u32string_view;

// Work is counted in diagonal steps and comparisons of the search.
std::int64_t char_budget(std::size_t old_len, std::size_t new_len) {
  return kDiffBaseBudget + kDiffBudgetPerChar * static_cast<std::int64_t>(old_len + new_len);
}
std::int64_t line_budget(std::size_t old_len, std::size_t new_len) {
  return kDiffLineBaseBudget + kDiffLineBudgetPerChar * static_cast<std::int64_t>(old_len + new_len);
}

struct Differ {
  std::vector<DiffChange>& out;
  std::int64_t& budget;  // shared by every search of one diff; below 0 once spent
  // Strict: a search that runs out of work marks the whole run `exhausted` (its output is then
  // meaningless). Lenient: that search's stretch becomes "delete all, insert all" and the run
  // goes on.
  bool lenient = false;
  bool exhausted = false;
  std::vector<std::ptrdiff_t> v1, v2;

  void emit(DiffTag tag, Text t) {
    const std::size_t need = out.size() + t.size();
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    for (char32_t c : t) out.push_back({tag, c});
  }

  void replace(Text a, Text b) {
    emit(DiffTag::Delete, a);
    emit(DiffTag::Insert, b);
  }

  void run(Text a, Text b) {
    if (exhausted) return;
    // Common prefix and suffix are equal changes; only the middle is searched.
    std::size_t pre = 0;
    while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
    emit(DiffTag::Equal, a.substr(0, pre));
    a.remove_prefix(pre);
    b.remove_prefix(pre);
    std::size_t suf = 0;
    while (suf < a.size() && suf < b.size() && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
    Text tail = a.substr(a.size() - suf);
    a.remove_suffix(suf);
    b.remove_suffix(suf);
    if (a.empty()) {
      emit(DiffTag::Insert, b);
    } else if (b.empty()) {
      emit(DiffTag::Delete, a);
    } else {
      bisect(a, b);
    }
    emit(DiffTag::Equal, tail);
  }

  void out_of_work(Text a, Text b) {
    if (lenient) {
      replace(a, b);
    } else {
      exhausted = true;
    }
  }

  // Finds the middle snake of the shortest edit path and recurses on both halves.
  void bisect(Text a, Text b) {
    if (budget < 0) return out_of_work(a, b);
    const auto n = static_cast<std::ptrdiff_t>(a.size());
    const auto m = static_cast<std::ptrdiff_t>(b.size());
    // Each round d costs at least 2d + 2 steps, so the rounds the budget still allows bound the
    // arrays; past the last of them the search gives up.
    const auto affordable = static_cast<std::ptrdiff_t>(std::sqrt(static_cast<double>(budget))) + 1;
    const std::ptrdiff_t max_d = std::min((n + m + 1) / 2, affordable);
    const std::ptrdiff_t off = max_d;
    const std::ptrdiff_t len = 2 * max_d + 2;
    v1.assign(static_cast<std::size_t>(len), -1);
    v2.assign(static_cast<std::size_t>(len), -1);
    v1[static_cast<std::size_t>(off + 1)] = 0;
    v2[static_cast<std::size_t>(off + 1)] = 0;
    const std::ptrdiff_t delta = n - m;
    const bool front = (delta % 2) != 0;
    std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto at1 = [&](std::ptrdiff_t i) -> std::ptrdiff_t& { return v1[static_cast<std::size_t>(i)]; };
    auto at2 = [&](std::ptrdiff_t i) -> std::ptrdiff_t& { return v2[static_cast<std::size_t>(i)]; };
    for (std::ptrdiff_t d = 0; d <= max_d; ++d) {
      for (std::ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const std::ptrdiff_t k1o = off + k1;
        std::ptrdiff_t x1 = (k1 == -d || (k1 != d && at1(k1o - 1) < at1(k1o + 1))) ? at1(k1o + 1) : at1(k1o - 1) + 1;
        std::ptrdiff_t y1 = x1 - k1;
        const std::ptrdiff_t x1_start = x1;
        while (x1 < n && y1 < m && a[static_cast<std::size_t>(x1)] == b[static_cast<std::size_t>(y1)]) ++x1, ++y1;
        budget -= 1 + (x1 - x1_start);
        at1(k1o) = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const std::ptrdiff_t k2o = off + delta - k1;
          if (k2o >= 0 && k2o < len && at2(k2o) != -1) {
            if (x1 >= n - at2(k2o)) return split(a, b, x1, y1);
          }
        }
      }
      for (std::ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const std::ptrdiff_t k2o = off + k2;
        std::ptrdiff_t x2 = (k2 == -d || (k2 != d && at2(k2o - 1) < at2(k2o + 1))) ? at2(k2o + 1) : at2(k2o - 1) + 1;
        std::ptrdiff_t y2 = x2 - k2;
        const std::ptrdiff_t x2_start = x2;
        while (x2 < n && y2 < m && a[static_cast<std::size_t>(n - x2 - 1)] == b[static_cast<std::size_t>(m - y2 - 1)])
          ++x2, ++y2;
        budget -= 1 + (x2 - x2_start);
        at2(k2o) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const std::ptrdiff_t k1o = off + delta - k2;
          if (k1o >= 0 && k1o < len && at1(k1o) != -1) {
            const std::ptrdiff_t x1 = at1(k1o);
            const std::ptrdiff_t y1 = off + x1 - k1o;
            if (x1 >= n - x2) return split(a, b, x1, y1);
          }
        }
      }
      if (budget < 0) return out_of_work(a, b);
    }
    // The rounds ran out before the paths met (only when the budget capped them).
    out_of_work(a, b);
  }

  void split(Text a, Text b, std::ptrdiff_t x, std::ptrdiff_t y) {
    const auto xs = static_cast<std::size_t>(x);
    const auto ys = static_cast<std::size_t>(y);
    run(a.substr(0, xs), b.substr(0, ys));
    run(a.substr(xs), b.substr(ys));
  }
};

// The text cut into lines, each with its '\n'; the last line may lack one.
std::vector<Text> lines_of(Text t) {
  std::vector<Text> lines;
  std::size_t start = 0;
  while (start < t.size()) {
    std::size_t end = t.find(U'\n', start);
    end = end == Text::npos ? t.size() : end + 1;
    lines.push_back(t.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The fallback for texts whose character search ran out of work: lines are compared first (each
// distinct line stands for one symbol, so the search is over far fewer elements), equal lines stay
// equal, and each stretch of replaced lines is compared by character with what work is left.
void diff_by_lines(Text a, Text b, std::int64_t& budget, std::vector<DiffChange>& out) {
  const std::vector<Text> lines_a = lines_of(a), lines_b = lines_of(b);
  std::unordered_map<Text, char32_t> ids;
  ids.reserve(lines_a.size() + lines_b.size());
  auto symbols = [&ids](const std::vector<Text>& lines) {
    std::u32string s;
    s.reserve(lines.size());
    for (Text line : lines) s.push_back(ids.try_emplace(line, static_cast<char32_t>(ids.size())).first->second);
    return s;
  };
  const std::u32string sa = symbols(lines_a), sb = symbols(lines_b);
  std::vector<DiffChange> line_changes;
  Differ lines{line_changes, budget, true, false, {}, {}};
  lines.run(sa, sb);

  Differ chars{out, budget, true, false, {}, {}};
  std::size_t ia = 0, ib = 0;  // next line of each side
  std::size_t pa = 0, pb = 0;  // its first character
  std::size_t i = 0;
  while (i < line_changes.size()) {
    if (line_changes[i].tag == DiffTag::Equal) {
      chars.emit(DiffTag::Equal, lines_a[ia]);
      pa += lines_a[ia++].size();
      pb += lines_b[ib++].size();
      ++i;
      continue;
    }
    // A stretch of replaced lines, contiguous on both sides.
    std::size_t deleted = 0, inserted = 0;
    for (; i < line_changes.size() && line_changes[i].tag != DiffTag::Equal; ++i) {
      if (line_changes[i].tag == DiffTag::Delete) {
        deleted += lines_a[ia++].size();
      } else {
        inserted += lines_b[ib++].size();
      }
    }
    chars.run(a.substr(pa, deleted), b.substr(pb, inserted));
    pa += deleted;
    pb += inserted;
  }
}

}  // namespace

std::vector<DiffChange> diff_chars(std::u32string_view old_text, std::u32string_view new_text) {
  std::vector<DiffChange> out;
  out.reserve(std::max(old_text.size(), new_text.size()));
  std::int64_t budget = char_budget(old_text.size(), new_text.size());
  Differ d{out, budget, false, false, {}, {}};
  d.run(old_text, new_text);
  if (d.exhausted) {
    // Keep what the search never had to look at (the common prefix and suffix) and compare the
    // middle by lines, with the budget of the line pass.
    out.clear();
    out.reserve(old_text.size() + new_text.size());
    std::size_t pre = 0;
    while (pre < old_text.size() && pre < new_text.size() && old_text[pre] == new_text[pre]) ++pre;
    std::size_t suf = 0;
    while (suf < old_text.size() - pre && suf < new_text.size() - pre &&
           old_text[old_text.size() - 1 - suf] == new_text[new_text.size() - 1 - suf])
      ++suf;
    d.emit(DiffTag::Equal, old_text.substr(0, pre));
    budget = line_budget(old_text.size(), new_text.size());
    diff_by_lines(old_text.substr(pre, old_text.size() - pre - suf), new_text.substr(pre, new_text.size() - pre - suf),
                  budget, out);
    d.emit(DiffTag::Equal, old_text.substr(old_text.size() - suf));
  }
  // Within each stretch between equal characters, put the deletions before the insertions.
  std::size_t i = 0;
  while (i < out.size()) {
    if (out[i].tag == DiffTag::Equal) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && out[j].tag != DiffTag::Equal) ++j;
    const auto first = out.begin() + static_cast<std::ptrdiff_t>(i),
               last = out.begin() + static_cast<std::ptrdiff_t>(j);
    auto deletion = [](const DiffChange& c) { return c.tag == DiffTag::Delete; };
    if (!std::is_partitioned(first, last, deletion)) std::stable_partition(first, last, deletion);
    i = j;
  }
  return out;
}

}  // namespace vorn::crdt
