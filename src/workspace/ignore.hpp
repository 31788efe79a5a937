#pragma once

// ".vornignore" in a space root: lines of wildcard patterns naming paths sync leaves alone.
// "*" matches any run of characters, "/" included; "?" one character; letter case counts; a
// leading "!" takes paths out again; a trailing "/" makes a rule apply to folders; a rule with a
// "/" is matched against the whole relative path, otherwise against single components. The
// last rule that applies wins.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::workspace {

struct IgnoreRule {
  std::string pattern;  // never empty
  bool negated = false;
  bool dir_only = false;
  bool has_slash = false;
  bool operator==(const IgnoreRule&) const = default;
};

// The rules of "<root>/.vornignore"; a missing, unreadable or non-UTF-8 file gives none.
// Reads the file on every call.
std::vector<IgnoreRule> load_ignore_rules(const std::filesystem::path& space_root);
// The rules of a file's text.
std::vector<IgnoreRule> parse_ignore_rules(std::string_view text);

// Whether the relative path ("/" separators) is ignored.
bool is_ignored(const std::vector<IgnoreRule>& rules, std::string_view relative_path, bool is_dir);

// Whether the whole text matches the pattern (over Unicode scalar values).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vorn::workspace
