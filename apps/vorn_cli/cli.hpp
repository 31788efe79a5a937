#pragma once

// The console program's command line: the parsed record, its commands and their actions.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::cli {

enum class OutputFormat { Json, Md };

// Human text unless the output is json (md prints like no option).
inline bool is_json(std::optional<OutputFormat> f) { return f && *f == OutputFormat::Json; }

struct FolderAction {
  struct Rename {
    std::string old_path, new_path;
  };
  struct Delete {
    std::string path;
  };
  std::variant<Rename, Delete> value;
};
struct TrashAction {
  struct List {};
  struct Restore {
    std::string id;
  };
  struct Purge {
    std::string id;
  };
  struct Empty {
    bool yes = false;
  };
  std::variant<List, Restore, Purge, Empty> value;
};
struct TextAction {
  enum class Kind { Read, Edit, Render };
  Kind kind = Kind::Read;
  std::string path;
};
struct ExtAction {
  struct Search {
    std::optional<std::string> query;
  };
  struct List {};
  struct Info {
    std::string ext_id;
  };
  struct Install {
    std::string ext_id;
  };
  struct Update {
    std::optional<std::string> ext_id;
  };
  struct InstallFile {
    std::string path;
  };
  std::variant<Search, List, Info, Install, Update, InstallFile> value;
};
struct AgentAction {
  struct List {};
  struct Install {
    std::optional<std::string> target;
    bool global = false;
    std::optional<std::string> path;
  };
  struct Remove {
    std::optional<std::string> target;
    bool global = false;
    std::optional<std::string> path;
  };
  std::variant<List, Install, Remove> value;
};

struct CliCommand {
  struct Ls {
    std::optional<std::string> path;
  };
  struct Cat {
    std::string file;
  };
  struct Spaces {};
  struct Create {
    std::string name;
    std::optional<std::string> path;
  };
  struct Status {};
  struct Perf {};
  struct Stop {};
  struct Discover {};
  struct Peers {};
  struct Connect {
    std::string peer_id;
  };
  struct Revoke {
    std::string peer_id;
  };
  struct Disconnect {
    std::string peer_id;
  };
  struct Pin {
    std::string peer_id, action;
  };
  struct Offer {
    std::string peer_id, action;
    std::optional<std::string> path;
  };
  struct Doctor {
    std::optional<std::string> compare;
  };
  struct Folder {
    FolderAction action;
  };
  struct Trash {
    TrashAction action;
  };
  struct Repl {};
  struct Serve {};
  struct Text {
    TextAction action;
  };
  struct Ms {
    std::string path;
  };
  struct Htmlviewer {
    std::string path;
  };
  struct Folderbrowser {
    std::string path;
  };
  struct Ext {
    ExtAction action;
  };
  struct Agent {
    AgentAction action;
  };
  struct Mcp {};
  struct External {
    std::vector<std::string> words;
  };
  std::variant<Ls, Cat, Spaces, Create, Status, Perf, Stop, Discover, Peers, Connect, Revoke, Disconnect, Pin, Offer,
               Doctor, Folder, Trash, Repl, Serve, Text, Ms, Htmlviewer, Folderbrowser, Ext, Agent, Mcp, External>
      value;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

inline constexpr const char* kDefaultRelayUrl = "http://127.0.0.1:3210";

struct Cli {
  std::optional<OutputFormat> output;
  bool skill = false;
  std::optional<std::string> space;
  std::string relay_url = kDefaultRelayUrl;
  std::optional<CliCommand> command;
};

// Either the parsed line, or the status to end with after the parser printed its help, version
// or error (0 for help and version, 2 for a refused line).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// `args` without the program path; `env_relay_url` is VORN_RELAY_URL when set.
// The answer to a PIN or a space offer: true for "accept", false for "reject", in any mix of
// capitals and small letters; nothing for any other word.
std::optional<bool> answer_word(std::string_view word);

// The refusal of an answer word that is neither, naming the two words.
std::string answer_word_refusal(std::string_view command, std::string_view word);

ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::optional<std::string>& env_relay_url);

// The names of the top-level subcommands, in help order.
const std::vector<std::string>& subcommand_names();

// A top-level subcommand's about text and its help as the parser renders it.
struct SubcommandHelp {
  std::string name;
  std::string about;
  std::string help;
};
std::optional<SubcommandHelp> subcommand_help(const std::string& name);

}  // namespace vorn::cli
