/*
 * Puts the vorn skill where each AI coding agent reads it, and takes it out again. The agent's
 * kind picks both a path, through skill_target_path, and one of three ways to write: a file owned
 * whole, one entry in a shared JSON configuration, or a block between two markers in a text file.
 * install_skill puts the complete new content together in memory before write_file touches the
 * target, and remove_skill_at undoes the same way of writing. The generated text and the MCP entry
 * depend on the path recorded by set_cli_path, so that call must come before an install that
 * should use it.
 */
#include "agents/agents.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "util/utf8.hpp"
#include "version.hpp"

namespace vorn::agents {
namespace {

std::optional<fs::path> home() {
  auto dir = platform::profile_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<fs::path> roaming() {
  auto dir = platform::roaming_app_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

// How the skill sits in its target. A WholeFile target holds nothing but the skill, so it is
// overwritten and deleted outright. McpEntry and MarkerBlock targets also hold the user's own
// content, so they are read first and the rest is carried over into the new text.
enum class Method { WholeFile, McpEntry, MarkerBlock };

Method method_of(AgentKind agent) {
  switch (agent) {
    case AgentKind::ClaudeCode:
    case AgentKind::Cursor: return Method::WholeFile;
    case AgentKind::ClaudeDesktop: return Method::McpEntry;
    // Copilot, OpenCode and Gemini end up here. A kind added to the enum does too unless it gets a
    // case of its own.
    default: return Method::MarkerBlock;
  }
}

// Paths are relative to the project folder. Claude Desktop is the one kind without a path, and
// skill_target_path turns it away before it dereferences the result.
std::optional<fs::path> project_target(AgentKind agent) {
  switch (agent) {
    case AgentKind::ClaudeCode: return fs::path(".claude") / "skills" / "vorn" / "SKILL.md";
    case AgentKind::ClaudeDesktop: return std::nullopt;
    case AgentKind::Cursor: return fs::path(".cursor") / "rules" / "vorn.mdc";
    case AgentKind::Copilot: return fs::path(".github") / "copilot-instructions.md";
    case AgentKind::OpenCode: return fs::path("AGENTS.md");
    case AgentKind::Gemini: return fs::path("GEMINI.md");
  }
  return std::nullopt;
}

bool is_space(char32_t c) { return paths::is_unicode_whitespace(c); }

// Works on code points instead of bytes, so that a whitespace character of several UTF-8 bytes is
// dropped whole and not cut in the middle.
std::string trim_end(std::string_view text) {
  std::u32string chars = util::decode_utf8(text);
  while (!chars.empty() && is_space(chars.back())) chars.pop_back();
  return util::encode_utf8(chars);
}

std::string trim_start(std::string_view text) {
  std::u32string chars = util::decode_utf8(text);
  std::size_t i = 0;
  while (i < chars.size() && is_space(chars[i])) ++i;
  return util::encode_utf8(std::u32string_view(chars).substr(i));
}

// Trimming one end is enough: text made only of whitespace is used up from the back, and anything
// else leaves at least one character.
bool blank(std::string_view text) { return trim_end(text).empty(); }

std::string os_error(const std::error_code& ec) { return ec.message(); }

// A link is followed to the file it names, so that the write replaces that file, not the link.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path resolved = fs::weakly_canonical(path, ec);
  // A link that cannot be resolved, such as one that loops, leaves the given path as the target,
  // and the write itself then reports what is wrong.
  return ec ? path : resolved;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view data) {
  const fs::path target = write_target(path);
  std::error_code ec;
  const bool exists = fs::is_regular_file(target, ec);
  platform::AtomicWriteOptions options{.temp = platform::TempName::Record, .mode = 0644, .attempts = 1};
  // Only an existing file has permission bits to keep; a new one gets 0644. The option holds a
  // pointer to the local target, which therefore has to outlive the write call below.
  if (exists) options.keep_mode_of = &target;
  auto written = platform::write_atomically(
      target, [&](const platform::PieceSink& sink) { sink(data); }, options);
  if (!written) return std::unexpected("Failed to write " + path.string() + ": " + written.error().message);
  return {};
}

// The file's bytes; an error code when it cannot be read (missing included).
std::expected<std::string, std::error_code> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream carries no error code of its own, so errno from the failed open is used. ENOENT
  // stands in when errno is zero, because a zero code would read as success.
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only once it is read, so it is
  // reported here with a fitting error.
  if (fs::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::error_code(EIO, std::generic_category()));
  return bytes;
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The file as text: none when missing; an error text when it exists but is not readable text.
std::expected<std::optional<std::string>, std::string> read_existing_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) return std::optional<std::string>{};
  if (!fs::exists(path, ec)) return std::optional<std::string>{};  // a dangling link: nothing to keep
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected("Failed to read " + path.string() + ": " + os_error(bytes.error()));
  // Text that is not UTF-8 is refused instead of edited, which makes install_skill stop before it
  // writes over the file.
  if (!util::is_valid_utf8(*bytes))
    return std::unexpected("Failed to read " + path.string() + ": " + std::string(kNotUtf8));
  return std::optional<std::string>(std::move(*bytes));
}

// Members of every object in ascending byte order of their keys.
util::Json sorted(const util::Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    util::Json out = util::Json::object();
    // Keys go in one by one in sorted order, so the result is ascending even if the JSON type
    // keeps insertion order. Nested values are sorted by the recursion.
    for (const auto& key : keys) out[key] = sorted(value.at(key));
    return out;
  }
  // The order of array items carries meaning, so they stay in place and only the objects inside
  // them are sorted.
  if (value.is_array()) {
    util::Json out = util::Json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  return value;
}

// An exception from the writer becomes an error text, so that the callers return it before
// anything reaches the disk.
std::expected<std::string, std::string> serialize_config(const util::Json& value) {
  try {
    return util::write_json_pretty(sorted(value));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize config: ") + e.what());
  }
}

// The block ends at the end marker without a line break. insert_marker_block adds one when it
// appends the block, while on a replacement the break that followed the old block is still in the
// text.
std::string block_text() {
  std::string text = skill_text(AgentKind::Gemini);  // no front matter
  std::string block(kBeginMarker);
  block += '\n';
  block += trim_end(text);
  block += '\n';
  block += kEndMarker;
  return block;
}

// Guards recorded_cli_path, which set_cli_path fills and both mcp_command_path and
// console_command_name read.
std::mutex cli_path_mutex;
std::optional<fs::path> recorded_cli_path;

}  // namespace

