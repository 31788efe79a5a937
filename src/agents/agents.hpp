#pragma once

// AI coding agents on this machine: which are present, where each one reads the vorn skill
// from (user-wide or per project folder), the skill text, and writing or removing it. Claude
// Desktop takes no instruction file; it gets an MCP server entry in its JSON configuration.
//
// On Linux <home> is $HOME and <roaming> is $XDG_CONFIG_HOME (else ~/.config). Every write is
// atomic, keeps the file's permission bits and goes through a symbolic link to its target.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace vorn::agents {

namespace fs = std::filesystem;

enum class AgentKind { ClaudeCode, ClaudeDesktop, Cursor, Copilot, OpenCode, Gemini };

inline constexpr std::array<AgentKind, 6> kAllAgents = {AgentKind::ClaudeCode, AgentKind::ClaudeDesktop,
                                                        AgentKind::Cursor,     AgentKind::Copilot,
                                                        AgentKind::OpenCode,   AgentKind::Gemini};

inline constexpr std::string_view kBeginMarker = "<!-- BEGIN VORN SKILL -->";
inline constexpr std::string_view kEndMarker = "<!-- END VORN SKILL -->";

std::string_view agent_id(AgentKind agent);
std::string_view display_name(AgentKind agent);
// Exact, case-sensitive match against the six ids.
std::optional<AgentKind> parse_agent_kind(std::string_view id);

// True when any of the agent's detection folders exists.
bool agent_is_installed(AgentKind agent);
// The user-wide skill file, or none (Cursor, Copilot, or the known folder is missing).
std::optional<fs::path> global_skill_target(AgentKind agent);
// The file's JSON value; none when it cannot be read as text or does not parse.
std::optional<util::Json> read_json_file(const fs::path& path);

// The file holding the agent's skill in the scope; `folder` defaults to the current folder.
std::expected<fs::path, std::string> skill_target_path(AgentKind agent, bool per_project,
                                                       const std::optional<fs::path>& folder);

// "vorn-skill-version: <version> | extensions: <ids joined by ','>" ("none" without any).
std::string skill_version_stamp();
// Front matter (Claude Code, Cursor), the body and the closing comment line.
std::string skill_text(AgentKind agent);

// The console program's path as the desktop start-up found it; unset by default.
void set_cli_path(fs::path path);
// The command of the MCP entry: the recorded path, else this program's own, else "vorn".
std::string mcp_command_path();
// The console program's name as a person types it: the file name of the path recorded by the
// desktop program, or of this program when it is the console, else the installed name "vorn-cli".
std::string console_command_name();
// The skill text with each command word "vorn" (followed by a space, "`", ")" or a quote; not
// "vorn://", "vorn--…", a path's "/vorn/" or a line's last word such as a skill's "name: vorn")
// written as the console program's name.
std::string name_the_console(std::string_view text);

// Writes the skill; answers the path written or the error text.
std::expected<fs::path, std::string> install_skill(AgentKind agent, bool per_project,
                                                   const std::optional<fs::path>& folder);
// Every agent present but Claude Desktop (Copilot only when "<folder>/.github" exists), in order.
std::vector<std::pair<std::string, std::expected<fs::path, std::string>>> install_project_skills(
    const fs::path& folder);

// Removes "vorn" from an "mcpServers" object; answers the removed value.
std::optional<util::Json> remove_mcp_server_entry(util::Json& servers);
// Takes the agent's skill out of `target` (a missing target needs nothing).
std::expected<void, std::string> remove_skill_at(AgentKind agent, const fs::path& target);
// The desktop command: the user-wide skill of the agent named by `id`.
std::expected<void, std::string> remove_agent_skill(std::string_view id);

// The marker-block texts, exposed for their callers' tests.
std::string insert_marker_block(std::string_view text, std::string_view block);
std::string remove_marker_block(std::string_view text);

}  // namespace vorn::agents
