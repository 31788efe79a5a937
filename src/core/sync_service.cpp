#include "core/sync_service.hpp"

#include "crdt/endpoint_key.hpp"
#include "runtime/runtime.hpp"
#include "sync/manager/background.hpp"
#include "sync/manager/mod.hpp"
#include "util/log.hpp"

namespace vorn::core {

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<sync::SpaceSyncManager> manager) {
  for (;;) {
    auto incoming = co_await manager->endpoint->accept();
    if (!incoming) co_return;  // the endpoint closed
    if ((*incoming)->protocol() != peernet::kSyncProtocol) {
      (*incoming)->refuse();
      continue;
    }
    auto connection = co_await (*incoming)->accept();
    if (!connection) continue;
    runtime::spawn(sync::accept_sync_connection(manager, *connection));
  }
}

class QuicSyncService final : public SyncService {
 public:
  QuicSyncService(std::shared_ptr<sync::SpaceSyncManager> manager, runtime::JoinHandle<void> accept)
      : manager_(std::move(manager)), accept_(std::move(accept)) {}

  std::shared_ptr<sync::SpaceSyncManager> manager() const override { return manager_; }

  asio::awaitable<SyncServiceStatus> status() override {
    SyncServiceStatus st;
    st.active = !stopped_;
    {
      auto connections = co_await manager_->peers->connections.lock();
      st.peer_count = connections->size();
    }
    st.space_id = manager_->space_id;
    st.space_name = manager_->space_name;
    st.endpoint_id = manager_->endpoint->id();
    co_return st;
  }

  asio::awaitable<std::expected<void, std::string>> stop() override {
    stopped_ = true;
    co_await manager_->endpoint->close(0, "sync stopped");
    accept_.abort();
    std::vector<runtime::AbortHandle> sessions;
    {
      auto connections = co_await manager_->peers->connections.lock();
      for (auto& [id, entry] : *connections) {
        if (entry.task) sessions.push_back(*entry.task);
      }
      connections->clear();
    }
    for (auto& s : sessions) s.abort();
    if (manager_->crdt_actors) {
      // Dropping the handles ends the actor threads; that joins them, so it runs off the workers.
      std::map<std::string, sync::CrdtActorHandle> actors;
      {
        auto table = co_await manager_->crdt_actors->lock();
        actors = std::move(table->actors);
        table->actors.clear();
      }
      auto drop = [a = std::make_shared<decltype(actors)>(std::move(actors))]() mutable { a.reset(); };
      (void)co_await runtime::spawn_blocking(std::move(drop)).join();
    }
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<sync::SpaceSyncManager> manager_;
  runtime::JoinHandle<void> accept_;
  bool stopped_ = false;
};

}  // namespace

SyncStarter make_quic_sync_starter(peernet::QuicConfig quic) {
  return [quic](SyncStartParams p) -> asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> {
    auto key_job = [dir = p.data_dir] { return crdt::load_or_create_endpoint_key(dir); };
    auto key = co_await runtime::spawn_blocking(std::move(key_job)).join();
    if (!key) co_return std::unexpected(key.error().message);
    peernet::SecretKey secret;
    secret.seed = key->seed;
    std::vector<std::string> protocols{std::string(peernet::kSyncProtocol)};
    auto endpoint = peernet::make_quic_endpoint(runtime::Handle::current().executor(), secret, protocols, quic);
    if (!endpoint) co_return std::unexpected("Failed to bind the sync endpoint: " + endpoint.error().message);
    sync::ManagerConfig config;
    config.data_dir = p.data_dir;
    config.space_id = p.space_id;
    config.space_name = p.space_name;
    config.space_path = p.space_path;
    config.device_name = p.device_label;
    config.endpoint = *endpoint;
    config.anti_loop = p.anti_loop;
    config.event_sink = p.event_sink;
    auto make = [config = std::move(config)]() mutable { return sync::make_space_sync_manager(std::move(config)); };
    auto manager = co_await runtime::spawn_blocking(std::move(make)).join();
    if (!manager) {
      co_await (*endpoint)->close();
      co_return std::unexpected(manager.error().message);
    }
    log::info("SYNC", "sync_started_without_discovery",
              "sync runs without LAN discovery, redialling and the relay in this build; peers are dialled by id",
              {{"endpoint", (*endpoint)->id()}});
    auto accept = runtime::spawn(accept_loop(*manager));
    co_return std::make_shared<QuicSyncService>(std::move(*manager), std::move(accept));
  };
}

SyncStarter default_sync_starter() { return make_quic_sync_starter(); }

}  // namespace vorn::core