// These ids are the names used outside the code: parse_agent_kind compares against them and
// install_project_skills labels its results with them.
std::string_view agent_id(AgentKind agent) {
  switch (agent) {
    case AgentKind::ClaudeCode: return "claude";
    case AgentKind::ClaudeDesktop: return "claude-desktop";
    case AgentKind::Cursor: return "cursor";
    case AgentKind::Copilot: return "copilot";
    case AgentKind::OpenCode: return "opencode";
    case AgentKind::Gemini: return "gemini";
  }
  return "";
}

std::string_view display_name(AgentKind agent) {
  switch (agent) {
    case AgentKind::ClaudeCode: return "Claude Code";
    case AgentKind::ClaudeDesktop: return "Claude Desktop";
    case AgentKind::Cursor: return "Cursor";
    case AgentKind::Copilot: return "GitHub Copilot";
    case AgentKind::OpenCode: return "OpenCode";
    case AgentKind::Gemini: return "Gemini CLI";
  }
  return "";
}

std::optional<AgentKind> parse_agent_kind(std::string_view id) {
  // Searching through agent_id keeps the ids in one table. A new kind is found only once it is
  // also listed in kAllAgents.
  for (AgentKind agent : kAllAgents)
    if (agent_id(agent) == id) return agent;
  return std::nullopt;
}

