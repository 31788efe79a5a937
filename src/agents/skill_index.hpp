#pragma once

// The skill texts that AI agents load on demand from the console program: the index of the
// core commands, core apps and installed extensions, each extension's own skill file and the
// description in its front matter, the fixed texts of the four core apps, and the text that any
// other command gets from its help.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::agents {

struct ExtensionSkillSummary {
  std::string id;
  std::optional<std::string> description;
  std::string load_with;  // "vorn <id> --skill"
};

// The ids of the installed extensions (sub-folders of the extensions folder), sorted.
std::vector<std::string> installed_extension_ids();
std::vector<ExtensionSkillSummary> extension_skill_summary();
// "SKILL.md", then "skill.md": the first that reads as UTF-8 text. None for an invalid id.
std::optional<std::string> find_extension_skill_file(std::string_view id);
// The `description` of the text's front matter.
std::optional<std::string> read_skill_description(std::string_view text);
// 1 to 128 ASCII letters, digits, '-' or '_'.
bool is_valid_extension_id(std::string_view id);

// Read afresh on every call: the installed extensions may change.
std::string skill_index_markdown();
// The `--skill` JSON form of the index (pretty, keys in ascending order, no final line break).
std::string skill_index_json();
// The installed-extension list as a pretty JSON array of {id, description, load_with}.
std::string installed_extensions_json();

// The fixed text of "text", "ms", "htmlviewer" or "folderbrowser"; none for any other name.
std::optional<std::string> core_app_skill_text(std::string_view name);
// A command's skill text from its about text and its rendered help.
std::string command_skill_text(std::string_view name, std::string_view about, std::string_view help);

// What `--skill` prints for an extension's name, line break included.
std::string extension_skill_output(std::string_view name, bool json);

}  // namespace vorn::agents
