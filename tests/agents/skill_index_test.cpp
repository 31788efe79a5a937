/*
 * Checks the Markdown and JSON that tell agents which commands and extensions exist, mostly by
 * comparing exact passages, line endings included. The fixture points VORN_DATA_DIR at a temporary
 * folder and writes files below its extensions folder; the index functions get no path, so that
 * variable is what leads them there. Tests call them again after adding files and expect fresh
 * results. The front-matter reader is tried on plain strings, apart from any folder, and the core
 * app and single-command texts are checked without the fixture.
 */
#include "agents/skill_index.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vorn::agents {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_all;

class SkillIndexTest : public ::testing::Test {
 protected:
  // Declaration order matters: extensions and env_data are initialised from dir, so dir comes
  // first. Teardown runs backwards, ending the environment override before the folder object goes.
  TempDir dir{"vorn-skills"};
  fs::path extensions = dir.path() / "extensions";
  ScopedEnv env_data{"VORN_DATA_DIR", dir.str()};
  void add(const std::string& id, const std::string& file, const std::string& text) {
    write_all(extensions / id / file, text);
  }
};

// Starts in the middle of the stored text's closing lines, which end in CR LF, and runs into the
// added part, which uses LF alone. Between this and kClosing stands the part that depends on what
// is installed.
constexpr std::string_view kTail =
    "These are compiled into `vorn-cli` and present on every machine. Load details with e.g. `vorn-cli text "
    "--skill`.\r\n"
    "\n## Installed extensions (this machine)\n\n";
constexpr std::string_view kClosing =
    "\nExtensions vary per machine and can change at any time; re-run `vorn-cli --skill` for a fresh list.\n";

TEST_F(SkillIndexTest, IndexWithoutExtensions) {
  // No test step has created the extensions folder yet, so a missing folder has to read as no
  // extensions, not as a failure.
  const std::string md = skill_index_markdown();
  // The version is spelled out here and again in the next test; both must change when it does.
  EXPECT_TRUE(md.starts_with(
      "# Vorn CLI (`vorn-cli`) — Agent Skill Index\n\n<!-- vorn-skill-version: 0.94.21 | extensions: none -->\n\n"
      "Vorn is a local-first collaborative workspace app. The `vorn-cli` CLI gives agents\r\n"
      "full access to workspaces (\"spaces\"), file sync, peers, and installed extensions.\r\n\r\n## Conventions\r\n"));
  // The backslash keeps the bar between accept and reject from starting a new table column in
  // Markdown.
  EXPECT_NE(md.find("| `vorn-cli pin <peer-id> accept\\|reject` | Respond to a pending PIN verification |\r\n"),
            std::string::npos);
  EXPECT_TRUE(
      md.ends_with(std::string(kTail) +
                   "No extensions are currently installed. Browse available ones with `vorn-cli ext search`.\n" +
                   std::string(kClosing)));
  // Every stored line ends in CR LF; the added ones in LF alone.
  const std::size_t body = md.find("Vorn is"), added = md.find("\n## Installed");
  // The text opens with a hash sign, so i - 1 is not reached for i = 0. The newline at added
  // itself belongs to the LF part: it is the blank line before the heading.
  for (std::size_t i = 0; i < md.size(); ++i)
    if (md[i] == '\n') {
      EXPECT_EQ(md[i - 1] == '\r', i >= body && i < added) << i;
    }
  EXPECT_EQ(installed_extensions_json(), "[]");
  const std::string json = skill_index_json();
  std::vector<std::size_t> at;
  for (const char* key :
       {"command", "core_apps", "description", "extensions", "instructions", "skill_markdown", "version"})
    at.push_back(json.find(std::string("\n  \"") + key + "\": "));
  // A key that was not found gives npos, the largest value. In the middle it breaks the sort order
  // unless all later keys are missing too, so looking at the last entry catches the rest.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << json;
  EXPECT_NE(json.find("\"extensions\": [],"), std::string::npos);
}

TEST_F(SkillIndexTest, IndexListsExtensionsInOrder) {
  // b is written before a, so the expected a,b order cannot come from creation order.
  add("b", "manifest.json", R"({"description":"From manifest."})");
  add("a", "SKILL.md", "\xEF\xBB\xBF---\ndescription: \"Quoted one.\"\n---\nbody");
  // Neither a dot folder nor a plain file counts as an extension; the exact a,b list below would
  // show either one.
  fs::create_directories(extensions / ".hidden");
  write_all(extensions / "plain-file", "x");
  const std::string md = skill_index_markdown();
  EXPECT_NE(md.find("<!-- vorn-skill-version: 0.94.21 | extensions: a,b -->"), std::string::npos);
  EXPECT_TRUE(md.ends_with(std::string(kTail) + "- **a** — Quoted one. Load: `vorn-cli a --skill`\n" +
                           "- **b** — From manifest. Load: `vorn-cli b --skill`\n" + std::string(kClosing)));
  EXPECT_EQ(
      installed_extensions_json(),
      "[\n  {\n    \"id\": \"a\",\n    \"description\": \"Quoted one.\",\n    \"load_with\": \"vorn-cli a --skill\"\n  "
      "},\n"
      "  {\n    \"id\": \"b\",\n    \"description\": \"From manifest.\",\n    \"load_with\": \"vorn-cli b --skill\"\n  "
      "}\n]");
  // Inside the full index the keys are alphabetical, description before id, while the separate
  // list above puts id first.
  EXPECT_NE(skill_index_json().find("{\n      \"description\": \"Quoted one.\",\n      \"id\": \"a\",\n"),
            std::string::npos);
}