// Detection looks for configuration folders and runs no program. One existing folder is enough, so
// an agent with two candidates counts as present with either.
bool agent_is_installed(AgentKind agent) {
  const auto h = home();
  const auto r = roaming();
  std::vector<fs::path> folders;
  auto add = [&](const std::optional<fs::path>& base, const fs::path& rel) {
    // When the home or roaming folder is unknown, its candidates are left out; with none left the
    // agent counts as absent.
    if (base) folders.push_back(*base / rel);
  };
  switch (agent) {
    case AgentKind::ClaudeCode: add(h, ".claude"); break;
    case AgentKind::ClaudeDesktop: add(r, "Claude"); break;
    case AgentKind::Cursor:
      add(h, ".cursor");
      add(r, "Cursor");
      break;
    case AgentKind::Copilot:
      add(r, "github-copilot");
      add(h, fs::path(".config") / "github-copilot");
      break;
    case AgentKind::OpenCode:
      add(r, "opencode");
      add(h, fs::path(".config") / "opencode");
      break;
    case AgentKind::Gemini: add(h, ".gemini"); break;
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    if (fs::exists(folder, ec)) return true;
  }
  return false;
}

std::optional<fs::path> global_skill_target(AgentKind agent) {
  const auto h = home();
  // Home is required for every kind, Claude Desktop included, although its path is then built on
  // the roaming folder.
  if (!h) return std::nullopt;
  switch (agent) {
    case AgentKind::ClaudeCode: return *h / ".claude" / "skills" / "vorn" / "SKILL.md";
    case AgentKind::ClaudeDesktop: {
      const auto r = roaming();
      if (!r) return std::nullopt;
      return *r / "Claude" / "claude_desktop_config.json";
    }
    case AgentKind::OpenCode: return *h / ".config" / "opencode" / "AGENTS.md";
    case AgentKind::Gemini: return *h / ".gemini" / "GEMINI.md";
    default: return std::nullopt;
  }
}

// Unreadable, non-UTF-8 and unparsable files all give the same empty answer. Code that must tell a
// missing file from a broken one, as install_skill does, uses read_existing_text and parses by
// itself.
std::optional<util::Json> read_json_file(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  auto parsed = util::parse_json(*bytes);
  if (!parsed.has_value()) return std::nullopt;
  return std::move(*parsed);
}

std::expected<fs::path, std::string> skill_target_path(AgentKind agent, bool per_project,
                                                       const std::optional<fs::path>& folder) {
  if (per_project) {
    if (agent == AgentKind::ClaudeDesktop)
      return std::unexpected(std::string("Claude Desktop is configured globally via its MCP config — use --global"));
    fs::path base;
    if (folder) {
      base = *folder;
    } else {
      std::error_code ec;
      base = fs::current_path(ec);
      if (ec) return std::unexpected(std::string("Cannot determine project directory"));
    }
    // The dereference holds because Claude Desktop, the only kind without a project path, has
    // already returned above.
    return base / *project_target(agent);
  }
  if (auto target = global_skill_target(agent)) return *target;
  return std::unexpected(std::string(display_name(agent)) +
                         " does not support a global Vorn skill (its global rules are managed in the app itself) — "
                         "install per project instead");
}

// The extension folders are listed anew at each call. A skill file written by install_skill
// therefore keeps the list from the time of its installation, while a freshly built index shows
// the present one.
std::string skill_version_stamp() {
  std::string stamp = "vorn-skill-version: ";
  stamp += kVersion;
  stamp += " | extensions: ";
  const auto ids = paths::list_extension_dirs(paths::extensions_dir());
  if (ids.empty()) {
    stamp += "none";
  } else {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) stamp += ',';
      stamp += ids[i];
    }
  }
  return stamp;
}

