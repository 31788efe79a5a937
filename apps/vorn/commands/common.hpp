#pragma once

// What the bodies of the sync command group share: the managed states they read, the event sink
// on the application and the byte-array form of the JSON answers.

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "core/transport.hpp"
#include "dispatch.hpp"
#include "events/sink.hpp"
#include "sync/manager/mod.hpp"
#include "sync/manager/status.hpp"

namespace vorn::desktop::commands {

inline constexpr std::string_view kNoSession = "No active sync session";

inline std::unexpected<std::string> no_session() { return std::unexpected(std::string(kNoSession)); }

inline sync::SyncState sync_state(App& app) { return app.states().get<SyncState>(); }

// The running manager or nullptr; the state's lock is released before this answers.
inline asio::awaitable<std::shared_ptr<sync::SpaceSyncManager>> running_manager(App& app) {
  auto state = sync_state(app);
  if (!state) co_return nullptr;
  co_return co_await sync::current_manager(state);
}

// Events through the application; a failed emit is dropped by the application.
inline events::EventSink app_sink(App& app) {
  return [&app](const std::string& name, const util::Json& payload) { app.emit(name, payload); };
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