TEST(SkillDescription, FrontMatter) {
  struct Case {
    std::string_view text;
    std::optional<std::string> description;
  };
  // The block must open the text and be closed, and the key must start its line without
  // indentation. Double quotes and outer spaces are dropped, single quotes stay. No usable key
  // gives nullopt, a key without a value gives an empty string.
  const Case cases[] = {
      {"---\nname: x\ndescription:  \"Hi there\" \n---\n", "Hi there"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\ndescription: plain\r\n---\r\n", "plain"},
      {"---\ndescription: 'single'\n---\n", "'single'"},
      {"---\n  description: indented\n---\n", std::nullopt},
      {"---\ndescription:\n---\n", ""},
      {"---\ndescription: never closed\n", std::nullopt},
      {"text\n---\ndescription: x\n---\n", std::nullopt},
      {"---description: on the opening line\n---", "on the opening line"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_skill_description(c.text), c.description) << c.text;
}

TEST_F(SkillIndexTest, SkillFileLookupAndFallbacks) {
  // Needs a case-sensitive file system; elsewhere the second write would replace the first and the
  // lookup would return "lower".
  add("both", "SKILL.md", "upper");
  add("both", "skill.md", "lower");
  // These two bytes are not valid UTF-8, so the lookup passes over SKILL.md and takes skill.md.
  add("bad-utf8", "SKILL.md", "\xff\xfe");
  add("bad-utf8", "skill.md", "lower only");
  EXPECT_EQ(find_extension_skill_file("both"), "upper");
  EXPECT_EQ(find_extension_skill_file("bad-utf8"), "lower only");
  EXPECT_EQ(find_extension_skill_file("missing"), std::nullopt);
  EXPECT_EQ(find_extension_skill_file("../both"), std::nullopt);

  // An empty description stands (no fallback); a bad id still takes the manifest's.
  add("empty", "SKILL.md", "---\ndescription:\n---\n");
  add("empty", "manifest.json", R"({"description":"unused"})");
  add("bad.id", "SKILL.md", "---\ndescription: unread\n---\n");
  add("bad.id", "manifest.json", R"({"description":"manifest"})");
  add("broken", "manifest.json", "{");
  const std::string md = skill_index_markdown();
  // The two spaces before Load show an empty description still being printed between its
  // separators; broken, with no description at all, gets one space.
  EXPECT_NE(md.find("- **empty** —  Load: `vorn-cli empty --skill`\n"), std::string::npos);
  EXPECT_NE(md.find("- **bad.id** — manifest Load: "), std::string::npos);
  EXPECT_NE(md.find("- **broken** — Load: `vorn-cli broken --skill`\n"), std::string::npos);

  add("quoted", "SKILL.md", "---\ndescription: \"Q\"\n---\nbody");
  // Plain output adds a newline after body, while the JSON form carries the file text without it.
  EXPECT_EQ(extension_skill_output("quoted", false), "---\ndescription: \"Q\"\n---\nbody\n");
  EXPECT_EQ(extension_skill_output("quoted", true),
            "{\n  \"command\": \"quoted\",\n  \"description\": \"Q\",\n  \"skill_markdown\": \"---\\ndescription: "
            "\\\"Q\\\"\\n---\\nbody\"\n}\n");
  EXPECT_EQ(extension_skill_output("nope", false), "No SKILL.md found for extension 'nope'.\n");
  EXPECT_EQ(extension_skill_output("nope", true), "{\"error\":\"No SKILL.md found for extension 'nope'\"}\n");
}

TEST(CoreAppSkills, FixedTexts) {
  const auto ms = core_app_skill_text("ms");
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms,
            "# Skill: vorn-cli ms\r\n\r\nOpen a Vorn Sheets data file in the desktop UI.\r\n\r\n## Commands\r\n\r\n"
            "| Command | What it does |\r\n|---|---|\r\n"
            "| `vorn-cli ms <path>` | Open the given sheet file (`.vncsv`, `.csv`) in the Vorn desktop app |\r\n\r\n"
            "## Notes for agents\r\n\r\n"
            "- This launches the visual spreadsheet UI for the user (via a `vorn://ms/?path=…` deep link); it does "
            "not return sheet data.\r\n"
            "- For headless, structured access to sheet data (rows, columns, cells, formulas), use the `vorn-sheets` "
            "extension instead: `vorn-cli vorn--sheets --skill`.\r\n");
  for (const char* name : {"text", "htmlviewer", "folderbrowser"})
    EXPECT_TRUE(core_app_skill_text(name).value().starts_with(std::string("# Skill: vorn-cli ") + name + "\r\n\r\n"));
  EXPECT_EQ(core_app_skill_text("Text"), std::nullopt);
  // Blank lines at the end of the usage text are trimmed, so the closing fence follows directly.
  EXPECT_EQ(
      command_skill_text("ls", "About", "Usage: ls\n\n  \n"),
      "# Skill: vorn-cli ls\n\nAbout\n\n```\nUsage: ls\n```\n\nAdd `--output json` for machine-readable responses. "
      "Run `vorn-cli --skill` for the full command index.\n");
}

}  // namespace
}  // namespace vorn::agents