// Only the two agents that own their whole file get front matter, which has to open the file. In a
// marker block it would land in the middle of the user's text, which is why block_text asks for
// the Gemini form.
std::string skill_text(AgentKind agent) {
  std::string text;
  if (agent == AgentKind::ClaudeCode) {
    text +=
        "---\n"
        "name: vorn\n"
        "description: Vorn workspace CLI (vorn) — manage local-first collaborative workspaces, files, sync, and "
        "extensions. Use when working with Vorn spaces or vorn commands.\n"
        "---\n"
        "\n";
  } else if (agent == AgentKind::Cursor) {
    text +=
        "---\n"
        "description: Vorn workspace CLI (vorn)\n"
        "alwaysApply: true\n"
        "---\n"
        "\n";
  }
  text +=
      "# Vorn (`vorn`) — workspace CLI\n"
      "\n"
      "Vorn is a local-first collaborative workspace app installed on this machine.\n"
      "Its CLI `vorn` manages workspaces (\"spaces\"), files, peer sync, and installed\n"
      "extensions.\n"
      "\n"
      "**Before using `vorn`, load the live skill index** — capabilities depend on\n"
      "which extensions are currently installed:\n"
      "\n"
      "```\n"
      "vorn --skill\n"
      "```\n"
      "\n"
      "Then load details on demand:\n"
      "\n"
      "```\n"
      "vorn <command> --skill      # e.g. vorn create --skill\n"
      "vorn <extension> --skill    # e.g. vorn vorn--sheets --skill\n"
      "```\n"
      "\n"
      "Append `--output json` to any command for machine-readable output.\n"
      "\n";
  // In this line the command in backticks is renamed by the next step, while "vorn-skill-version"
  // stays as it is, since the '-' after the word is not a boundary.
  text += "<!-- installed by `vorn agent install`; " + skill_version_stamp() + " -->\n";
  return name_the_console(text);
}

void set_cli_path(fs::path path) {
  std::lock_guard lock(cli_path_mutex);
  // The first recorded path wins and later calls change nothing, so the names given out stay the
  // same once a path is set.
  if (!recorded_cli_path) recorded_cli_path = std::move(path);
}

std::string mcp_command_path() {
  {
    std::lock_guard lock(cli_path_mutex);
    // A recorded path goes first because /proc/self/exe names whichever program is running, and
    // that need not be the console program.
    if (recorded_cli_path) return recorded_cli_path->string();
  }
  std::error_code ec;
  // On Linux this link leads to the running executable. The bare "vorn" below is used only when
  // the link cannot be read, and then relies on the search path of whoever starts the command.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) return self.string();
  return "vorn";
}

std::string console_command_name() {
  {
    std::lock_guard lock(cli_path_mutex);
    if (recorded_cli_path && !recorded_cli_path->filename().empty()) return recorded_cli_path->filename().string();
  }
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).filename().string();
  // Only the two known spellings of the console program are taken from the running executable.
  // With any other file name, this process is taken not to be the console, and the fixed name is
  // used.
  if (!ec && (self == "vorn_cli" || self == "vorn-cli")) return self;
  return "vorn-cli";
}

