// `agent list`, `agent install` and `agent remove`: run in this process, before the data
// directory is touched; nothing goes through the command transport.

#include <algorithm>
#include <fstream>
#include <iterator>

#include "agents/agents.hpp"
#include "console.hpp"
#include "core/events.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;
using agents::AgentKind;

// The named agent; without a name, the detected agents (`detected_only`) or every known one.
std::expected<std::vector<AgentKind>, std::string> parse_agent_name(const std::optional<std::string>& target,
                                                                    bool detected_only = true) {
  // A named agent is returned whether or not it is detected: `detected_only` matters only when no
  // name is given.
  if (target) {
    if (auto agent = agents::parse_agent_kind(*target)) return std::vector<AgentKind>{*agent};
    return std::unexpected("Unknown agent '" + *target +
                           "'. Known agents: claude, claude-desktop, cursor, copilot, opencode, gemini");
  }
  std::vector<AgentKind> found;
  // The result can be empty when nothing is detected. That is not an error here, so the caller has
  // to handle it.
  for (AgentKind agent : agents::kAllAgents)
    if (!detected_only || agents::agent_is_installed(agent)) found.push_back(agent);
  return found;
}

// What counts as proof depends on the agent: a path that exists, an entry in a JSON file, or a
// marker inside a text file. No target means not installed.
bool skill_installed(AgentKind agent, const std::optional<fs::path>& target) {
  if (!target) return false;
  // The overloads taking an error code do not throw on a file system error; the check then reads
  // as not installed.
  std::error_code ec;
  switch (agent) {
    case AgentKind::ClaudeCode: return fs::exists(*target, ec);
    case AgentKind::ClaudeDesktop: {
      // The config file can exist without our entry, so its presence proves nothing. Only a "vorn"
      // key inside the "mcpServers" object counts, and a missing or unreadable config or another
      // JSON shape gives false.
      auto config = agents::read_json_file(*target);
      if (!config || !config->is_object()) return false;
      auto servers = config->find("mcpServers");
      return servers != config->end() && servers->is_object() && servers->contains("vorn");
    }
    case AgentKind::Cursor: return fs::is_regular_file(*target, ec);
    case AgentKind::OpenCode:
    case AgentKind::Gemini:
    case AgentKind::Copilot: {
      std::ifstream in(*target, std::ios::binary);
      // On Linux, opening a directory as an input stream can succeed, so a good stream alone does
      // not show that the target is a file.
      if (!in || fs::is_directory(*target, ec)) return false;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The text around the marker may be the user's own, so the marker decides, not the file's
      // existence. A read error or invalid UTF-8 gives false.
      return !in.bad() && util::is_valid_utf8(text) && text.find(agents::kBeginMarker) != std::string::npos;
    }
    default: return false;
  }
}

// Width is counted in bytes, and longer text is returned uncut. With width 12, "detected" (8) gets
// four spaces and "not found" (9) gets three.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

void list_agents(bool json) {
  util::Json records = util::Json::array();
  std::string lines;
  bool any = false;
  std::size_t id_width = 0, name_width = 0;
  // The widths must be known before the first row is built, hence a separate pass over the same
  // agents.
  for (AgentKind agent : agents::kAllAgents) {
    id_width = std::max(id_width, agents::agent_id(agent).size());
    name_width = std::max(name_width, agents::display_name(agent).size());
  }
  for (AgentKind agent : agents::kAllAgents) {
    const bool installed = agents::agent_is_installed(agent);
    const auto target = agents::global_skill_target(agent);
    // Installed for the current project (the default of `agent install`) or globally.
    auto project = agents::skill_target_path(agent, true, std::nullopt);
    // Either place is enough. A project path that cannot be resolved is passed over and does not
    // fail the listing.
    const bool skill = skill_installed(agent, target) || (project && skill_installed(agent, *project));
    any = any || installed;
    records.push_back(util::Json{{"id", agents::agent_id(agent)},
                                 {"name", agents::display_name(agent)},
                                 {"installed", installed},
                                 {"skill_installed", skill},
                                 {"global_target", target ? util::Json(target->string()) : util::Json(nullptr)}});
    lines += "  " + pad(agents::agent_id(agent), id_width) + "  " + pad(agents::display_name(agent), name_width) +
             "  " + pad(installed ? "detected" : "not found", 12) + " " +
             (skill ? "skill installed" : "skill not installed") + "\n";
  }
  // JSON carries a record for every known agent even when none is detected; the text form then
  // replaces the whole table with one sentence.
  if (json) {
    core::console_out(util::write_json_pretty(records) + "\n");
  } else if (!any) {
    core::console_out("No known AI agents detected on this machine.\n");
  } else {
    core::console_out(lines);
  }
}

