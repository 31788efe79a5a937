/*
 * Checks how agent skills are installed and removed, by running the real functions against a
 * temporary directory tree and comparing files and error texts byte for byte. The fixture points
 * the environment variables at that tree, so the tests that touch the disk work on their own
 * folders. Three kinds of target are covered: a file owned entirely by the skill, a marked block
 * inside a user's text file, and one entry in a JSON configuration. Much of the checking is about
 * what must survive: surrounding text, other entries, unreadable files, links and file modes.
 */
#include "agents/agents.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_support.hpp"

namespace vorn::agents {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::ScopedEnv;
using test::TempDir;
using test::write_all;

// A home, a roaming folder and a data directory of their own.
class AgentsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order written, so the directory comes first, then the paths
  // built from it, then the variables that use those paths. Keep that order when adding one.
  TempDir dir{"vorn-agents"};
  fs::path home = dir.path() / "home";
  fs::path roaming = dir.path() / "roaming";
  fs::path data = dir.path() / "data";
  ScopedEnv env_home{"HOME", home.string()};
  ScopedEnv env_roaming{"XDG_CONFIG_HOME", roaming.string()};
  ScopedEnv env_data{"VORN_DATA_DIR", data.string()};
  // `data` is deliberately not created: tests that expect `extensions: none` depend on there being
  // no extensions folder.
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(roaming);
  }
};

// The part shared by the skill texts, compared exactly. The closing empty line separates it from
// the stamp comment that follows, so changing the wording or the line ends breaks several tests at
// once.
constexpr std::string_view kBody =
    "# Vorn (`vorn-cli`) — workspace CLI\n"
    "\n"
    "Vorn is a local-first collaborative workspace app installed on this machine.\n"
    "Its CLI `vorn-cli` manages workspaces (\"spaces\"), files, peer sync, and installed\n"
    "extensions.\n"
    "\n"
    "**Before using `vorn-cli`, load the live skill index** — capabilities depend on\n"
    "which extensions are currently installed:\n"
    "\n"
    "```\n"
    "vorn-cli --skill\n"
    "```\n"
    "\n"
    "Then load details on demand:\n"
    "\n"
    "```\n"
    "vorn-cli <command> --skill      # e.g. vorn-cli create --skill\n"
    "vorn-cli <extension> --skill    # e.g. vorn-cli vorn--sheets --skill\n"
    "```\n"
    "\n"
    "Append `--output json` to any command for machine-readable output.\n"
    "\n";

TEST_F(AgentsTest, SkillTextsAndStamp) {
  const std::string none =
      "<!-- installed by `vorn-cli agent install`; vorn-skill-version: 0.94.21 | extensions: none -->\n";
  EXPECT_EQ(skill_text(AgentKind::Gemini), std::string(kBody) + none);
  EXPECT_EQ(skill_text(AgentKind::Cursor),
            "---\ndescription: Vorn workspace CLI (vorn-cli)\nalwaysApply: true\n---\n\n" + std::string(kBody) + none);
  // Only the start is compared here; the body and stamp after it are covered by the two full
  // comparisons above.
  EXPECT_TRUE(skill_text(AgentKind::ClaudeCode)
                  .starts_with("---\nname: vorn\ndescription: Vorn workspace CLI (vorn-cli) — manage local-first "
                               "collaborative workspaces, files, sync, and extensions. Use when working with Vorn "
                               "spaces or vorn-cli commands.\n---\n\n# Vorn"));
  // `b` is created before `a`, and the stamp must still list `a,b`, so the names are expected in
  // sorted order. The dot folder and the plain file must not appear in it.
  fs::create_directories(data / "extensions" / "b");
  fs::create_directories(data / "extensions" / "a");
  fs::create_directories(data / "extensions" / ".hidden");
  write_all(data / "extensions" / "file", "x");
  EXPECT_EQ(skill_version_stamp(), "vorn-skill-version: 0.94.21 | extensions: a,b");
}

