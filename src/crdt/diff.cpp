#include "crdt/diff.hpp"

#include <algorithm>

namespace vorn::crdt {

namespace {

using Text = std::u32string_view;

struct Differ {
  std::vector<DiffChange>& out;
  std::vector<std::ptrdiff_t> v1, v2;

  void emit(DiffTag tag, Text t) {
    for (char32_t c : t) out.push_back({tag, c});
  }

  void run(Text a, Text b) {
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

  // Finds the middle snake of the shortest edit path and recurses on both halves.
  void bisect(Text a, Text b) {
    const auto n = static_cast<std::ptrdiff_t>(a.size());
    const auto m = static_cast<std::ptrdiff_t>(b.size());
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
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
        while (x1 < n && y1 < m && a[static_cast<std::size_t>(x1)] == b[static_cast<std::size_t>(y1)]) ++x1, ++y1;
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
        while (x2 < n && y2 < m &&
               a[static_cast<std::size_t>(n - x2 - 1)] == b[static_cast<std::size_t>(m - y2 - 1)])
          ++x2, ++y2;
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
    }
    // Not reached for finite inputs; a full replacement is still a correct script.
    emit(DiffTag::Delete, a);
    emit(DiffTag::Insert, b);
  }

  void split(Text a, Text b, std::ptrdiff_t x, std::ptrdiff_t y) {
    const auto xs = static_cast<std::size_t>(x);
    const auto ys = static_cast<std::size_t>(y);
    run(a.substr(0, xs), b.substr(0, ys));
    run(a.substr(xs), b.substr(ys));
  }
};

}  // namespace

std::vector<DiffChange> diff_chars(std::u32string_view old_text, std::u32string_view new_text) {
  std::vector<DiffChange> out;
  out.reserve(std::max(old_text.size(), new_text.size()));
  Differ d{out, {}, {}};
  d.run(old_text, new_text);
  // Within each stretch between equal characters, put the deletions before the insertions.
  std::size_t i = 0;
  while (i < out.size()) {
    if (out[i].tag == DiffTag::Equal) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && out[j].tag != DiffTag::Equal) ++j;
    std::stable_partition(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                          [](const DiffChange& c) { return c.tag == DiffTag::Delete; });
    i = j;
  }
  return out;
}

}  // namespace vorn::crdt
