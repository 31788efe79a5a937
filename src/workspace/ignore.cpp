/*
 * Turns pattern lines into rules and tests a relative path against them in file order. Text is
 * decoded to UTF-32 before matching, so wildcards step over code points, not bytes. Rules store
 * their pattern as UTF-8, and is_ignored decodes it again when it tests a path.
 */
#include "workspace/ignore.hpp"

#include "paths.hpp"
#include "platform/files.hpp"

namespace vorn::workspace {

namespace {

// Greedy match that goes back only to the latest '*': `star` is its place in the pattern, `mark`
// the text position where its run ends. For "*ab" on "aab", 'b' fails against the second 'a', so
// the star takes the first 'a' and "ab" matches from index 1.
bool glob_match_u32(std::u32string_view p, std::u32string_view t) {
  std::size_t pi = 0, ti = 0;
  std::size_t star = std::u32string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star != std::u32string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && paths::is_unicode_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && paths::is_unicode_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return glob_match_u32(paths::decode_utf8(pattern), paths::decode_utf8(text));
}

std::vector<IgnoreRule> parse_ignore_rules(std::string_view text) {
  std::vector<IgnoreRule> rules;
  std::size_t start = 0;
  // `start` equals the size for empty text and after a final newline; that pass sees an empty
  // line, which gives no rule, and ends the loop.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::u32string decoded = paths::decode_utf8(line);
    std::u32string_view rest = trim(decoded);
    if (!rest.empty() && rest.front() != U'#') {
      IgnoreRule rule;
      if (rest.front() == U'!') {
        rule.negated = true;
        rest.remove_prefix(1);
      }
      if (!rest.empty() && rest.back() == U'/') {
        rule.dir_only = true;
        rest.remove_suffix(1);
      }
      // Taken after the trailing '/' is gone but before the leading ones go: "build/" stays a
      // component rule, while "/build" is tied to the root, although both store "build".
      rule.has_slash = rest.find(U'/') != std::u32string_view::npos;
      while (!rest.empty() && rest.front() == U'/') rest.remove_prefix(1);
      // A line of just "!" or "/" has nothing left here and gives no rule.
      if (!rest.empty()) {
        rule.pattern = paths::encode_utf8(rest);
        rules.push_back(std::move(rule));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rules;
}

std::vector<IgnoreRule> load_ignore_rules(const std::filesystem::path& space_root) {
  auto text = platform::read_file(space_root / paths::kIgnoreFile);
  if (!text || !paths::is_valid_utf8(*text)) return {};
  return parse_ignore_rules(*text);
}

bool is_ignored(const std::vector<IgnoreRule>& rules, std::string_view relative_path, bool is_dir) {
  while (!relative_path.empty() && relative_path.front() == '/') relative_path.remove_prefix(1);
  std::u32string path = paths::decode_utf8(relative_path);
  std::vector<std::u32string_view> components;
  {
    std::u32string_view rest = path;
    for (;;) {
      auto slash = rest.find(U'/');
      auto piece = rest.substr(0, slash);
      if (!piece.empty()) components.push_back(piece);
      if (slash == std::u32string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (components.empty() || rules.empty()) return false;

  bool ignored = false;
  for (const auto& rule : rules) {
    std::u32string pattern = paths::decode_utf8(rule.pattern);
    bool applies = false;
    if (rule.has_slash) {
      if (glob_match_u32(pattern, path)) {
        applies = is_dir || !rule.dir_only;
      } else {
        // The added '/' makes the rule cover what lies below a folder: "docs/tmp" takes in
        // "docs/tmp/a.txt" but not "docs/tmpfile".
        std::u32string folder = pattern + U"/";
        applies = path.compare(0, folder.size(), folder) == 0 || glob_match_u32(folder + U"*", path);
      }
    } else {
      for (std::size_t i = 0; i < components.size(); ++i) {
        if (!glob_match_u32(pattern, components[i])) continue;
        // `is_dir` describes just the last component; those before it are folders. So "build/"
        // applies to "build/a.o" but not to a file named "build".
        if (rule.dir_only && i + 1 == components.size() && !is_dir) continue;
        applies = true;
        break;
      }
    }
    // With "*.log" followed by "!keep.log", the path keep.log goes to true and then back to false.
    if (applies) ignored = !rule.negated;
  }
  return ignored;
}

}  // namespace vorn::workspace
