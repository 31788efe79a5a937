/*
 * Turns a named call with a JSON or raw byte payload into one answer. `handle_invoke` finds the
 * name in the static command table, `read_args` converts the payload into typed values in the
 * table's key order, the registered body is copied out of the shared maps, `refuse_outside_scope`
 * checks the paths, and only then does the body run. Sync commands are answered before
 * `handle_invoke` returns; the others go through the coroutine `run_async`, spawned on the
 * runtime. The two body maps share one mutex, and a call that arrives before its body is
 * registered is rejected.
 */
#include "dispatch.hpp"

#include "commands/sync_bodies.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "commands/common.hpp"
#include "commands/workspace.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace vorn::desktop {

namespace {

using K = ArgKind;
using St = StateKind;

std::vector<CommandSpec> build_table() {
  return {
#include "command_table.inc"
  };
}

// Used by registration and by calls on several threads, so each access takes `mutex`. The
// `std::less<>` comparator lets `find` take a `string_view` without building a `std::string`.
struct Bodies {
  std::mutex mutex;
  std::map<std::string, SyncBody, std::less<>> sync;
  std::map<std::string, AsyncBody, std::less<>> async;
};
Bodies& bodies() {
  static Bodies b;
  return b;
}

// What the JSON reader says it found ("string \"yes\"", "integer `-1`", ...).
std::string found(const util::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  // Bytes that are not valid UTF-8 are replaced, because the default handler would throw while an
  // error text is being built.
  if (v.is_string()) return "string " + v.dump(-1, ' ', false, util::Json::error_handler_t::replace);
  // Tested before `is_number_integer`, which is also true for unsigned values:
  // 18446744073709551615 would otherwise be read as signed and printed as -1.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  if (v.is_number_float()) return "floating point `" + util::format_json_double(v.get<double>()) + "`";
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(const util::Json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

// An unsigned integer of at most `max`; "u64", "u32" or "u8" names the expectation.
std::expected<std::uint64_t, std::string> read_unsigned(const util::Json& v, std::uint64_t max, std::string_view name) {
  // Range and sign errors say "invalid value", other types say "invalid type". With max 255 and
  // name "u8", 300 gives "invalid value: integer `300`, expected u8", -1 fails the same way, and
  // 1.0 is an invalid type because a float is not converted.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected("invalid value: " + found(v) + ", expected " + std::string(name));
    return n;
  }
  if (v.is_number_integer()) return std::unexpected("invalid value: " + found(v) + ", expected " + std::string(name));
  return std::unexpected(invalid_type(v, name));
}

// Takes an array in the order days, bytes or an object with both names: `[30, 1000]` equals
// `{"max_age_days": 30, "max_bytes": 1000}`. Further keys of the object are ignored.
std::expected<trash::Retention, std::string> read_retention(const util::Json& v) {
  trash::Retention r;
  if (v.is_array()) {
    if (v.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct Retention with 2 elements");
    }
    auto days = read_unsigned(v[0], std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!days) return std::unexpected(days.error());
    auto bytes = read_unsigned(v[1], std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!bytes) return std::unexpected(bytes.error());
    r.max_age_days = static_cast<std::uint32_t>(*days);
    r.max_bytes = *bytes;
    return r;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Retention"));
  // Both keys must be known to exist before `v[...]` is used, since looking up an absent key of a
  // const JSON object is undefined.
  if (!v.contains("max_age_days")) return std::unexpected("missing field `max_age_days`");
  if (!v.contains("max_bytes")) return std::unexpected("missing field `max_bytes`");
  auto days = read_unsigned(v["max_age_days"], std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!days) return std::unexpected(days.error());
  auto bytes = read_unsigned(v["max_bytes"], std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!bytes) return std::unexpected(bytes.error());
  r.max_age_days = static_cast<std::uint32_t>(*days);
  r.max_bytes = *bytes;
  return r;
}

// `kind` selects the variant. Only `keepBoth` needs a second key:
// `{"kind":"keepBoth","newName":"b.md"}` carries a name, while the others leave `new_name` empty.
// Keys a variant does not use are ignored.
std::expected<ConflictChoice, std::string> read_conflict_choice(const util::Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum ConflictChoice"));
  if (!v.contains("kind")) return std::unexpected("missing field `kind`");
  const auto& kind = v["kind"];
  if (!kind.is_string()) return std::unexpected(invalid_type(kind, "variant identifier"));
  const std::string k = kind.get<std::string>();
  if (k == "keepOriginal") return ConflictChoice{ConflictChoice::Kind::KeepOriginal, {}};
  if (k == "keepCopy") return ConflictChoice{ConflictChoice::Kind::KeepCopy, {}};
  if (k == "merge") return ConflictChoice{ConflictChoice::Kind::Merge, {}};
  if (k == "keepBoth") {
    if (!v.contains("newName")) return std::unexpected("missing field `newName`");
    if (!v["newName"].is_string()) return std::unexpected(invalid_type(v["newName"], "a string"));
    return ConflictChoice{ConflictChoice::Kind::KeepBoth, v["newName"].get<std::string>()};
  }
  return std::unexpected("unknown variant `" + k +
                         "`, expected one of `keepOriginal`, `keepCopy`, `keepBoth`, `merge`");
}

std::expected<ItemChoice, std::string> item_choice_named(const std::string& k) {
  if (k == "keepBoard") return ItemChoice::KeepBoard;
  if (k == "keepReplaced") return ItemChoice::KeepReplaced;
  if (k == "keepBoth") return ItemChoice::KeepBoth;
  return std::unexpected("unknown variant `" + k + "`, expected one of `keepBoard`, `keepReplaced`, `keepBoth`");
}

std::expected<ItemChoice, std::string> read_item_choice(const util::Json& v) {
  if (v.is_string()) return item_choice_named(v.get<std::string>());
  // A variant may also come as a one-key object with a null value: `{"keepBoth": null}` means the
  // same as `"keepBoth"`. A second key or another value is a type error.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return item_choice_named(v.begin().key());
  return std::unexpected(invalid_type(v, "enum ItemChoice"));
}

// The value of one key of a JSON payload (the key is known to be present and not null for
// required kinds).
std::expected<ArgValue, std::string> read_value(ArgKind kind, const util::Json& v) {
  // Each case must store the variant alternative that the matching `Args` accessor asks for, since
  // `std::get` throws on any other. That is why an optional string is wrapped explicitly even when
  // it has a value.
  switch (kind) {
    case K::String:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return ArgValue(v.get<std::string>());
    case K::OptString:
      if (v.is_null()) return ArgValue(std::optional<std::string>());
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return ArgValue(std::optional<std::string>(v.get<std::string>()));
    case K::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return ArgValue(v.get<bool>());
    case K::U64: {
      auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return std::unexpected(n.error());
      return ArgValue(*n);
    }
    case K::Bytes: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      std::vector<std::uint8_t> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        auto n = read_unsigned(e, 255, "u8");
        if (!n) return std::unexpected(n.error());
        out.push_back(static_cast<std::uint8_t>(*n));
      }
      return ArgValue(std::move(out));
    }
    case K::Json: return ArgValue(v);
    case K::StringArray: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case K::Retention: {
      auto r = read_retention(v);
      if (!r) return std::unexpected(r.error());
      return ArgValue(*r);
    }
    case K::ConflictChoice: {
      auto c = read_conflict_choice(v);
      if (!c) return std::unexpected(c.error());
      return ArgValue(*c);
    }
    case K::ItemChoice: {
      auto c = read_item_choice(v);
      if (!c) return std::unexpected(c.error());
      return ArgValue(*c);
    }
  }
  return std::unexpected(std::string("unknown argument kind"));
}

std::string arg_error(const CommandSpec& entry, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(entry.name) +
         "`: " + std::string(reason);
}

void answer(const Responder& respond, CommandResult result) {
  if (result) {
    respond(true, std::move(*result));
  } else {
    respond(false, util::Json(std::move(result.error())));
  }
}

// The commands that take an absolute path, and which of their arguments hold one. A page (an
// extension's user interface among them) reaches through them only what `check_command_path`
// allows.
const std::map<std::string_view, std::vector<std::string_view>, std::less<>>& path_arguments() {
  // Names and keys are matched by exact text against the command table, and `refuse_outside_scope`
  // looks just at the keys named here, so a renamed key has to change in both places.
  static const std::map<std::string_view, std::vector<std::string_view>, std::less<>> table = {
      {"read_file", {"path"}},
      {"write_file", {"path"}},
      {"create_directory", {"path"}},
      {"path_exists", {"path"}},
      {"list_directory", {"path"}},
      {"copy_file", {"src", "dest"}},
      {"delete_path", {"path"}},
      {"rename_path", {"oldPath", "newPath"}},
      {"create_file", {"path"}},
      {"create_folder_safe", {"path"}},
      {"init_workspace", {"folderPath"}},
      {"mount_space", {"folderPath"}},
      {"trash_list", {"spacePath"}},
      {"trash_restore", {"spacePath"}},
      {"trash_purge", {"spacePath"}},
      {"trash_empty", {"spacePath"}},
      {"watch_space", {"spacePath"}},
      {"rename_file_safe", {"spacePath"}},
      {"delete_file_safe", {"spacePath"}},
      {"rename_folder_safe", {"spacePath"}},
      {"delete_folder_safe", {"spacePath"}},
      {"list_conflicts", {"spacePath"}},
      {"resolve_conflict", {"spacePath"}},
      {"list_item_conflicts", {"spacePath"}},
      {"resolve_item_conflict", {"spacePath"}},
      {"start_space_sync", {"spacePath"}},
      {"sync_get_crdt_state", {"spacePath"}},
      {"save_offline_crdt_state", {"spacePath"}},
      {"sync_notify_created", {"absPath"}},
      {"store_tier_2_file", {"absPath"}},
      {"install_extension", {"archivePath"}},
      {"vnss_execute", {"filepath"}},
  };
  return table;
}

// Returns the refusal text, or nothing when the body may run. The arguments must be those
// `read_args` made for the same entry: they are read by position, and `std::get` throws on a kind
// that does not match.
std::optional<std::string> refuse_outside_scope(App& app, const CommandSpec& entry, const Args& args) {
  if (entry.name == "respond_to_space_offer") {
    // Only an accepted offer with a folder writes anything.
    const std::optional<std::string>& target = args.opt(2);
    if (!args.boolean(1) || !target || target->empty()) return std::nullopt;
    if (auto nul = commands::refuse_nul(*target)) return nul;
    auto base = commands::new_space_base();
    const std::optional<fs::path> default_base = base ? std::optional<fs::path>(*base) : std::nullopt;
    auto refused = check_offer_target(app_data_dir(), paths::data_dir(), app.handed_paths(), default_base, *target);
    if (refused) log::warn("DISPATCH", "path_outside_scope", "refused " + std::string(entry.name) + ": " + *refused);
    return refused;
  }
  std::vector<std::string> paths;
  if (entry.name == "create_space") {
    // A new folder is made below any parent; an existing one becomes a space only when it may
    // be reached already.
    const std::string& parent = args.str(0);
    // Adds a slash only where needed: `/home/a` and `b` give `/home/a/b`, `/` and `b` give `/b`.
    std::string folder = parent.empty() || parent.back() == '/' ? parent + args.str(1) : parent + "/" + args.str(1);
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link at that place counts as existing
    // and is checked as well.
    if (fs::exists(fs::symlink_status(folder, ec))) paths.push_back(std::move(folder));
  } else if (auto it = path_arguments().find(entry.name); it != path_arguments().end()) {
    // `read_args` stores one value per table key, so index `i` means the same argument in
    // `entry.args` and in `args`. An optional path that was not given adds nothing to check.
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
      const auto& keys = it->second;
      if (std::find(keys.begin(), keys.end(), entry.args[i].key) == keys.end()) continue;
      if (entry.args[i].kind == K::OptString) {
        if (args.opt(i)) paths.push_back(*args.opt(i));
      } else {
        paths.push_back(args.str(i));
      }
    }
  }
  if (paths.empty()) return std::nullopt;
  const fs::path app_data = app_data_dir();
  const fs::path data = paths::data_dir();
  for (const auto& p : paths) {
    // An empty path reaches nothing, and a NUL byte gets the bodies' own refusal.
    if (p.empty()) continue;
    if (auto nul = commands::refuse_nul(p)) return nul;
    if (auto refused = check_command_path(app_data, data, app.handed_paths(), p)) {
      log::warn("DISPATCH", "path_outside_scope", "refused " + std::string(entry.name) + ": " + *refused);
      return refused;
    }
  }
  return std::nullopt;
}