TEST_F(AgentsTest, DetectionAndTargets) {
  // With empty home and roaming folders nothing may be detected, which also shows that the
  // machine's real settings do not leak in.
  for (AgentKind agent : kAllAgents) EXPECT_FALSE(agent_is_installed(agent)) << agent_id(agent);
  // The two folders sit under different roots. Since XDG_CONFIG_HOME points to `roaming`, finding
  // the first one shows that it is looked up under the home directory and not through that
  // variable.
  fs::create_directories(home / ".config" / "opencode");
  fs::create_directories(roaming / "Cursor");
  EXPECT_TRUE(agent_is_installed(AgentKind::OpenCode));
  EXPECT_TRUE(agent_is_installed(AgentKind::Cursor));
  EXPECT_FALSE(agent_is_installed(AgentKind::Gemini));

  EXPECT_EQ(global_skill_target(AgentKind::ClaudeCode), home / ".claude/skills/vorn/SKILL.md");
  EXPECT_EQ(global_skill_target(AgentKind::ClaudeDesktop), roaming / "Claude/claude_desktop_config.json");
  // No global target exists for this agent, which is why the global removal further down must give
  // an error. The desktop agent is the opposite case: it has a global target and refuses a project
  // one.
  EXPECT_EQ(global_skill_target(AgentKind::Cursor), std::nullopt);
  EXPECT_EQ(skill_target_path(AgentKind::Copilot, true, dir.path()).value(),
            dir.path() / ".github/copilot-instructions.md");
  EXPECT_EQ(skill_target_path(AgentKind::ClaudeDesktop, true, dir.path()).error(),
            "Claude Desktop is configured globally via its MCP config — use --global");
  EXPECT_EQ(parse_agent_kind("claude-desktop"), AgentKind::ClaudeDesktop);
  // Identifiers are matched by exact case: the capitalised form is unknown, while the lower-case
  // `cursor` is recognised below.
  EXPECT_EQ(parse_agent_kind("Cursor"), std::nullopt);
  EXPECT_EQ(remove_agent_skill("cursor").error(),
            "Cursor does not support a global Vorn skill (its global rules are managed in the app itself) — "
            "install per project instead");
  EXPECT_EQ(remove_agent_skill("nope").error(), "Unknown agent 'nope'");
}

TEST_F(AgentsTest, MarkerBlockInstallKeepsSurroundingText) {
  const fs::path target = dir.path() / "AGENTS.md";
  ASSERT_TRUE(install_skill(AgentKind::OpenCode, true, dir.path()));
  const std::string block =
      "<!-- BEGIN VORN SKILL -->\n" + std::string(kBody) +
      "<!-- installed by `vorn-cli agent install`; vorn-skill-version: 0.94.21 | extensions: none "
      "-->\n<!-- END VORN SKILL -->";
  // The file did not exist before, so it holds the block and one line end, nothing else.
  EXPECT_EQ(read_all(target), block + "\n");

  // The trailing spaces, the CRLF and the indented last line would reveal any trimming or line-end
  // conversion. Installing twice must neither add a second block nor let empty lines pile up.
  write_all(target, "before  \r\n" + block + "\n  after\n");
  ASSERT_TRUE(install_skill(AgentKind::OpenCode, true, dir.path()));
  ASSERT_TRUE(install_skill(AgentKind::OpenCode, true, dir.path()));
  EXPECT_EQ(read_all(target), "before  \r\n" + block + "\n  after\n");

  // An end marker before the begin marker: a second block after an empty line.
  const std::string reversed = "x <!-- END VORN SKILL --> y <!-- BEGIN VORN SKILL -->\n\n";
  // The reversed markers do not count as a block, so the new text goes at the end. The input
  // already ends in an empty line, so no further one is added.
  EXPECT_EQ(insert_marker_block(reversed, "B"), "x <!-- END VORN SKILL --> y <!-- BEGIN VORN SKILL -->\n\nB\n");
  // Text of white space alone counts as empty and is dropped, so the block starts the file.
  EXPECT_EQ(insert_marker_block(" \n\t", "B"), "B\n");
}

