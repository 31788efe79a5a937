#pragma once

// What the executor's handler files share: the request's context (the core and the transport's
// own current space), the shared routines and the blocking-pool helper.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/transport.hpp"
#include "runtime/runtime.hpp"

namespace vorn::core::detail {

namespace fs = std::filesystem;

struct Ctx {
  std::shared_ptr<VornCore> core;
  std::shared_ptr<CurrentSpaceSlot> space;  // the transport's own
};

template <class T>
using CoreExpected = std::expected<T, CoreError>;

inline std::unexpected<CoreError> err(CoreError e) { return std::unexpected(std::move(e)); }

// Waits for a blocking-pool job; a job that was cancelled or crashed is "background task failed".
template <class T>
asio::awaitable<CoreExpected<T>> joined(runtime::JoinHandle<CoreExpected<T>> job) {
  auto done = co_await job.join();
  if (!done) co_return err(CoreError::background_task_failed());
  co_return std::move(*done);
}

// The transport's current space, else the core's; "No current space. ..." when neither is set.
// This connection's space, else the shared current space, else none.
asio::awaitable<std::optional<std::string>> current_space(const Ctx& ctx);
asio::awaitable<CoreExpected<std::string>> require_current_space(const Ctx& ctx);
// A path typed relative to the current space, canonical and inside it.
asio::awaitable<CoreExpected<fs::path>> resolve_path_in_space(const Ctx& ctx, std::string relative);
// Credits the anti-loop registry for every path a folder move or delete touches.
void note_own_write(workspace::AntiLoop& anti_loop, const std::string& path,
                    const std::optional<std::string>& destination);

// True when `path` starts, component by component, with `base` (both lexically normal).
bool within(const fs::path& path, const fs::path& base);
// `path` lexically normal and without a trailing empty component.
fs::path normal(const fs::path& path);
// The canonical form of the deepest existing ancestor of `path`, with the rest appended.
fs::path canonical_through_existing(const fs::path& path);

asio::awaitable<CoreExpected<CommandResponse>> handle_files(const Ctx& ctx, CommandRequest& request);
asio::awaitable<CoreExpected<CommandResponse>> handle_sync(const Ctx& ctx, CommandRequest& request);
asio::awaitable<CoreExpected<CommandResponse>> handle_trash_and_more(const Ctx& ctx, CommandRequest& request);

}  // namespace vorn::core::detail