std::string not_available(std::string_view name) { return std::string(name) + " is not available in this build yet"; }

// `message` is taken by value so that it lives in the coroutine frame after `handle_invoke` has
// returned. `entry` can be a pointer because the table is static; `app` has to outlive the task.
asio::awaitable<void> run_async(App& app, const CommandSpec* entry, InvokeMessage message) {
  auto args = read_args(*entry, message.payload);
  if (!args) {
    message.respond(false, util::Json(args.error()));
    co_return;
  }
  // The body is copied under the lock and called after its release, so the mutex is not held
  // across `co_await` and a body may register others without a deadlock.
  AsyncBody body;
  {
    std::lock_guard lock(bodies().mutex);
    auto it = bodies().async.find(entry->name);
    if (it != bodies().async.end()) body = it->second;
  }
  if (!body) {
    message.respond(false, util::Json(not_available(entry->name)));
    co_return;
  }
  // Has to come before the arguments are moved into the call below.
  if (auto refused = refuse_outside_scope(app, *entry, *args)) {
    message.respond(false, util::Json(*refused));
    co_return;
  }
  // Named first: a temporary with owned members inside a co_await expression is destroyed twice by g++ 12.
  Args call_args = std::move(*args);
  // `body` stays in this frame until the awaited task is done; if it is a coroutine lambda, its
  // captures live inside it and may be read after a suspension.
  auto running = body(app, std::move(call_args));
  auto result = co_await std::move(running);
  answer(message.respond, std::move(result));
}

}  // namespace

