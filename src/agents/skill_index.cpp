/*
 * Builds the texts an AI agent reads to learn the vorn commands: an index in Markdown and in JSON,
 * a page for a core app or a command, and the skill file that an extension brings along.
 * extension_skill_summary feeds both index forms and the plain extension list; it scans the
 * extension folders and takes each description from the skill file or else from the manifest.
 * Nothing is cached here, so a call shows the extensions present at that moment. Pages go through
 * name_the_console as their last text step, which makes the commands in them match the program's
 * real name.
 */
#include "agents/skill_index.hpp"

#include <fstream>
#include <iterator>

#include "agents/agents.hpp"
#include "paths.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "version.hpp"

namespace vorn::agents {
namespace {

namespace fs = std::filesystem;

// The stored texts are kept with CR LF line ends.
std::string crlf(std::string_view lf_text) {
  // Puts a CR before each LF without looking at what precedes it, so the input must have bare LF
  // ends: "a\nb" becomes "a\r\nb", but text already in CR LF form would get a second CR.
  std::string out;
  out.reserve(lf_text.size() + lf_text.size() / 16);
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Being a raw string, the text keeps each "\|" as two characters, which Markdown needs to show a
// pipe inside a table cell. Commands are written as "vorn" here and renamed when the index is
// built.
constexpr std::string_view kIndexBody =
    R"(Vorn is a local-first collaborative workspace app. The `vorn` CLI gives agents
full access to workspaces ("spaces"), file sync, peers, and installed extensions.

## Conventions

- **Machine-readable output**: append `--output json` (or `-o json`) to any command.
- **Workspace context**: file commands need `--space <path>` (absolute, or relative to the current directory).
- **Progressive disclosure**: this index is intentionally shallow. Load details on demand with `vorn <command> --skill` or `vorn <extension> --skill`.

## Core commands

| Command | What it does |
|---|---|
| `vorn spaces` | List all registered spaces |
| `vorn create <name> [--path <dir>]` | Create a new space |
| `vorn ls [path] --space <space>` | List directory contents inside a space |
| `vorn cat <file> --space <space>` | Print file contents |
| `vorn status` | Sync status and connected peer count |
| `vorn discover --space <space>` | Discover peers via mDNS |
| `vorn peers` | List currently connected peers |
| `vorn connect <peer-id> --space <space>` | Connect to a discovered peer |
| `vorn pin <peer-id> accept\|reject` | Respond to a pending PIN verification |
| `vorn offer <peer-id> accept\|reject [path]` | Respond to a pending space offer |
| `vorn serve` | Run as a headless daemon hosting P2P connections (useful for agents) |
| `vorn ext search\|list\|info\|install\|update` | Extension package management |
| `vorn ext install-file <path.vne>` | Install an extension from a local package |
| `vorn agent list\|install\|remove` | Manage AI-agent skill integration |
| `vorn mcp` | Run as an MCP (Model Context Protocol) server over stdio |
| `vorn stop` | Stop sync |

Run `vorn <command> --skill` for the full usage of any command above.

## Core apps (always available)

| App | What it does |
|---|---|
| `vorn text` | Read/edit files in the UI; `vorn text render <md>` prints HTML headlessly |
| `vorn ms <path>` | Open a sheet file in the desktop UI |
| `vorn htmlviewer <path>` | Open an HTML file in the desktop UI |
| `vorn folderbrowser <path>` | Open a folder in the desktop UI |

These are compiled into `vorn` and present on every machine. Load details with e.g. `vorn text --skill`.
)";

// Both views point into string literals, which live as long as the program, so nothing is owned or
// copied.
struct CoreApp {
  std::string_view name;
  std::string_view text;
};

// Names are matched exactly by core_app_skill_text. The "core_apps" list in skill_index_json is
// written out separately, and so are the table rows in kIndexBody; a new app needs all three.
constexpr CoreApp kCoreApps[] = {
    {"text", R"(# Skill: vorn text

Work with text and Markdown files through Vorn.

## Commands

| Command | What it does |
|---|---|
| `vorn text read <path>` | Open the file read-only in the Vorn desktop app (prints a `vorn://` deep link in headless mode) |
| `vorn text edit <path>` | Open the file for editing in the Vorn desktop app |
| `vorn text render <path>` | Render a Markdown file to HTML and print it to stdout |

## Notes for agents

- `render` is the only fully headless subcommand — it prints HTML directly, so use it when you need file content transformed without the UI.
- `read`/`edit` print a deep link (`vorn://text/?path=…`); a running desktop instance intercepts it and opens the file for the user. Use these to *show* something to the user, not to read content yourself — for raw content use `vorn cat <file> --space <space>`.
- Combine with `--output json` for machine-readable responses.
)"},
    {"ms", R"(# Skill: vorn ms

Open a Vorn Sheets data file in the desktop UI.

## Commands

| Command | What it does |
|---|---|
| `vorn ms <path>` | Open the given sheet file (`.vncsv`, `.csv`) in the Vorn desktop app |

## Notes for agents

- This launches the visual spreadsheet UI for the user (via a `vorn://ms/?path=…` deep link); it does not return sheet data.
- For headless, structured access to sheet data (rows, columns, cells, formulas), use the `vorn-sheets` extension instead: `vorn vorn--sheets --skill`.
)"},
    {"htmlviewer", R"(# Skill: vorn htmlviewer

Open an HTML file in Vorn's built-in viewer.

## Commands

| Command | What it does |
|---|---|
| `vorn htmlviewer <path>` | Open the given HTML file in the Vorn desktop app's HTML viewer |

## Notes for agents

- Launches the viewer for the user via a `vorn://htmlviewer/?path=…` deep link; it does not return page content.
- To produce HTML to view, `vorn text render <markdown-file>` prints rendered HTML to stdout.
)"},
    {"folderbrowser", R"(# Skill: vorn folderbrowser

Open a folder in Vorn's visual folder browser.

## Commands

| Command | What it does |
|---|---|
| `vorn folderbrowser <path>` | Open the given folder in the Vorn desktop app's folder browser |

## Notes for agents

- Launches the browser UI for the user via a `vorn://folderbrowser/?path=…` deep link.
- For headless directory listings use `vorn ls [path] --space <space>` (add `--output json` for structured output).
)"},
};

// A missing, unreadable or non-UTF-8 file gives the same empty answer, so callers simply go on to
// their next source. Testing for a regular file first keeps directories and pipes from being
// opened.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// Works on code points so that whitespace of several bytes is cut whole. The second loop stops at
// the first one's position, so text of whitespace alone gives an empty string.
std::string trim(std::string_view text) {
  std::u32string chars = util::decode_utf8(text);
  std::size_t b = 0, e = chars.size();
  while (b < e && paths::is_unicode_whitespace(chars[b])) ++b;
  while (e > b && paths::is_unicode_whitespace(chars[e - 1])) --e;
  return util::encode_utf8(std::u32string_view(chars).substr(b, e - b));
}

// A missing description becomes a JSON null, which keeps the key present in each entry.
util::Json optional_text(const std::optional<std::string>& text) {
  return text ? util::Json(*text) : util::Json(nullptr);
}

}  // namespace

// The id becomes a folder name under the extensions folder. With only ASCII letters, digits, '-'
// and '_' allowed, '.' and '/' are ruled out, so "../x" is refused and the path stays one level
// deep.
bool is_valid_extension_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> installed_extension_ids() { return paths::list_extension_dirs(paths::extensions_dir()); }

std::optional<std::string> find_extension_skill_file(std::string_view id) {
  // The check has to come before the path is built, because the name may come straight from a
  // caller, as in extension_skill_output.
  if (!is_valid_extension_id(id)) return std::nullopt;
  const fs::path folder = paths::extensions_dir() / std::string(id);
  // The upper-case name wins where both files exist. If it cannot be read as text, the lower-case
  // one is still tried.
  for (const char* name : {"SKILL.md", "skill.md"})
    if (auto text = read_utf8_file(folder / name)) return text;
  return std::nullopt;
}

// Reads one key from the front matter line by line and is no YAML parser: a value that continues
// on further lines gives only its first line.
std::optional<std::string> read_skill_description(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (!text.starts_with("---")) return std::nullopt;
  text.remove_prefix(3);
  // The line break after the opening dashes is still in the text, so even an empty front matter,
  // "---\n---", is recognised as closed. Without a closing line there is no description.
  const auto end = text.find("\n---");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view front = text.substr(0, end);
  while (true) {
    const auto lf = front.find('\n');
    // On the last line lf is npos and substr takes the rest, so that line is still examined before
    // the loop ends below.
    std::string_view line = front.substr(0, lf);
    // Lines are split at LF only, so a file with CR LF ends still has the CR here.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("description:")) {
      // 12 is the length of "description:". The key must start the line, so an indented one is not
      // taken.
      std::string value = trim(line.substr(12));
      std::size_t b = 0, e = value.size();
      while (b < e && value[b] == '"') ++b;
      while (e > b && value[e - 1] == '"') --e;
      // Runs of double quotes are cut from both ends and escapes stay as written: "My app" in
      // quotes gives My app. An empty value gives an empty string and not none, so
      // extension_skill_summary does not go on to the manifest.
      return value.substr(b, e - b);
    }
    if (lf == std::string_view::npos) return std::nullopt;
    front.remove_prefix(lf + 1);
  }
}

