/*
 * Builds a fresh SyncContext from the manager for each notification, awaits the matching broadcast
 * with no value for its first argument, and hands the outcome, error text included, back
 * unchanged.
 */
#include "sync/service/folder_notify.hpp"

#include "sync/service/local_tree_changes.hpp"
#include "sync/session/local_context.hpp"

namespace vorn::sync {

asio::awaitable<std::expected<void, std::string>> notify_folder_renamed(const SpaceSyncManager& manager,
                                                                        std::string old_relative_path,
                                                                        std::string new_relative_path) {
  // An asio awaitable starts only when it is awaited, so `manager` must still be alive then, not
  // just when the function is called.
  SyncContext ctx = make_sync_context(manager);
  auto result = co_await broadcast_local_folder_rename(std::nullopt, std::move(ctx), std::move(old_relative_path),
                                                       std::move(new_relative_path));
  co_return result;
}

asio::awaitable<std::expected<void, std::string>> notify_folder_deleted(const SpaceSyncManager& manager,
                                                                        std::string relative_path) {
  SyncContext ctx = make_sync_context(manager);
  auto result = co_await broadcast_local_folder_delete(std::nullopt, std::move(ctx), std::move(relative_path));
  co_return result;
}

}  // namespace vorn::sync