std::optional<fs::path> folder_of(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return fs::path(*path);
}

std::expected<void, std::string> install(const AgentAction::Install& action, bool json) {
  auto chosen = parse_agent_name(action.target);
  if (!chosen) return std::unexpected(chosen.error());
  // Reached only without a target, since a named agent always yields one element. Finding nothing
  // to do counts as success.
  if (chosen->empty()) {
    core::console_out("No agents detected — specify one explicitly with --target <agent>.\n");
    return {};
  }
  const auto folder = folder_of(action.path);
  util::Json records = util::Json::array();
  std::string lines;
  for (AgentKind agent : *chosen) {
    const std::string id(agents::agent_id(agent));
    auto written = agents::install_skill(agent, !action.global, folder);
    if (written) {
      records.push_back(util::Json{{"agent", id}, {"path", written->string()}, {"status", "installed"}});
      lines += "  " + id + " — installed: " + written->string() + "\n";
    } else if (action.target) {
      // With a named target the list holds just that agent, so returning here drops no results of
      // other agents.
      return std::unexpected(written.error());
    } else {
      // Without a name, one agent's failure is recorded as skipped and the loop goes on, so the
      // command still succeeds.
      records.push_back(util::Json{{"agent", id}, {"reason", written.error()}, {"status", "skipped"}});
      lines += "  " + id + " — skipped: " + written.error() + "\n";
    }
  }
  core::console_out(json ? util::write_json_pretty(records) + "\n" : lines);
  return {};
}

std::expected<void, std::string> remove(const AgentAction::Remove& action, bool json) {
  // "default: all": a skill left behind for an agent that is no longer detected goes too.
  auto chosen = parse_agent_name(action.target, false);
  if (!chosen) return std::unexpected(chosen.error());
  const auto folder = folder_of(action.path);
  for (AgentKind agent : *chosen) {
    const std::string id(agents::agent_id(agent));
    std::expected<void, std::string> removed;
    // Scope and folder are passed just as `install` passes them, so a removal must be given the
    // same options as the installation it undoes.
    auto target = agents::skill_target_path(agent, !action.global, folder);
    if (!target) {
      removed = std::unexpected(target.error());
    } else {
      removed = agents::remove_skill_at(agent, *target);
    }
    if (removed) {
      if (!json) core::console_out("  " + id + " — removed\n");
    } else if (action.target) {
      // Returns before the JSON status is written, so a failed named removal never prints "ok".
      return removed;
    } else if (!json) {
      core::console_out("  " + id + " — skipped: " + removed.error() + "\n");
    }
  }
  if (json) core::console_out("{\"status\":\"ok\"}\n");
  return {};
}

}  // namespace

std::expected<void, std::string> agent_command(const AgentAction& action, std::optional<OutputFormat> output) {
  const bool json = is_json(output);
  if (std::holds_alternative<AgentAction::List>(action.value)) {
    list_agents(json);
    return {};
  }
  if (const auto* inst = std::get_if<AgentAction::Install>(&action.value)) return install(*inst, json);
  // `std::get` throws if the action holds anything but Remove, so a new kind of action needs its
  // own branch above.
  return remove(std::get<AgentAction::Remove>(action.value), json);
}

}  // namespace vorn::cli