std::vector<ExtensionSkillSummary> extension_skill_summary() {
  std::vector<ExtensionSkillSummary> out;
  for (const std::string& id : installed_extension_ids()) {
    // With the console name "vorn-cli" and the id "vorn--sheets", the last field is "vorn-cli
    // vorn--sheets --skill".
    ExtensionSkillSummary summary{id, std::nullopt, console_command_name() + " " + id + " --skill"};
    if (auto skill = find_extension_skill_file(id)) summary.description = read_skill_description(*skill);
    // The manifest is only a fallback, and a description that is not a string is ignored. An
    // extension with neither source is still listed, without a description.
    if (!summary.description) {
      if (auto manifest = read_utf8_file(paths::extensions_dir() / id / "manifest.json")) {
        auto parsed = util::parse_json(*manifest);
        if (parsed.has_value() && parsed->is_object()) {
          auto it = parsed->find("description");
          if (it != parsed->end() && it->is_string()) summary.description = it->get<std::string>();
        }
      }
    }
    out.push_back(std::move(summary));
  }
  return out;
}

std::string skill_index_markdown() {
  const auto summaries = extension_skill_summary();
  std::string md = "# Vorn CLI (`vorn`) — Agent Skill Index\n\n";
  md += "<!-- " + skill_version_stamp() + " -->\n\n";
  // Only this stored body is converted to CR LF; the lines added around it end in a plain LF.
  md += crlf(kIndexBody);
  md += "\n## Installed extensions (this machine)\n\n";
  if (summaries.empty()) {
    md += "No extensions are currently installed. Browse available ones with `vorn ext search`.\n";
  } else {
    for (const auto& s : summaries) {
      md += "- **" + s.id + "** — ";
      // Without a description the line goes straight to the load command: "- **a** — Load:
      // `vorn-cli a --skill`".
      if (s.description) md += *s.description + " ";
      md += "Load: `" + s.load_with + "`\n";
    }
  }
  md += "\nExtensions vary per machine and can change at any time; re-run `vorn --skill` for a fresh list.\n";
  // Renaming comes last and so covers the extension descriptions too. The load commands already
  // carry the console name; "vorn-cli" is not changed again, since '-' is no boundary.
  return name_the_console(md);
}

