#pragma once

// From what a person typed to the command request: the command line's commands and the prompt's
// lines. Pure conversions; the commands the console handles itself never reach them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "core/messages.hpp"

namespace vorn::cli {

core::CommandRequest to_command_request(const CliCommand& command);

struct ReplCommand {
  struct Ls {
    std::optional<std::string> path;
  };
  struct Cat {
    std::string path;
  };
  struct Spaces {};
  struct Create {
    std::string name;
    std::optional<std::string> path;
  };
  struct Stop {};
  struct Status {};
  struct Perf {};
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
    std::string peer_id;
    bool accepted = false;
  };
  struct Offer {
    std::string peer_id;
    bool accepted = false;
    std::optional<std::string> path;
  };
  struct Help {};
  struct Quit {};
  struct Ext {
    ExtAction action;
  };
  struct External {
    std::string ext_id;
    std::vector<std::string> args;
  };
  struct Text {
    TextAction action;
  };
  // A pin or offer line that is not one of their rows: the text says what to type.
  struct Usage {
    std::string text;
  };
  // Starts sync on a space folder (or points the prompt at it when sync already runs).
  struct Use {
    std::string path;
  };
  std::variant<Ls, Cat, Spaces, Create, Stop, Status, Perf, Discover, Peers, Connect, Revoke, Disconnect, Pin, Offer,
               Help, Quit, Ext, External, Text, Use, Usage>
      value;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// The prompt's word table (the words of one trimmed, non-empty line).
ReplCommand parse_repl_words(const std::vector<std::string>& words);
std::vector<std::string> split_words(std::string_view line);

core::CommandRequest repl_command_to_request(const ReplCommand& command);

}  // namespace vorn::cli
