#pragma once

// Helpers shared by the workspace command bodies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>

#include "dispatch.hpp"
#include "runtime/runtime.hpp"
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

}  // namespace vorn::desktop::commands
