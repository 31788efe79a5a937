#pragma once

// The dispatcher of the program's own commands: one table of the 87 names with their kind (sync
// bodies run in the call, async ones as a task on the runtime), their keys in the order the body
// reads them, and their managed states. Arguments are read and checked before a body runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "trash.hpp"
#include "util/json.hpp"

namespace vorn::desktop {

enum class ArgKind { String, OptString, Bool, U64, Bytes, Json, StringArray, Retention, ConflictChoice, ItemChoice };
enum class StateKind { Watcher, Sync, Vnss, Core, Jsonl, Blob };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};
struct StateSpec {
  StateKind kind;
  std::string_view key;
};
struct CommandSpec {
  std::string_view name;
  bool sync;
  std::vector<ArgSpec> args;
  std::vector<StateSpec> states;
};

// The 87 commands in table order.
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive lookup.
const CommandSpec* find_command(std::string_view name);

// `resolve_conflict`'s choice.
struct ConflictChoice {
  enum class Kind { KeepOriginal, KeepCopy, KeepBoth, Merge };
  Kind kind;
  std::string new_name;  // KeepBoth
};
enum class ItemChoice { KeepBoard, KeepReplaced, KeepBoth };

using ArgValue = std::variant<std::monostate, std::string, std::optional<std::string>, bool, std::uint64_t,
                              std::vector<std::uint8_t>, util::Json, std::vector<std::string>, trash::Retention,
                              ConflictChoice, ItemChoice>;

// The arguments of one call, in the table's key order.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  const std::string& str(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  const std::optional<std::string>& opt(std::size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(values_.at(i)); }
  const std::vector<std::uint8_t>& bytes(std::size_t i) const {
    return std::get<std::vector<std::uint8_t>>(values_.at(i));
  }
  const util::Json& json(std::size_t i) const { return std::get<util::Json>(values_.at(i)); }
  const std::vector<std::string>& strings(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_.at(i));
  }
  const trash::Retention& retention(std::size_t i) const { return std::get<trash::Retention>(values_.at(i)); }
  const ConflictChoice& conflict_choice(std::size_t i) const { return std::get<ConflictChoice>(values_.at(i)); }
  ItemChoice item_choice(std::size_t i) const { return std::get<ItemChoice>(values_.at(i)); }

 private:
  std::vector<ArgValue> values_;
};

// The answer of a body: its value as JSON, or the rejection text.
using CommandResult = std::expected<util::Json, std::string>;
using SyncBody = std::function<CommandResult(App&, const Args&)>;
using AsyncBody = std::function<asio::awaitable<CommandResult>(App&, Args)>;

// Installs the body of a command of the table (replacing any earlier one). Without a body a call
// reads its keys and then rejects "<name> is not available in this build yet".
void register_body(std::string_view name, SyncBody body);
void register_body(std::string_view name, AsyncBody body);
// The bodies this build has (`trash_restore`); called once before commands are served.
void register_builtin_bodies();

// A call's payload: a JSON value (normally an object) or a raw byte body.
struct RawBody {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<util::Json, RawBody>;

// Answers a call once: ok with the value, or a rejection with a JSON string.
using Responder = std::function<void(bool ok, util::Json value)>;

struct InvokeMessage {
  std::string name;
  Payload payload;
  Responder respond;
};

// Reads the table's keys from the payload in order: the first failure is the whole argument
// error text ("invalid args `<key>` for command `<name>`: <reason>").
std::expected<Args, std::string> read_args(const CommandSpec& entry, const Payload& payload);

// True when the name is one of the 87 and the message is (or will be) answered; false leaves the
// message untouched.
bool handle_invoke(App& app, InvokeMessage& message);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

}  // namespace vorn::desktop