// A single pass from left to right: the new name goes straight to the output and is not scanned
// again, even though it may itself contain "vorn". With the name "vorn-cli", "`vorn ls`" becomes
// "`vorn-cli ls`", and a second run changes nothing because '-' follows the word.
std::string name_the_console(std::string_view text) {
  const std::string name = console_command_name();
  constexpr std::string_view word = "vorn";
  auto boundary_before = [](char c) { return c == ' ' || c == '`' || c == '(' || c == '\n' || c == '"' || c == '|'; };
  auto boundary_after = [](char c) { return c == ' ' || c == '`' || c == ')' || c == '"'; };
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  while (i < text.size()) {
    // The start of the text counts as a boundary, but its end does not: a word with no character
    // after it stays. Testing the length first also keeps the look at the following character
    // within the text.
    if (text.compare(i, word.size(), word) == 0 && (i == 0 || boundary_before(text[i - 1])) &&
        i + word.size() < text.size() && boundary_after(text[i + word.size()])) {
      out += name;
      i += word.size();
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Installing again must not make the file grow. "A\n" with block B first becomes "A\n\nB\n"; the
// next call finds the markers, swaps just that span and leaves the text on both sides byte for
// byte.
std::string insert_marker_block(std::string_view text, std::string_view block) {
  const auto begin = text.find(kBeginMarker);
  const auto end = text.find(kEndMarker);
  std::string out;
  // Both markers must be there, with the end after the beginning; otherwise the text is handled as
  // having no block.
  if (begin != std::string_view::npos && end != std::string_view::npos && end >= begin) {
    out.append(text.substr(0, begin));
    out.append(block);
    out.append(text.substr(end + kEndMarker.size()));
  } else if (!blank(text)) {
    out = trim_end(text);
    out += "\n\n";
    out.append(block);
    out += '\n';
  } else {
    out.append(block);
    out += '\n';
  }
  return out;
}

// Takes out the block with the whitespace around it and joins the rest with one empty line:
// "A\n\n", the block, then "\n\nB\n" gives "A\n\nB\n". Without a complete pair of markers the text
// comes back unchanged.
std::string remove_marker_block(std::string_view text) {
  const auto begin = text.find(kBeginMarker);
  const auto end = text.find(kEndMarker);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::string(text);
  std::string before = trim_end(text.substr(0, begin));
  std::string after = trim_start(text.substr(end + kEndMarker.size()));
  std::string out = before;
  if (!before.empty() && !after.empty()) out += "\n\n";
  out += after;
  // A file that held only the block stays an empty string here, which remove_skill_at takes as the
  // sign to delete it.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

std::expected<fs::path, std::string> install_skill(AgentKind agent, bool per_project,
                                                   const std::optional<fs::path>& folder) {
  auto target = skill_target_path(agent, per_project, folder);
  if (!target) return target;
  const fs::path parent = target->parent_path();
  // The parent is empty when an empty folder is joined with a bare name such as AGENTS.md; there
  // is then no directory to create, and trying would fail.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("Failed to create " + parent.string() + ": " + os_error(ec));
  }
  std::string content;
  switch (method_of(agent)) {
    case Method::WholeFile: content = skill_text(agent); break;
    case Method::McpEntry: {
      auto existing = read_existing_text(*target);
      if (!existing) return std::unexpected(existing.error());
      util::Json config = util::Json::object();
      // A missing file starts from the empty object above, so the first installation creates the
      // configuration. A file that exists but does not parse ends the call before the write.
      if (*existing) {
        auto parsed = util::parse_json(**existing);
        if (!parsed.has_value()) return std::unexpected(target->string() + " is not valid JSON; it was left unchanged");
        config = std::move(*parsed);
      }
      if (!config.is_object()) return std::unexpected(target->string() + " is not a JSON object");
      if (!config.contains("mcpServers")) config["mcpServers"] = util::Json::object();
      // A reference into config, so the assignment below changes the object that is serialized. An
      // earlier "vorn" entry is replaced; other servers and other settings stay.
      util::Json& servers = config["mcpServers"];
      if (!servers.is_object()) return std::unexpected("mcpServers in " + target->string() + " is not an object");
      servers["vorn"] = util::Json{{"command", mcp_command_path()}, {"args", util::Json::array({"mcp"})}};
      auto text = serialize_config(config);
      if (!text) return std::unexpected(text.error());
      content = std::move(*text);
      break;
    }
    case Method::MarkerBlock: {
      auto existing = read_existing_text(*target);
      if (!existing) return std::unexpected(existing.error());
      // A missing file is handled like an empty one, and the result is then the block alone with a
      // line break.
      content = insert_marker_block(existing->value_or(""), block_text());
      break;
    }
  }
  // The only write to the target, reached once the new content is complete. Each failure above
  // returns with the target as it was.
  if (auto written = write_file(*target, content); !written) return std::unexpected(written.error());
  return *target;
}

std::vector<std::pair<std::string, std::expected<fs::path, std::string>>> install_project_skills(
    const fs::path& folder) {
  std::vector<std::pair<std::string, std::expected<fs::path, std::string>>> results;
  for (AgentKind agent : kAllAgents) {
    // Claude Desktop has no project target, so asking install_skill would only add an error to the
    // results.
    if (agent == AgentKind::ClaudeDesktop || !agent_is_installed(agent)) continue;
    if (agent == AgentKind::Copilot) {
      std::error_code ec;
      // Without this test install_skill would create the .github folder itself, in projects that
      // do not use one.
      if (!fs::exists(folder / ".github", ec)) continue;
    }
    // Each outcome is recorded, errors included, and the loop goes on, so one agent's failure does
    // not keep the others from being installed.
    results.emplace_back(std::string(agent_id(agent)), install_skill(agent, true, folder));
  }
  return results;
}

// Changes only the JSON in memory; the caller has to write it back. An empty answer means there
// was nothing to remove, and remove_skill_at then leaves the file alone.
std::optional<util::Json> remove_mcp_server_entry(util::Json& servers) {
  if (!servers.is_object()) return std::nullopt;
  auto it = servers.find("vorn");
  if (it == servers.end()) return std::nullopt;
  // The value is moved out before the erase, which invalidates the iterator.
  util::Json removed = std::move(*it);
  servers.erase(it);
  return removed;
}

std::expected<void, std::string> remove_skill_at(AgentKind agent, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(target, ec)) return {};
  switch (method_of(agent)) {
    case Method::WholeFile: {
      // fs::remove also answers false when the file is already gone, without an error code. That
      // counts as success, so both conditions are needed.
      if (!fs::remove(target, ec) && ec)
        return std::unexpected("Failed to remove " + target.string() + ": " + os_error(ec));
      const fs::path folder = target.parent_path();
      // Tidies up the folder made for Claude Code, but only while it is empty. Cursor's file sits
      // in "rules", which is left in place. A failure here is ignored because the skill itself is
      // already removed.
      if (folder.filename() == "vorn" && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
      return {};
    }
    case Method::McpEntry: {
      auto config = read_json_file(target);
      // Where no entry can be found, because the file does not parse or has another shape, the
      // call succeeds without writing.
      if (!config || !config->is_object()) return {};
      auto servers = config->find("mcpServers");
      if (servers == config->end() || !servers->is_object()) return {};
      if (!remove_mcp_server_entry(*servers)) return {};
      auto text = serialize_config(*config);
      if (!text) return std::unexpected(text.error());
      return write_file(target, *text);
    }
    case Method::MarkerBlock: {
      auto bytes = read_bytes(target);
      if (!bytes) return std::unexpected("Failed to read " + target.string() + ": " + os_error(bytes.error()));
      if (!util::is_valid_utf8(*bytes))
        return std::unexpected("Failed to read " + target.string() + ": " + std::string(kNotUtf8));
      std::string text = remove_marker_block(*bytes);
      // With nothing but whitespace left, the file is deleted instead of being kept empty.
      if (blank(text)) {
        if (!fs::remove(target, ec) && ec)
          return std::unexpected("Failed to remove " + target.string() + ": " + os_error(ec));
        return {};
      }
      return write_file(target, text);
    }
  }
  return {};
}

std::expected<void, std::string> remove_agent_skill(std::string_view id) {
  auto agent = parse_agent_kind(id);
  if (!agent) return std::unexpected("Unknown agent '" + std::string(id) + "'");
  // Always the user-wide scope, so the ids of Cursor and Copilot parse but end in the error text
  // of skill_target_path.
  auto target = skill_target_path(*agent, false, std::nullopt);
  if (!target) return std::unexpected(target.error());
  return remove_skill_at(*agent, *target);
}

}  // namespace vorn::agents
