#pragma once

// Who serves a data directory: the process that takes the instance lock leads (it publishes its
// channel name, serves the channel and executes commands itself); every other one follows (its
// `IpcTransport` forwards each command to the leader).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/instance_lock.hpp"
#include "core/ipc_server.hpp"
#include "core/ipc_transport.hpp"
#include "core/transport.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace vorn::core {

enum class ProcessRole { Leader, Follower };

// The counts and waits of the coordination.
struct CoordinatorSettings {
  int attempts = 40;
  runtime::Duration dial_pause = std::chrono::milliseconds(100);
  runtime::Duration first_instance_window = std::chrono::seconds(2);
  runtime::Duration first_instance_pause = std::chrono::milliseconds(25);
  // At shutdown each follower is answered until it closes or idles 1 s, for this long at most.
  runtime::Duration drain_limit = std::chrono::seconds(30);
};

class ProcessCoordinator {
 public:
  explicit ProcessCoordinator(std::shared_ptr<VornCore> core, CoordinatorSettings settings = {});
  ~ProcessCoordinator();
  ProcessCoordinator(const ProcessCoordinator&) = delete;
  ProcessCoordinator& operator=(const ProcessCoordinator&) = delete;

  // Runs once before any command: lock or follow, with the retries and limits of the settings.
  asio::awaitable<std::expected<void, IpcError>> coordinate();

  bool is_leader() const { return role_ == ProcessRole::Leader; }
  ProcessRole role() const { return role_; }
  const std::optional<std::string>& pipe_name() const { return pipe_name_; }
  // The follower's transport (connected once the coordination made this process a follower).
  std::shared_ptr<IpcTransport> transport() const { return transport_; }

  // Stops accepting, removes the socket, answers the followers still talking (until each closes
  // or idles 1 s, at most `drain_limit`), then returns. The lock stays until destruction.
  asio::awaitable<void> shutdown();

 private:
  asio::awaitable<std::expected<void, IpcError>> lead();

  std::optional<std::string> pipe_name_;
  std::shared_ptr<VornCore> core_;
  std::shared_ptr<IpcTransport> transport_;
  runtime::Mutex<std::optional<runtime::JoinHandle<void>>> server_task_;
  runtime::CancellationToken cancel_;
  std::optional<InstanceLock> lock_;
  ProcessRole role_ = ProcessRole::Follower;
  CoordinatorSettings settings_;
};

}  // namespace vorn::core
