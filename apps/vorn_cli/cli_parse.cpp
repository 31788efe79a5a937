// The command-line grammar on CLI11: the root "vorn_cli", its four global options (accepted before
// or after the subcommand at any depth: every subcommand falls through to its parent), the
// subcommands with their groups, and the catch-all for an installed extension's command line
// (an unknown first word and everything after it are left unparsed).

#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "version.hpp"

namespace vorn::cli {

namespace {

const char* const kAbout = "Vorn — collaborative workspace sync";
// Shown as the root's footer, below the options and the command list. Of the variables named here,
// the parser itself takes only the relay URL, and that comes in as an argument of
// parse_command_line, so nothing in this code reads the environment.
const char* const kLongAbout =
    "Vorn CLI: run commands directly (one-shot) or launch the interactive REPL.\n"
    "\n"
    "Examples:\n"
    "  vorn_cli status\n"
    "  vorn_cli ls --space ./my-space\n"
    "  vorn_cli discover --space ./my-space\n"
    "  vorn_cli status --output json\n"
    "\n"
    "Environment:\n"
    "  VORN_DATA_DIR   The data directory (spaces registry, device identity, log, lock). Default:\n"
    "                  $XDG_CONFIG_HOME/vorn (~/.config/vorn). Give each device its own to run two\n"
    "                  devices on one machine.\n"
    "  VORN_LISTEN     The address the sync endpoint listens on, <address>:<port> (port 0: any free\n"
    "                  port).\n"
    "  VORN_PEERS      Peers to reach without LAN discovery: <endpoint id>@<address>:<port>, several\n"
    "                  separated by commas.\n"
    "  VORN_RELAY_URL  The relay server URL when --relay-url is not given.\n"
    "  VORN_LOG_PATH   The log file (default: vorn.log in the data directory).";

// A refusal of the line that CLI11 does not see itself (it comes after CLI11's own checks).
struct LineError {
  // Printed by print_error after "error: ", so it is written without a prefix or a line end.
  std::string message;
};

// One command of the tree with the values it reads and how to turn them into the record.
struct Grammar {
  // The options added to this tree keep references to the members below and write into them while
  // parsing. A Grammar therefore has to stay where it was built, and must outlive both the parse
  // and the reading of its values.
  CLI::App app{kAbout, "vorn_cli"};
  std::string output, space, relay_url;
  bool skill = false;
  // Values of every positional and option, by owner command and identifier.
  std::map<std::string, std::string> text;
  // Keyed like the texts. A std::map never moves its entries when others are added, so the
  // references handed to CLI11 stay valid while build() goes on filling it; a vector or a hash map
  // with open addressing would break them.
  std::map<std::string, bool> flags;
  // Owned by the app; kept here so that opt() can ask whether a value was given at all, which the
  // text alone cannot tell.
  std::map<std::string, CLI::Option*> options;
  // The commands that take an action of their own. parse_command_line looks a command up here to
  // choose between read_group and read_command, so a new group has to be added to this list or it
  // would be read as a plain command.
  std::vector<CLI::App*> groups;
  // The root's value options are kept apart from the keyed ones. Their count() shows whether they
  // were on the line, so that an absent one leaves the record's default alone.
  CLI::Option* output_opt = nullptr;
  CLI::Option* space_opt = nullptr;
  CLI::Option* relay_opt = nullptr;
};

// Added as an ordinary subcommand that parse_command_line recognizes by its name. It goes in after
// the real commands of its parent, and the two functions that list or look up top-level commands
// skip it.
void add_help_subcommand(CLI::App* parent) {
  CLI::App* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // The words after "help" name the command asked about. Without this CLI11 would refuse them as
  // extras; print_help_request reads them back with remaining().
  help->allow_extras();
}

// Adds a command under `parent` and returns it, so that the caller can hang arguments or further
// actions on it. Commands should be made here rather than with add_subcommand directly, since the
// fallthrough and the footer are set in this one place.
CLI::App* sub(Grammar& g, CLI::App* parent, const std::string& name, const std::string& about,
              const std::string& long_help = {}) {
  CLI::App* s = parent->add_subcommand(name, about);
  s->fallthrough();
  // A new command starts with its parent's footer, so it is set even when there is nothing to say:
  // an empty string clears it.
  s->footer(long_help.empty() ? std::string() : about + "\n\n" + long_help);  // not the root's examples
  (void)g;
  return s;
}

// Registers a positional under `key`, which read_command or read_group later uses to fetch the
// value. Positionals fill in the order they are added, so for "pin" the peer id has to be
// registered before the answer.
void positional(Grammar& g, CLI::App* owner, const std::string& key, const std::string& name, const std::string& help,
                bool required) {
  // Indexing creates the entry, empty, and the option writes into it. Two arguments sharing a key
  // would write to the same text, so a key starts with its command's path, as in "trash.purge.id".
  CLI::Option* o = owner->add_option(name, g.text[key], help);
  // CLI11 then refuses a line that lacks it, which is what lets req() read the value without a
  // check.
  if (required) o->required();
  g.options[key] = o;
}

// Like positional(), but for a named option with a value. It is never required, so it is to be
// read with opt().
void option(Grammar& g, CLI::App* owner, const std::string& key, const std::string& flag, const std::string& value_name,
            const std::string& help) {
  CLI::Option* o = owner->add_option(flag, g.text[key], help);
  // The word shown for the value in the help, in place of CLI11's own name for the type.
  o->type_name(value_name);
  g.options[key] = o;
}

// Registers a switch that is false unless it is on the line. Its value is read straight from
// `flags`, with no need to look at the count.
void flag(Grammar& g, CLI::App* owner, const std::string& key, const std::string& name, const std::string& help) {
  g.flags[key] = false;
  g.options[key] = owner->add_flag(name, g.flags[key], help);
}

// Builds the whole tree. The keys given here and those used in read_command and read_group must
// match letter for letter, and the order of the calls is the order in which subcommand_names()
// lists the commands.
void build(Grammar& g) {
  CLI::App& app = g.app;
  app.footer(kLongAbout);
  app.set_version_flag("-V,--version", std::string("vorn ") + kVersion);
  // The check turns any other word into a parse error with status 2, so the code that reads the
  // value has just two cases to tell apart.
  g.output_opt = app.add_option("-o,--output", g.output, "Output format: raw JSON (machine-readable) or Markdown (md)")
                     ->type_name("OUTPUT")
                     ->check(CLI::IsMember({"json", "md"}));
  app.add_flag("--skill", g.skill, "Print skill instructions for AI agents for the requested command");
  g.space_opt = app.add_option("-s,--space", g.space,
                               "Space path for commands that need workspace context. Accepts absolute or relative "
                               "paths (relative to current directory)")
                    ->type_name("SPACE");
  g.relay_opt =
      app.add_option("--relay-url", g.relay_url, "Custom relay server URL for offline blob fallback and peer discovery")
          ->type_name("RELAY_URL");

  CLI::App* s = sub(g, &app, "ls", "List directory contents (requires --space)");
  positional(g, s, "ls.path", "PATH", "Sub-path within the space (default: root)", false);
  s = sub(g, &app, "cat", "Display file contents (requires --space)");
  positional(g, s, "cat.file", "FILE", "File path within the space", true);
  sub(g, &app, "spaces", "List all registered spaces");
  s = sub(g, &app, "create", "Create a new space");
  positional(g, s, "create.name", "NAME", "Space name", true);
  option(g, s, "create.path", "--path", "PATH", "Optional filesystem path for the space directory");
  sub(g, &app, "status", "Show sync status and connected peer count");
  sub(g, &app, "perf", "Show CRDT performance counters");
  sub(g, &app, "stop", "Stop sync");
  sub(g, &app, "discover", "List peers discovered via mDNS (requires --space to start sync)");
  sub(g, &app, "peers", "List currently connected peers");
  s = sub(g, &app, "connect", "Connect to a discovered peer (requires --space)");
  positional(g, s, "connect.peer_id", "PEER_ID", "Peer endpoint id, or its start (see `discover`)", true);
  s = sub(g, &app, "revoke", "Withdraw trust from a peer, so it has to pair again");
  positional(g, s, "revoke.peer_id", "PEER_ID", "Trusted or connected peer id, or its start", true);
  s = sub(g, &app, "disconnect", "Drop the connection to a peer without forgetting it");
  positional(g, s, "disconnect.peer_id", "PEER_ID", "Trusted or connected peer id, or its start", true);
  s = sub(g, &app, "pin", "Respond to a pending PIN verification", "action: accept | reject");
  positional(g, s, "pin.peer_id", "PEER_ID", "The peer named in the PIN prompt", true);
  // No check is attached here: read_command tests the word with answer_word, which takes any mix
  // of capitals and words the refusal itself. The same goes for "offer".
  positional(g, s, "pin.action", "ACTION", "accept or reject", true);
  s = sub(g, &app, "offer", "Respond to a pending space offer",
          "action: accept | reject\npath: optional target path when accepting");
  positional(g, s, "offer.peer_id", "PEER_ID", "The peer that offered the space", true);
  positional(g, s, "offer.action", "ACTION", "accept or reject", true);
  positional(g, s, "offer.path", "PATH", "Folder to receive the space into (accept only)", false);
  s = sub(g, &app, "doctor",
          "Report this device's view of a space, for spotting divergence between devices (requires --space)",
          "Run it on EACH device and diff the two outputs, or compare them with --compare (status 1 when files "
          "DIVERGED). Do it BEFORE letting them reconnect: once they sync, a "
          "corrupted copy is merged into the good one and the good one is gone.");
  option(
      g, s, "doctor.compare", "--compare", "COMPARE",
      "Path to ANOTHER device's `vorn_cli doctor` output. With this, the two are compared and graded rather than left "
      "for you to diff by eye");

  // Keys inside a group have three parts, group, action and value, as in "folder.rename.old_path".
  // read_group puts the first two together from the names of the chosen commands, so renaming a
  // command here means renaming its keys too.
  CLI::App* folder = sub(g, &app, "folder", "Folder operations inside a space (requires --space)");
  s = sub(g, folder, "rename", "Rename or move a folder within the space");
  positional(g, s, "folder.rename.old_path", "OLD_PATH", "Folder path within the space", true);
  positional(g, s, "folder.rename.new_path", "NEW_PATH", "New folder path within the space", true);
  s = sub(g, folder, "delete", "Delete a folder and everything in it");
  positional(g, s, "folder.delete.path", "PATH", "Folder path within the space", true);
  g.groups.push_back(folder);

  CLI::App* trash = sub(g, &app, "trash",
                        "This device's trash in a space (requires --space): what Vorn removed, kept here only, and "
                        "never synced");
  sub(g, trash, "list", "List what is in the trash, newest first");
  s = sub(g, trash, "restore", "Put an entry back where it was");
  positional(g, s, "trash.restore.id", "ID", "Entry id (see `trash list`)", true);
  s = sub(g, trash, "purge", "Delete one entry for good");
  positional(g, s, "trash.purge.id", "ID", "Entry id (see `trash list`)", true);
  s = sub(g, trash, "empty", "Delete everything in the trash for good");
  // To the parser this is a plain switch: "trash empty" without it is still accepted and gives
  // Empty with yes = false. Whoever runs the command has to look at the value.
  flag(g, s, "trash.empty.yes", "--yes", "Required: emptying cannot be undone");
  g.groups.push_back(trash);

  sub(g, &app, "repl", "Launch the interactive REPL (same as running `vorn_cli` with no arguments)");
  sub(g, &app, "serve", "Run as a headless daemon to host P2P connections (useful for scripts & AI agents)");

  CLI::App* text = sub(g, &app, "text", "Launch the Text core app");
  s = sub(g, text, "read", "Read a text file (opens in read-only mode in UI if supported)");
  positional(g, s, "text.read.path", "PATH", "File path within the space", true);
  s = sub(g, text, "edit", "Edit a text file (opens in edit mode in UI)");
  positional(g, s, "text.edit.path", "PATH", "File path within the space", true);
  s = sub(g, text, "render", "Render a Markdown file to HTML and print to stdout");
  positional(g, s, "text.render.path", "PATH", "File path within the space", true);
  g.groups.push_back(text);

  s = sub(g, &app, "ms", "Launch the MS (Markdown slides) core app");
  positional(g, s, "ms.path", "PATH", "File path within the space", true);
  s = sub(g, &app, "htmlviewer", "Launch the HTML Viewer core app");
  positional(g, s, "htmlviewer.path", "PATH", "File path within the space", true);
  s = sub(g, &app, "folderbrowser", "Launch the Folder Browser core app");
  positional(g, s, "folderbrowser.path", "PATH", "Folder path within the space", true);

  CLI::App* ext = sub(g, &app, "ext", "Extension management: search, list, info, install, update");
  s = sub(g, ext, "search", "Search for extensions in the store");
  positional(g, s, "ext.search.query", "QUERY", "Words to search for (default: everything)", false);
  sub(g, ext, "list", "List installed and available extensions");
  s = sub(g, ext, "info", "Get details about an extension");
  positional(g, s, "ext.info.ext_id", "EXT_ID", "Extension id (e.g. vorn--sheets)", true);
  s = sub(g, ext, "install", "Install an extension from the Store by id (e.g. vorn--sheets)");
  positional(g, s, "ext.install.ext_id", "EXT_ID", "Extension id (e.g. vorn--sheets)", true);
  s = sub(g, ext, "update", "Update an extension");
  positional(g, s, "ext.update.ext_id", "EXT_ID", "Extension id (default: every installed one)", false);
  s = sub(g, ext, "install-file", "Install an extension from a local .zip package file");
  positional(g, s, "ext.install-file.path", "PATH", "Path to the .zip package", true);
  g.groups.push_back(ext);

  CLI::App* agent = sub(g, &app, "agent", "AI agent integration (install the Vorn skill for local agents)");
  sub(g, agent, "list", "List detected AI agents and their integration status");
  // Both actions take the same three options and differ only in their help. The verb goes into the
  // key, giving "agent.install.target" and "agent.remove.target", so their values stay apart.
  for (const char* verb : {"install", "remove"}) {
    const bool install = std::string(verb) == "install";
    s = sub(g, agent, verb,
            install ? "Install the Vorn skill for detected agents" : "Remove the Vorn skill for detected agents");
    const std::string k = std::string("agent.") + verb + ".";
    option(g, s, k + "target", "--target", "TARGET",
           install ? "Specific agent (claude, claude-desktop, cursor, copilot, opencode, gemini); default: all detected"
                   : "Specific agent (claude, claude-desktop, cursor, copilot, opencode, gemini); default: all");
    flag(g, s, k + "global", "--global",
         install ? "Install into the agent's global config instead of the current project"
                 : "Remove from the agent's global config instead of the current project");
    option(g, s, k + "path", "--path", "PATH",
           install ? "Project directory to install into (default: current directory)"
                   : "Project directory to remove from (default: current directory)");
  }
  g.groups.push_back(agent);

  sub(g, &app, "mcp", "Run as a Model Context Protocol server over stdio (for AI agents)");

  // At most one subcommand per level, so that a later word is never taken for a sibling.
  for (CLI::App* group : g.groups) {
    add_help_subcommand(group);
    // The lower bound of 0 lets a bare "vorn_cli folder" through CLI11; parse_command_line then
    // answers it with the group's help and status 2.
    group->require_subcommand(0, 1);
  }
  add_help_subcommand(&app);
  // No subcommand at all is allowed too, both for an empty line and for an extension's command,
  // whose first word CLI11 does not know.
  app.require_subcommand(0, 1);
  // The catch-all: an unknown first word ends parsing; it and the rest stay as plain text. Set
  // after the subcommands exist, which would otherwise inherit it.
  app.prefix_command();
}

// The value of an optional argument, or nothing if it was not on the line. For "create notes" the
// key "create.path" gives nothing; for "create notes --path ./n" it gives "./n". at() throws on a
// key that build() never registered, where indexing would quietly add an empty entry.
std::optional<std::string> opt(Grammar& g, const std::string& key) {
  if (g.options.at(key)->count() == 0) return std::nullopt;
  return g.text.at(key);
}
// For required arguments only, since it does not look at the count: an optional one left out would
// come back as an empty string. The reference points into the grammar, so the record must take a
// copy.
const std::string& req(Grammar& g, const std::string& key) { return g.text.at(key); }

// A command's help with its usage line naming the whole command ("vorn_cli folder rename").
std::string help_of(CLI::App* target) {
  // Built from the inside out. For "folder rename" the loop first meets "folder", then the root,
  // giving "vorn_cli folder", and help() adds the command's own name after it. The root has no
  // parent, so its prefix stays empty.
  std::string prefix;
  for (CLI::App* up = target->get_parent(); up != nullptr; up = up->get_parent()) {
    prefix = prefix.empty() ? up->get_name() : up->get_name() + " " + prefix;
  }
  return target->help(prefix);
}

// The subcommand of `parent` that was named on the line, or null if none was. Without a filter
// get_subcommands() returns just the parsed ones, and the limit of one per level makes the first
// the only one.
CLI::App* chosen(CLI::App* parent) {
  auto subs = parent->get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

// The help the `help` subcommand of `parent` asks for: the parent's, or that of the named child.
void print_help_request(CLI::App* parent, CLI::App* help) {
  CLI::App* target = parent;
  // Goes down one level for each word: "vorn_cli help folder rename" moves from the root to folder
  // and then to rename. Nothing is printed until every word has been found, so a wrong one gives
  // the error alone.
  for (const std::string& word : help->remaining()) {
    CLI::App* child = nullptr;
    try {
      child = target->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
      // Turned into a LineError because parse_command_line reads the help request outside the
      // block that catches CLI11's exceptions.
      throw LineError{"unrecognized subcommand '" + word + "'"};
    }
    target = child;
  }
  std::cout << help_of(target);
}

// Turns a group's parsed action into its record. The caller has already dealt with a missing
// action and with "help". The last return of each group takes whatever was not matched before it,
// so an action added to build() without a branch here would be read as another one: in "folder" it
// would become a Delete.
CliCommand read_group(Grammar& g, CLI::App* group, CLI::App* action) {
  const std::string gname = group->get_name();
  const std::string a = action->get_name();
  // For "trash restore" this is "trash.restore.", to which each branch adds the name of the value.
  const std::string k = gname + "." + a + ".";
  if (gname == "folder") {
    if (a == "rename")
      return {CliCommand::Folder{{FolderAction::Rename{req(g, k + "old_path"), req(g, k + "new_path")}}}};
    return {CliCommand::Folder{{FolderAction::Delete{req(g, k + "path")}}}};
  }
  if (gname == "trash") {
    if (a == "list") return {CliCommand::Trash{{TrashAction::List{}}}};
    if (a == "restore") return {CliCommand::Trash{{TrashAction::Restore{req(g, k + "id")}}}};
    if (a == "purge") return {CliCommand::Trash{{TrashAction::Purge{req(g, k + "id")}}}};
    return {CliCommand::Trash{{TrashAction::Empty{g.flags.at(k + "yes")}}}};
  }
  if (gname == "text") {
    // Render stands for every name but the first two, so a fourth text action needs its own case
    // here.
    const auto kind = a == "read"   ? TextAction::Kind::Read
                      : a == "edit" ? TextAction::Kind::Edit
                                    : TextAction::Kind::Render;
    return {CliCommand::Text{TextAction{kind, req(g, k + "path")}}};
  }
  if (gname == "ext") {
    if (a == "search") return {CliCommand::Ext{{ExtAction::Search{opt(g, k + "query")}}}};
    if (a == "list") return {CliCommand::Ext{{ExtAction::List{}}}};
    if (a == "info") return {CliCommand::Ext{{ExtAction::Info{req(g, k + "ext_id")}}}};
    if (a == "install") return {CliCommand::Ext{{ExtAction::Install{req(g, k + "ext_id")}}}};
    if (a == "update") return {CliCommand::Ext{{ExtAction::Update{opt(g, k + "ext_id")}}}};
    return {CliCommand::Ext{{ExtAction::InstallFile{req(g, k + "path")}}}};
  }
  // agent
  if (a == "list") return {CliCommand::Agent{{AgentAction::List{}}}};
  if (a == "install") {
    return {
        CliCommand::Agent{{AgentAction::Install{opt(g, k + "target"), g.flags.at(k + "global"), opt(g, k + "path")}}}};
  }
  return {CliCommand::Agent{{AgentAction::Remove{opt(g, k + "target"), g.flags.at(k + "global"), opt(g, k + "path")}}}};
}

// Turns a parsed command without actions of its own into its record. Groups and "help" must have
// been sorted out by the caller. The final return is for "mcp" but takes any name not matched
// above, so a new command needs a branch before it.
CliCommand read_command(Grammar& g, CLI::App* s) {
  const std::string n = s->get_name();
  if (n == "ls") return {CliCommand::Ls{opt(g, "ls.path")}};
  if (n == "cat") return {CliCommand::Cat{req(g, "cat.file")}};
  if (n == "spaces") return {CliCommand::Spaces{}};
  if (n == "create") return {CliCommand::Create{req(g, "create.name"), opt(g, "create.path")}};
  if (n == "status") return {CliCommand::Status{}};
  if (n == "perf") return {CliCommand::Perf{}};
  if (n == "stop") return {CliCommand::Stop{}};
  if (n == "discover") return {CliCommand::Discover{}};
  if (n == "peers") return {CliCommand::Peers{}};
  if (n == "connect") return {CliCommand::Connect{req(g, "connect.peer_id")}};
  if (n == "revoke") return {CliCommand::Revoke{req(g, "revoke.peer_id")}};
  if (n == "disconnect") return {CliCommand::Disconnect{req(g, "disconnect.peer_id")}};
  if (n == "pin" || n == "offer") {
    const std::string action = req(g, n + ".action");
    // Tested here, after CLI11 has accepted the line, so that a wrong word ends like any other
    // refused line. The word goes into the record as typed: "ACCEPT" stays "ACCEPT", and whoever
    // uses it has to go through answer_word again.
    if (!answer_word(action)) throw LineError{answer_word_refusal(n, action)};
    if (n == "pin") return {CliCommand::Pin{req(g, "pin.peer_id"), action}};
    return {CliCommand::Offer{req(g, "offer.peer_id"), action, opt(g, "offer.path")}};
  }
  if (n == "doctor") return {CliCommand::Doctor{opt(g, "doctor.compare")}};
  if (n == "repl") return {CliCommand::Repl{}};
  if (n == "serve") return {CliCommand::Serve{}};
  if (n == "ms") return {CliCommand::Ms{req(g, "ms.path")}};
  if (n == "htmlviewer") return {CliCommand::Htmlviewer{req(g, "htmlviewer.path")}};
  if (n == "folderbrowser") return {CliCommand::Folderbrowser{req(g, "folderbrowser.path")}};
  return {CliCommand::Mcp{}};
}

// Writes to stderr, which keeps stdout free for output meant to be read by programs. The usage
// line is always the root's, even when the mistake lies in a subcommand. The exit status is left
// to the caller.
void print_error(CLI::App& app, const std::string& message) {
  std::cerr << "error: " << message << "\n\n"
            << "Usage: " << app.get_name() << " [OPTIONS] [SUBCOMMAND]\n\n"
            << "For more information, try '--help'.\n";
}

}  // namespace

// The whole word has to match: an empty one, a shortened one such as "acc", or one with spaces
// around it gives nothing.
std::optional<bool> answer_word(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    // Moves ASCII capitals by hand, so the result does not depend on the locale: 'C' is 67, and 67
    // - 65 + 97 = 99 is 'c'. Other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "accept") return true;
  if (lower == "reject") return false;
  return std::nullopt;
}

// For the command "pin" and the word "yes": invalid answer 'yes' for 'pin': answer 'accept' or
// 'reject'.
std::string answer_word_refusal(std::string_view command, std::string_view word) {
  return "invalid answer '" + std::string(word) + "' for '" + std::string(command) + "': answer 'accept' or 'reject'";
}

// Looks the command up in a grammar built just for this call, without parsing a line. The result
// holds copies of the texts, so it outlives that grammar. An unknown name, and "help" itself, give
// nothing.
std::optional<SubcommandHelp> subcommand_help(const std::string& name) {
  if (name.empty()) return std::nullopt;
  Grammar g;
  build(g);
  // The filter that accepts everything is needed: without one get_subcommands() returns the
  // commands parsed from a line, and here there are none.
  for (CLI::App* s : g.app.get_subcommands([](CLI::App*) { return true; }))
    if (s->get_name() != "help" && s->check_name(name))
      return SubcommandHelp{s->get_name(), s->get_description(), help_of(s)};
  return std::nullopt;
}

// Built on the first call and kept until the program ends, so the reference may be held.
// Initializing a local static is thread-safe.
const std::vector<std::string>& subcommand_names() {
  // Read from the grammar itself, so that the list cannot drift from what the parser knows.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    Grammar g;
    build(g);
    for (CLI::App* s : g.app.get_subcommands([](CLI::App*) { return true; }))
      if (s->get_name() != "help") out.push_back(s->get_name());
    return out;
  }();
  return names;
}

// Works in two stages. CLI11 first parses the line into the grammar, where help, version and
// errors arrive as exceptions; then the values are read into a Cli, where the remaining refusals
// are thrown as LineError. A result without `cli` means that the answer has already been printed
// and only the status is left to use.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::optional<std::string>& env_relay_url) {
  // A new grammar for each call, so that no value or count from one line can show up in the next
  // when several are parsed in one run.
  auto g = std::make_unique<Grammar>();
  build(*g);
  CLI::App& app = g->app;
  // This form of CLI11's parse() takes its words from the back of the vector, so they have to be
  // handed over in reverse.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The help and version exceptions derive from ParseError, so their handlers must come before
    // the one for ParseError, or a request for help would end as an error with status 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help of the deepest command named on the line.
    CLI::App* target = &app;
    while (CLI::App* next = chosen(target)) target = next;
    std::cout << help_of(target);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    // The text of this exception is the version string given to set_version_flag.
    std::cout << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    print_error(app, e.what());
    return {std::nullopt, 2};
  }

  try {
    Cli cli;
    // Anything that is not "json" must be "md", since the option's check let nothing else through.
    if (g->output_opt->count() > 0) cli.output = g->output == "json" ? OutputFormat::Json : OutputFormat::Md;
    cli.skill = g->skill;
    if (g->space_opt->count() > 0) cli.space = g->space;
    // The option wins over the environment, and the environment over the default already in the
    // record.
    if (g->relay_opt->count() > 0) {
      cli.relay_url = g->relay_url;
    } else if (env_relay_url) {
      cli.relay_url = *env_relay_url;
    }
    CLI::App* top = chosen(&app);
    // What no command took. As the root is a prefix command, CLI11 does not refuse leftovers
    // there, so each path below has to test this list itself or a stray word would be dropped
    // without notice.
    const std::vector<std::string> rest = app.remaining();
    if (!top) {
      if (!rest.empty()) {
        // A leading dash means a mistyped option, not the name of an extension. Only the first
        // word is tested: "--bogus sheets" is refused, while "sheets --bogus" goes on to the
        // extension with its option. The test for an empty word has to come first, as front()
        // needs at least one character.
        if (!rest.front().empty() && rest.front().front() == '-') {
          throw LineError{"unexpected argument '" + rest.front() + "' found"};
        }
        // Options before the unknown word are still the program's own: "--space ./a sheets open"
        // sets the space to "./a" and passes on the words "sheets" and "open".
        cli.command = CliCommand{CliCommand::External{rest}};
      }
      // With no words left over `command` stays empty, which the caller can tell from an explicit
      // "repl"; the global options are filled in either way.
      return {std::move(cli), 0};
    }
    if (top->get_name() == "help") {
      print_help_request(&app, top);
      return {std::nullopt, 0};
    }
    // Compares pointers into the tree, not names, so it holds only for commands of this same
    // grammar.
    const bool is_group = std::find(g->groups.begin(), g->groups.end(), top) != g->groups.end();
    if (is_group) {
      CLI::App* action = chosen(top);
      if (!action) {
        // A group has no positionals, so a word that is not one of its actions ends up in the
        // leftovers: "folder bogus" is reported as an unrecognized subcommand.
        if (!rest.empty()) throw LineError{"unrecognized subcommand '" + rest.front() + "'"};
        // Goes to stderr with status 2, unlike help that was asked for, because a group without an
        // action is an incomplete line.
        std::cerr << help_of(top);
        return {std::nullopt, 2};
      }
      if (action->get_name() == "help") {
        print_help_request(top, action);
        return {std::nullopt, 0};
      }
      // Tested before the record is built, so a line with a word too many is refused as a whole
      // and never runs in part.
      if (!rest.empty()) throw LineError{"unexpected argument '" + rest.front() + "' found"};
      cli.command = read_group(*g, top, action);
      return {std::move(cli), 0};
    }
    if (!rest.empty()) throw LineError{"unexpected argument '" + rest.front() + "' found"};
    cli.command = read_command(*g, top);
    return {std::move(cli), 0};
  } catch (const LineError& e) {
    // Refusals found after CLI11's parse end just like its own, with the same layout and status 2,
    // so a caller cannot tell the two kinds apart.
    print_error(app, e.message);
    return {std::nullopt, 2};
  }
}

}  // namespace vorn::cli
