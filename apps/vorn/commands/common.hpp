#pragma once

// Helpers shared by the command bodies: the workspace group's path and error helpers, and the
// sync group's managed states, event sink and byte-array answers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "core/transport.hpp"
#include "dispatch.hpp"
#include "events/sink.hpp"
#include "runtime/runtime.hpp"
#include "sync/sync.hpp"
#include "util/json.hpp"

namespace vorn::core {
struct VornCore;
}
namespace vorn::workspace {
class AntiLoop;
}

namespace vorn::desktop::commands {

namespace fs = std::filesystem;

// "<strerror> (os error N)".
std::string os_error(int code);
std::string os_error(const std::error_code& ec);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// The text without Unicode white space at either end.
std::string trim_unicode(std::string_view text);

// The application data folder, or "Failed to get app data dir: <error>".
std::expected<fs::path, std::string> app_data_dir_or_error();

// Where new spaces go: <Documents>/Vorn, else <app data>/Vorn.
std::expected<fs::path, std::string> new_space_base();

// The folder of the registered space whose configuration has this id, walking the registry of
// `app_data` in order; nullopt when none matches.
std::optional<std::string> find_space_path(const fs::path& app_data, std::string_view space_id);

// The core object's anti-loop registry (a registry of its own when no core is managed).
std::shared_ptr<workspace::AntiLoop> anti_loop_of(App& app);

// Checks a space-relative path and resolves it beneath the root: the path guard with `verb`
// ("refusing to <verb> <rel>: <reason>"), then no symbolic link on the way may lead out of the
// space ("refusing to <verb> <rel>: a symbolic link leads out of the space"). With `follow_leaf`
// (the command reads or writes through the last name) a link there must stay inside too.
std::expected<fs::path, std::string> resolve_beneath(const fs::path& root, std::string_view relative,
                                                     std::string_view verb, bool follow_leaf = false);

// "NUL byte in path" for an absolute-path argument that holds one.
std::optional<std::string> refuse_nul(std::string_view path);

// Joins a space folder and a relative path as text: a '/' is added unless the folder ends in one;
// the relative path's separators are kept.
std::string join_full(std::string_view space_path, std::string_view relative);

// One `DirEntry`: {name, path, is_dir, size, modified}.
util::Json dir_entry_json(const std::string& name, const std::string& path, bool is_dir, std::uint64_t size,
                          std::uint64_t modified);

// Runs `job` (returning CommandResult) on the blocking pool and awaits it; a job that did not end
// normally answers the runtime's text.
template <typename F>
asio::awaitable<CommandResult> on_blocking_pool(F job) {
  auto handle = runtime::spawn_blocking(std::move(job));
  auto done = co_await handle.join();
  if (!done) co_return std::unexpected(done.error().message);
  co_return std::move(*done);
}

// Registration shorthands used by the per-area files.
void register_file_bodies();
void register_space_bodies();
void register_trash_bodies();
void register_safe_op_bodies();
void register_conflict_bodies();
void register_watch_bodies();
void register_jsonl_bodies();
void register_vnss_bodies();

// The sync group.
inline constexpr std::string_view kNoSession = "No active sync session";

inline std::unexpected<std::string> no_session() { return std::unexpected(std::string(kNoSession)); }

inline sync::SyncState sync_state(App& app) { return app.states().get<SyncState>(); }

// The running manager or nullptr; the state's lock is released before this answers.
inline asio::awaitable<std::shared_ptr<sync::SpaceSyncManager>> running_manager(App& app) {
  auto state = sync_state(app);
  if (!state) co_return nullptr;
  co_return co_await sync::current_manager(state);
}

// Events through the application; a failed emit is dropped by the application. The folder a space
// the person accepted from a peer landed in is handed over first, so that the front-end may open
// it as a space.
inline events::EventSink app_sink(App& app) {
  return [&app](const std::string& name, const util::Json& payload) {
    if (name == "sync-space-acquired" && payload.is_object() && payload.contains("space_path") &&
        payload["space_path"].is_string()) {
      app.handed_paths().hand_over(payload["space_path"].get<std::string>());
    }
    app.emit(name, payload);
  };
}

inline util::Json bytes_json(const std::vector<std::uint8_t>& bytes) {
  util::Json out = util::Json::array();
  for (std::uint8_t b : bytes) out.push_back(static_cast<std::uint64_t>(b));
  return out;
}

inline CommandResult done() { return util::Json(nullptr); }

inline CommandResult from_void(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return util::Json(nullptr);
}

void register_sync_session_bodies();
void register_notify_bodies();
void register_crdt_state_bodies();
void register_board_bodies();
void register_space_path_bodies();
void register_extension_bodies();
void register_agent_bodies();

}  // namespace vorn::desktop::commands