std::string skill_index_json() {
  util::Json extensions = util::Json::array();
  for (const auto& s : extension_skill_summary())
    extensions.push_back(
        util::Json{{"description", optional_text(s.description)}, {"id", s.id}, {"load_with", s.load_with}});
  util::Json index = util::Json::object();
  index["command"] = console_command_name();
  index["core_apps"] = util::Json::array({"text", "ms", "htmlviewer", "folderbrowser"});
  index["description"] = "Vorn CLI index skill: base usage, core apps, and currently installed extensions.";
  index["extensions"] = std::move(extensions);
  // Renamed on its own because it is not part of the Markdown, which does its renaming itself.
  index["instructions"] =
      name_the_console("Run `vorn <command> --skill` or `vorn <extension> --skill` to load details on demand.");
  index["skill_markdown"] = skill_index_markdown();
  index["version"] = kVersion;
  return util::write_json_pretty(index);
}

// The same entries as "extensions" in the index, as a bare array that is empty when nothing is
// installed.
std::string installed_extensions_json() {
  util::Json list = util::Json::array();
  for (const auto& s : extension_skill_summary())
    list.push_back(util::Json{{"id", s.id}, {"description", optional_text(s.description)}, {"load_with", s.load_with}});
  return util::write_json_pretty(list);
}

std::optional<std::string> core_app_skill_text(std::string_view name) {
  for (const auto& app : kCoreApps)
    if (app.name == name) return name_the_console(crlf(app.text));
  return std::nullopt;
}

std::string command_skill_text(std::string_view name, std::string_view about, std::string_view help) {
  std::string text = "# Skill: vorn " + std::string(name) + "\n\n" + std::string(about) + "\n\n```\n";
  std::string_view body = help;
  // Trailing blanks are cut so that the closing fence follows the last line of help directly.
  // Leading spaces stay, as they may be part of the help's layout.
  while (!body.empty() && (body.back() == ' ' || body.back() == '\n' || body.back() == '\t' || body.back() == '\r'))
    body.remove_suffix(1);
  text += std::string(body) + "\n```\n\n";
  text += "Add `--output json` for machine-readable responses. Run `vorn --skill` for the full command index.\n";
  return name_the_console(text);
}

std::string extension_skill_output(std::string_view name, bool json) {
  auto skill = find_extension_skill_file(name);
  // An id of the wrong form and an extension without a readable skill file end in the same
  // message. It is returned as ordinary output, so a caller cannot tell it from a skill by the
  // type.
  if (!skill) {
    const std::string message = "No SKILL.md found for extension '" + std::string(name) + "'";
    if (json) return util::write_json_compact(util::Json{{"error", message}}) + "\n";
    return message + ".\n";
  }
  // Renaming before the description is read gives the JSON "description" the console name too,
  // unlike the one in extension_skill_summary, which comes from the text as stored.
  skill = name_the_console(*skill);
  if (!json) return *skill + "\n";
  util::Json out = util::Json::object();
  out["command"] = std::string(name);
  out["description"] = optional_text(read_skill_description(*skill));
  out["skill_markdown"] = *skill;
  return util::write_json_pretty(out) + "\n";
}

}  // namespace vorn::agents
