/*
 * Builds the shared state of a space's sync service and tracks the running sessions and detached
 * tasks. A session is first registered, which yields its generation, and its task is attached
 * afterwards under that number, so the handle finds its own session even when a newer one has
 * taken the entry meanwhile.
 */
#include "sync/session/space_sync_manager.hpp"

#include <atomic>

#include "sync/session/trusted_peers.hpp"

namespace vorn::sync {

namespace {
std::atomic<std::uint64_t> g_connection_generation{1};
}

// The atomic add hands back the value before the increment, so concurrent callers never share a
// number.
std::uint64_t next_connection_generation() { return g_connection_generation.fetch_add(1); }

void DetachedTasks::add(runtime::AbortHandle task) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    task.abort();
    return;
  }
  // Finished tasks are swept at each add, which keeps the list from growing with every task ever
  // started.
  std::erase_if(tasks_, [](const runtime::AbortHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

void DetachedTasks::abort_all() {
  std::vector<runtime::AbortHandle> tasks;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Closing and emptying happen under one lock, so a concurrent add either lands in this batch
    // or sees the closed flag. The aborts run after the lock is released, since the mutex is not
    // recursive and an abort that led back here would deadlock.
    tasks.swap(tasks_);
  }
  for (const auto& t : tasks) t.abort();
}

std::shared_ptr<SpaceSyncManager> make_space_sync_manager(ManagerConfig config) {
  auto manager = std::make_shared<SpaceSyncManager>();
  manager->data_dir = config.data_dir;
  manager->space_id = std::move(config.space_id);
  manager->space_name = std::move(config.space_name);
  manager->space_path = std::move(config.space_path);
  // The data directory is copied, not moved, because it is needed again here and for loading the
  // trusted peers.
  manager->base_folder = config.base_folder ? *config.base_folder : config.data_dir;
  manager->endpoint = std::move(config.endpoint);
  manager->crdt_actors = std::make_shared<SharedManagerState>();
  manager->anti_loop = config.anti_loop ? std::move(config.anti_loop) : std::make_shared<AntiLoop>();
  manager->event_sink = std::move(config.event_sink);
  auto broadcast = make_change_broadcast();
  manager->delta_tx = std::move(broadcast.tx);
  manager->delta_log = std::move(broadcast.log);
  manager->peers = std::make_shared<PeerTables>();
  // Nothing else can reach the tables yet, so taking their locks cannot wait.
  {
    auto trusted = manager->peers->trusted.try_lock();
    **trusted = load_trusted_peers(config.data_dir);
  }
  {
    auto name = manager->peers->device_name.try_lock();
    **name = std::move(config.device_name);
  }
  manager->settings = std::move(config.settings);
  manager->blob_store = std::move(config.blob_store);
  return manager;
}

asio::awaitable<std::uint64_t> register_connection(PeerTables& peers, std::string peer_id,
                                                   std::shared_ptr<peernet::Connection> connection) {
  // The number is drawn before the wait for the lock, so compare generations for equality and not
  // for age.
  const std::uint64_t generation = next_connection_generation();
  auto connections = co_await peers.connections.lock();
  auto it = connections->find(peer_id);
  if (it == connections->end()) {
    connections->emplace(peer_id, ConnectionEntry{peer_id, std::nullopt, generation, connection, {}});
    co_return generation;
  }
  // The replaced session keeps running: it is kept, so that the peer counts as connected until
  // its last session ends.
  ConnectionEntry& entry = it->second;
  entry.earlier.push_back(EarlierSession{entry.generation, std::move(entry.task), std::move(entry.connection)});
  // A moved-from optional still counts as holding a value, so without the reset the new session
  // would seem to have a task already.
  entry.task.reset();
  entry.generation = generation;
  entry.connection = connection;
  co_return generation;
}

asio::awaitable<void> attach_connection_task(PeerTables& peers, std::string peer_id, std::uint64_t generation,
                                             runtime::AbortHandle task) {
  auto connections = co_await peers.connections.lock();
  auto it = connections->find(peer_id);
  if (it == connections->end()) co_return;
  if (it->second.generation == generation) {
    it->second.task = std::move(task);
    co_return;
  }
  // Reached when a newer session registered before this task was attached: with 4 replaced by 7,
  // the handle for 4 goes to the earlier session numbered 4. Generations are unique, so the handle
  // is moved at most once.
  for (EarlierSession& earlier : it->second.earlier) {
    if (earlier.generation == generation) earlier.task = std::move(task);
  }
}

}  // namespace vorn::sync