TEST(MarkerBlock, Removal) {
  struct Case {
    std::string_view in, out;
  };
  // In the second case the text before the block is trimmed to `top` and the text after it to
  // `tail`, then both are joined by one empty line and closed with a line end. In the third
  // nothing follows, so only `top` and a line end remain. The last has its markers reversed and
  // must come back unchanged, without even an added line end.
  const Case cases[] = {
      {"<!-- BEGIN VORN SKILL -->\nx\n<!-- END VORN SKILL -->\n", ""},
      {"top\n\n\n<!-- BEGIN VORN SKILL -->\nx\n<!-- END VORN SKILL -->\n\n  tail", "top\n\ntail\n"},
      {"top  <!-- BEGIN VORN SKILL -->x<!-- END VORN SKILL -->", "top\n"},
      {"<!-- END VORN SKILL --><!-- BEGIN VORN SKILL -->", "<!-- END VORN SKILL --><!-- BEGIN VORN SKILL -->"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_marker_block(c.in), c.out) << c.in;
}

TEST_F(AgentsTest, RemoveFromFiles) {
  // Only the block: the file goes; text around it stays, joined by an empty line.
  ASSERT_TRUE(install_skill(AgentKind::Gemini, false, std::nullopt));
  const fs::path gemini = home / ".gemini/GEMINI.md";
  ASSERT_TRUE(fs::exists(gemini));
  ASSERT_TRUE(remove_agent_skill("gemini"));
  EXPECT_FALSE(fs::exists(gemini));
  EXPECT_TRUE(remove_agent_skill("gemini"));  // nothing there: success

  write_all(gemini, "mine\n");
  ASSERT_TRUE(install_skill(AgentKind::Gemini, false, std::nullopt));
  // The file now has user text on both sides of the block, so the removal has to join two parts
  // instead of cutting off an end.
  write_all(gemini, read_all(gemini) + "\nalso mine\n");
  ASSERT_TRUE(remove_agent_skill("gemini"));
  EXPECT_EQ(read_all(gemini), "mine\n\nalso mine\n");

  // No markers, or an end before the begin: kept as it was; white space only: deleted.
  const std::string reversed = "a <!-- END VORN SKILL --> b <!-- BEGIN VORN SKILL --> c\n";
  write_all(gemini, reversed);
  ASSERT_TRUE(remove_agent_skill("gemini"));
  EXPECT_EQ(read_all(gemini), reversed);
  // This file has no block at all and is still deleted, because no user text would be lost.
  write_all(gemini, " \n\t\n");
  ASSERT_TRUE(remove_agent_skill("gemini"));
  EXPECT_FALSE(fs::exists(gemini));

  const auto claude = install_skill(AgentKind::ClaudeCode, false, std::nullopt);
  ASSERT_TRUE(claude);
  // This agent's file belongs to the skill alone, so it is the plain skill text without markers.
  // Removal can therefore delete the whole `vorn` folder, but must leave its parent, where other
  // skills may live.
  EXPECT_EQ(read_all(*claude), skill_text(AgentKind::ClaudeCode));
  ASSERT_TRUE(remove_agent_skill("claude"));
  EXPECT_FALSE(fs::exists(home / ".claude/skills/vorn"));
  EXPECT_TRUE(fs::exists(home / ".claude/skills"));
}

TEST_F(AgentsTest, ClaudeDesktopConfiguration) {
  const fs::path config = roaming / "Claude/claude_desktop_config.json";
  // The keys are out of order and an older `vorn` entry is present. The rewrite must sort the keys
  // at every depth, keep the other server and replace the old entry whole, so `old` disappears
  // instead of being merged.
  write_all(config, R"({"zeta":1,"mcpServers":{"other":{"command":"x"},"vorn":{"old":true}},"alpha":[{"b":1,"a":2}]})");
  set_cli_path("/opt/vorn/bin/vorn-cli");
  ASSERT_EQ(install_skill(AgentKind::ClaudeDesktop, false, std::nullopt).value(), config);
  EXPECT_EQ(read_all(config),
            "{\n"
            "  \"alpha\": [\n    {\n      \"a\": 2,\n      \"b\": 1\n    }\n  ],\n"
            "  \"mcpServers\": {\n"
            "    \"other\": {\n      \"command\": \"x\"\n    },\n"
            "    \"vorn\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
            "      \"command\": \"/opt/vorn/bin/vorn-cli\"\n    }\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}");
  // Only the `vorn` entry goes; `mcpServers` and the other server stay.
  ASSERT_TRUE(remove_agent_skill("claude-desktop"));
  EXPECT_EQ(read_all(config),
            "{\n  \"alpha\": [\n    {\n      \"a\": 2,\n      \"b\": 1\n    }\n  ],\n"
            "  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  },\n  \"zeta\": 1\n}");
}

TEST_F(AgentsTest, UnusableTargetsAreLeftByteIdentical) {
  const fs::path config = roaming / "Claude/claude_desktop_config.json";
  struct Case {
    std::string content, error;
  };
  // Each input fails at a different step: the root type, the type of `mcpServers`, the JSON syntax
  // and the encoding. The last one must report the encoding, so that check has to come before the
  // parser sees the text.
  const Case cases[] = {
      {"[]", config.string() + " is not a JSON object"},
      {"{\"mcpServers\": 3}", "mcpServers in " + config.string() + " is not an object"},
      {"{not json", config.string() + " is not valid JSON; it was left unchanged"},
      {"{\"a\":\"\xff\"}", "Failed to read " + config.string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_all(config, c.content);
    auto result = install_skill(AgentKind::ClaudeDesktop, false, std::nullopt);
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_all(config), c.content);
    // Removal reports success here although it changed nothing, unlike the install, which must
    // explain why it could not write.
    EXPECT_TRUE(remove_agent_skill("claude-desktop"));  // removal leaves it alone too
    EXPECT_EQ(read_all(config), c.content);
  }
  const fs::path gemini = home / ".gemini/GEMINI.md";
  // The bytes FE and FF never occur in UTF-8. Marker-block files follow the same rule as the JSON
  // file: text that cannot be decoded is refused, not converted and written back.
  write_all(gemini, "\xfe\xff binary");
  auto result = install_skill(AgentKind::Gemini, false, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to read " + gemini.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(read_all(gemini), "\xfe\xff binary");
}

TEST_F(AgentsTest, WritesGoThroughLinksAndKeepTheMode) {
  const fs::path real = dir.path() / "shared-instructions.md";
  write_all(real, "notes\n");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(home / ".gemini");
  fs::create_symlink(real, home / ".gemini/GEMINI.md");
  // Replacing the path by a rename would turn the link into a plain file and leave the shared file
  // without the block, so the write has to reach the link's target.
  ASSERT_TRUE(install_skill(AgentKind::Gemini, false, std::nullopt));
  EXPECT_TRUE(fs::is_symlink(home / ".gemini/GEMINI.md"));
  EXPECT_TRUE(read_all(real).starts_with("notes\n\n<!-- BEGIN VORN SKILL -->\n"));
  // A freshly created replacement would normally get its mode from the umask, so 0600 must be
  // carried over, or private notes could become readable by others.
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AgentsTest, ProjectSkillsForDetectedAgents) {
  // Four agents are made detectable, but only two can get a project file in this space so far.
  fs::create_directories(home / ".claude");
  fs::create_directories(roaming / "Claude");
  fs::create_directories(roaming / "github-copilot");
  fs::create_directories(home / ".gemini");
  const fs::path space = dir.path() / "space";
  fs::create_directories(space);
  auto results = install_project_skills(space);
  ASSERT_EQ(results.size(), 2u);  // no .github: no Copilot; Claude Desktop never
  EXPECT_EQ(results[0].first, "claude");
  EXPECT_EQ(results[0].second.value(), space / ".claude/skills/vorn/SKILL.md");
  EXPECT_EQ(results[1].first, "gemini");
  // The project file lies directly in the space, whereas the global one is inside `.gemini` in the
  // home directory.
  EXPECT_EQ(results[1].second.value(), space / "GEMINI.md");
  // The folder makes the third agent eligible. Its result comes between the other two, so the
  // order does not follow when the folders were made, and the second run must also cope with files
  // the first one left.
  fs::create_directories(space / ".github");
  results = install_project_skills(space);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].first, "copilot");
  EXPECT_TRUE(fs::exists(space / ".github/copilot-instructions.md"));
}

}  // namespace
}  // namespace vorn::agents