// Built on the first call and not changed afterwards, so the pointers `find_command` hands out
// stay valid, also across the suspensions of `run_async`.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// The overload decides which map is filled, while a call looks only in the map that the table's
// `sync` flag selects. A body of the wrong type for its command is therefore not found, and the
// call is answered as not available.
void register_body(std::string_view name, SyncBody body) {
  std::lock_guard lock(bodies().mutex);
  bodies().sync[std::string(name)] = std::move(body);
}

void register_body(std::string_view name, AsyncBody body) {
  std::lock_guard lock(bodies().mutex);
  bodies().async[std::string(name)] = std::move(body);
}

void register_builtin_bodies() {
  register_workspace_bodies();
  register_sync_bodies();
}

// A command without keys accepts any payload, raw bytes included, because the checks sit inside
// the loop. Payload keys that the table does not list are ignored.
std::expected<Args, std::string> read_args(const CommandSpec& entry, const Payload& payload) {
  std::vector<ArgValue> values;
  values.reserve(entry.args.size());
  for (const auto& arg : entry.args) {
    if (std::holds_alternative<RawBody>(payload)) {
      return std::unexpected(arg_error(entry, arg.key,
                                       "command " + std::string(entry.name) + " expected a value for key " +
                                           std::string(arg.key) + " but the IPC call used a bytes payload"));
    }
    const util::Json& object = std::get<util::Json>(payload);
    const util::Json* v = nullptr;
    if (object.is_object()) {
      auto it = object.find(arg.key);
      if (it != object.end()) v = &*it;
    }
    // Absent and null both mean an empty optional. For the other kinds an absent key returns an
    // error here, so `v` is not null below, while an explicit null goes on to `read_value`: a
    // `Json` key keeps it, the rest report "invalid type: null".
    if (v == nullptr || (v->is_null() && arg.kind != K::Json)) {
      if (arg.kind == K::OptString) {
        values.emplace_back(std::optional<std::string>());
        continue;
      }
      if (v == nullptr) {
        return std::unexpected(arg_error(
            entry, arg.key, "command " + std::string(entry.name) + " missing required key " + std::string(arg.key)));
      }
    }
    auto value = read_value(arg.kind, *v);
    if (!value) return std::unexpected(arg_error(entry, arg.key, value.error()));
    values.push_back(std::move(*value));
  }
  return Args(std::move(values));
}

// False is returned before `message` is touched, so the caller can still answer it. A rejected
// call also returns true, since its rejection goes out through `respond`.
bool handle_invoke(App& app, InvokeMessage& message) {
  const CommandSpec* entry = find_command(message.name);
  if (entry == nullptr) return false;
  if (entry->sync) {
    auto args = read_args(*entry, message.payload);
    if (!args) {
      message.respond(false, util::Json(args.error()));
      return true;
    }
    SyncBody body;
    {
      std::lock_guard lock(bodies().mutex);
      auto it = bodies().sync.find(entry->name);
      if (it != bodies().sync.end()) body = it->second;
    }
    if (!body) {
      message.respond(false, util::Json(not_available(entry->name)));
      return true;
    }
    if (auto refused = refuse_outside_scope(app, *entry, *args)) {
      message.respond(false, util::Json(*refused));
      return true;
    }
    answer(message.respond, body(app, *args));
    return true;
  }
  // `message` is moved from here on, so the caller must not use its responder after this call.
  auto task = run_async(app, entry, std::move(message));
  app.runtime().spawn(std::move(task));
  return true;
}

}  // namespace vorn::desktop
