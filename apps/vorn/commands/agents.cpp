// The agent screen: which AI coding agents are here and whether they know this program, and the
// user-wide skill installed or removed for one of them.

#include <filesystem>

#include "agents/agents.hpp"
#include "common.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "sync/sync.hpp"
#include "util/utf8.hpp"

namespace vorn::desktop::commands {

namespace fs = std::filesystem;

namespace {

// What counts as proof depends on the agent. For Claude Code the target's existence is enough. The
// other targets can exist without this program's part in them, so their content is searched: a
// "vorn" entry under "mcpServers" for Claude Desktop, the begin marker in the text for OpenCode
// and Gemini. A file that cannot be read counts as no skill.
bool skill_detected(agents::AgentKind agent, const fs::path& target) {
  std::error_code ec;
  switch (agent) {
    case agents::AgentKind::ClaudeCode: return fs::exists(target, ec);
    case agents::AgentKind::ClaudeDesktop: {
      auto config = agents::read_json_file(target);
      if (!config || !config->is_object() || !config->contains("mcpServers")) return false;
      const auto& servers = (*config)["mcpServers"];
      return servers.is_object() && servers.contains("vorn");
    }
    case agents::AgentKind::OpenCode:
    case agents::AgentKind::Gemini: {
      auto text = platform::read_file(target);
      return text && text->find(agents::kBeginMarker) != std::string::npos;
    }
    default: return false;
  }
}

// Gives a row for each known agent, installed or not, so the screen can show the absent ones too.
// An agent without a user-wide target gets false for the skill and null for the path.
util::Json local_agents() {
  util::Json out = util::Json::array();
  for (agents::AgentKind agent : agents::kAllAgents) {
    util::Json row = util::Json::object();
    row["id"] = std::string(agents::agent_id(agent));
    row["name"] = std::string(agents::display_name(agent));
    row["installed"] = agents::agent_is_installed(agent);
    auto target = agents::global_skill_target(agent);
    row["skill_installed"] = target ? skill_detected(agent, *target) : false;
    row["global_target"] = target ? util::Json(paths::lossy_utf8(target->string())) : util::Json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

// The probing reads files, so it runs on the blocking pool and does not hold up the coroutine's
// thread.
asio::awaitable<CommandResult> detect_local_agents(App&, Args) {
  co_return co_await sync::on_blocking_pool(local_agents, util::Json::array());
}

// The MCP entry names the console program: it must be a file this desktop program found.
bool console_program_found() {
  const auto& cli = startup_values().cli_path;
  if (!cli) return false;
  const fs::path path(*cli);
  std::error_code ec;
  // The path may be the bare name "vorn-cli", left to the program search; it is not absolute and
  // so does not count as found. A file system error also answers false, because the error code
  // overload does not throw.
  return path.is_absolute() && fs::is_regular_file(path, ec);
}

// Both refusals, for an unknown id and for a missing console program, come before the job is
// started, so neither touches the agent's files. Only Claude Desktop needs the console program.
asio::awaitable<CommandResult> install_agent_skill(App&, Args args) {
  const std::string& id = args.str(0);
  auto agent = agents::parse_agent_kind(id);
  if (!agent) co_return std::unexpected("Unknown agent '" + id + "'");
  if (*agent == agents::AgentKind::ClaudeDesktop && !console_program_found()) {
    co_return std::unexpected(std::string(
        "Claude Desktop needs the full path of the vorn console program, which was not found; nothing was written"));
  }
  // Captures the agent kind by value, so the job holds no reference into this coroutine while it
  // runs on another thread. Success answers the path written, made valid UTF-8 for JSON.
  auto job = [kind = *agent]() -> CommandResult {
    auto written = agents::install_skill(kind, false, std::nullopt);
    if (!written) return std::unexpected(written.error());
    return util::Json(paths::lossy_utf8(written->string()));
  };
  CommandResult failed = std::unexpected(std::string("the skill was not written"));
  co_return co_await sync::on_blocking_pool(std::move(job), std::move(failed));
}

asio::awaitable<CommandResult> remove_agent_skill(App&, Args args) {
  // The id is passed on as text without being parsed here, so an unknown one is left to
  // agents::remove_agent_skill. Success carries no value and becomes null.
  auto job = [id = args.str(0)] { return agents::remove_agent_skill(id); };
  std::expected<void, std::string> failed = std::unexpected(std::string("the skill was not removed"));
  auto removed = co_await sync::on_blocking_pool(std::move(job), std::move(failed));
  co_return from_void(removed);
}

}  // namespace

void register_agent_bodies() {
  register_body("detect_local_agents", AsyncBody(detect_local_agents));
  register_body("install_agent_skill", AsyncBody(install_agent_skill));
  register_body("remove_agent_skill", AsyncBody(remove_agent_skill));
}

}  // namespace vorn::desktop::commands
