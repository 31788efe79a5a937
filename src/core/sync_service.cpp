#include "core/sync_service.hpp"

#include "runtime/runtime.hpp"
#include "sync/manager/mod.hpp"
#include "sync/manager/start.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"

namespace vorn::core {

namespace {

class ManagerService final : public SyncService {
 public:
  explicit ManagerService(std::shared_ptr<sync::SpaceSyncManager> manager) : manager_(std::move(manager)) {}

  std::shared_ptr<sync::SpaceSyncManager> manager() const override { return manager_; }

  asio::awaitable<SyncServiceStatus> status() override {
    SyncServiceStatus st;
    st.active = manager_->running && !manager_->running->stopped;
    {
      auto connections = co_await manager_->peers->connections.lock();
      st.peer_count = connections->size();
    }
    st.space_id = manager_->space_id;
    st.space_name = manager_->space_name;
    if (manager_->endpoint) st.endpoint_id = manager_->endpoint->id();
    co_return st;
  }

  asio::awaitable<std::expected<void, std::string>> stop() override {
    co_await manager_->stop();
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<sync::SpaceSyncManager> manager_;
};

}  // namespace

SyncStarter make_quic_sync_starter(peernet::QuicConfig quic) {
  return [quic](SyncStartParams p) -> asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> {
    sync::StartOptions options;
    options.space_id = p.space_id;
    options.space_name = p.space_name;
    options.space_path = p.space_path;
    options.device_name = p.device_label;
    options.relay_url = p.relay_url;
    options.event_sink = p.event_sink;
    options.data_dir = p.data_dir;
    options.anti_loop = p.anti_loop;
    auto executor = runtime::Handle::current().executor();
    options.make_endpoint = [executor, quic](const peernet::SecretKey& secret, std::vector<std::string> protocols) {
      return peernet::make_quic_endpoint(executor, secret, std::move(protocols), quic);
    };
    VORN_CO_TRY(auto started, co_await sync::SpaceSyncManager::start(std::move(options)));
    co_return std::make_shared<ManagerService>(std::move(started));
  };
}

SyncStarter default_sync_starter() { return make_quic_sync_starter(); }

}  // namespace vorn::core
