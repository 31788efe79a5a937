/*
 * Decides whether this process serves a data directory or talks to the one that does. coordinate()
 * alternates between trying the instance lock and dialling the lock's owner until one succeeds;
 * with the lock in hand, lead() opens the channel and spawns serve() as a background task.
 * shutdown() cancels that task through the shared token and waits for it to finish. The lock is
 * taken before the channel is opened, so owning the directory, not the channel name, settles who
 * leads.
 */
#include "core/process_coordinator.hpp"

#include <csignal>

#include "runtime/time.hpp"
#include "util/log.hpp"

namespace vorn::core {

namespace fs = std::filesystem;

// `core` must not be null: the transport's initializer reads core_->data_dir, which works because
// core_ is declared, and so initialized, before transport_. The signal setting below applies to
// the whole process.
ProcessCoordinator::ProcessCoordinator(std::shared_ptr<VornCore> core, CoordinatorSettings settings)
    : core_(std::move(core)), transport_(std::make_shared<IpcTransport>(core_->data_dir)), settings_(settings) {
  // A peer that closes its end must give an error, never end this process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Does not run shutdown(), since a destructor cannot co_await; the owner has to await it first.
ProcessCoordinator::~ProcessCoordinator() = default;

namespace {

IpcError io_error(IoFailure failure) { return IpcError::from_io(std::move(failure)); }

// How long a stopping leader keeps accepting the clients already queued on its socket.
constexpr runtime::Duration kQueuedClientWindow = std::chrono::milliseconds(50);

// The server task: accepts until cancelled (or until it fails), then stops accepting and lets the
// connected followers finish.
asio::awaitable<void> serve(std::shared_ptr<IpcServer> server, std::unique_ptr<PipeListener> listener,
                            runtime::CancellationToken cancel, runtime::Duration drain_limit) {
  // Index 0 means that run() ended by itself, which is logged as an error; the other index means
  // that the token was cancelled.
  auto outcome = co_await runtime::race(server->run(*listener), cancel.cancelled());
  if (outcome.index() == 0) {
    log::error("CORE", "ipc_server_failed", "IPC server error: " + std::get<0>(outcome).display());
  } else {
    log::info("CORE", "ipc_server_stopped", "IPC server shutting down");
    // Followers that dialled just before the socket file went away wait in the listen queue;
    // they are taken in and answered like the others rather than cut off.
    listener->unlink_socket();
    (void)co_await runtime::timeout(kQueuedClientWindow, server->run(*listener));
  }
  // Closed before the drain, so no new client can join while the connected ones finish.
  listener->close();
  co_await server->drain(drain_limit);
}

}  // namespace

asio::awaitable<std::expected<void, IpcError>> ProcessCoordinator::coordinate() {
  using Out = std::expected<void, IpcError>;
  const fs::path& data_dir = core_->data_dir;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) co_return Out(std::unexpected(io_error(IoFailure::from(ec))));
  auto name = ipc_channel_name(data_dir);
  if (!name) co_return Out(std::unexpected(name.error()));
  pipe_name_ = *name;

  int refusals = 0;
  for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
    // Captures copies of the path and the name because the job runs as a separate blocking task,
    // away from this coroutine.
    auto job = [data_dir, pipe = *name] { return InstanceLock::try_acquire(data_dir, pipe); };
    auto tried = co_await runtime::spawn_blocking(std::move(job)).join();
    // The result has two layers: the first check catches a job that failed to run, the second an
    // error from taking the lock. Only then does the variant tell an acquired lock from one held
    // elsewhere.
    if (!tried) co_return Out(std::unexpected(io_error(IoFailure::custom(IoKind::Other, tried.error().message))));
    if (!*tried) co_return Out(std::unexpected(io_error(tried->error())));
    if (auto* lock = std::get_if<InstanceLock>(&**tried)) {
      lock_.emplace(std::move(*lock));
      co_return co_await lead();
    }
    const std::string address = std::get<InstanceLock::Held>(**tried).owner_address;
    auto dialled = co_await transport_->connect(address);
    if (dialled) {
      role_ = ProcessRole::Follower;
      log::info("CORE", "process_follower", "Process is follower, connected to leader at " + address);
      co_return Out{};
    }
    ++refusals;
    log::debug(
        "CORE", "instance_owner_unreachable", "the data directory's owner did not answer; asking again",
        {{"owner_address", address}, {"refusals", std::to_string(refusals)}, {"error", dialled.error().debug()}});
    // The owner may still be opening its channel or may just have exited, so the next round asks
    // for the lock again before it dials. With the defaults, 40 rounds of 100 ms give at least 4 s
    // of pauses.
    co_await runtime::sleep(settings_.dial_pause);
  }
  co_return Out(std::unexpected(io_error(IoFailure::custom(
      IoKind::TimedOut, data_dir.string() + " is owned by a process that never answered (" + std::to_string(refusals) +
                            " attempts). Stop any stale vorn process using it."))));
}

// Expects pipe_name_ and lock_ to be set already by coordinate().
asio::awaitable<std::expected<void, IpcError>> ProcessCoordinator::lead() {
  using Out = std::expected<void, IpcError>;
  const auto first_try = runtime::now();
  std::optional<IpcError> last;
  for (;;) {
    auto listener = PipeListener::create_first_instance(*pipe_name_, core_->data_dir);
    if (listener) {
      role_ = ProcessRole::Leader;
      auto server = std::make_shared<IpcServer>(core_);
      auto task = runtime::spawn(serve(server, std::move(*listener), cancel_, settings_.drain_limit));
      {
        auto slot = co_await server_task_.lock();
        *slot = std::move(task);
      }
      log::info("CORE", "process_leader", "Process is leader");
      co_return Out{};
    }
    last = listener.error();
    // Tested after a try, so the channel is attempted at least once even with a window of zero.
    // The defaults allow 2 s with 25 ms pauses, at most about 80 tries.
    if (runtime::now() - first_try >= settings_.first_instance_window) break;
    co_await runtime::sleep(settings_.first_instance_pause);
  }
  log::error("CORE", "ipc_channel_held_by_stranger",
             "we own this data directory but its control channel name is held elsewhere: " + last->display(),
             {{"channel", *pipe_name_}, {"data_dir", core_->data_dir.string()}});
  co_return Out(std::unexpected(io_error(IoFailure::custom(
      IoKind::AddrInUse, *pipe_name_ + " is held by another process, but " + core_->data_dir.string() +
                             " belongs to us. Stop whatever holds that channel."))));
}

// A follower has no server task, so for it this only cancels the token.
asio::awaitable<void> ProcessCoordinator::shutdown() {
  cancel_.cancel();
  std::optional<runtime::JoinHandle<void>> task;
  {
    auto slot = co_await server_task_.lock();
    task = std::move(*slot);
    // Moving out of an optional leaves it engaged, so it is cleared by hand; a second call then
    // finds no task to join.
    slot->reset();
  }
  // Joined after the slot's lock is released, so the wait, which may last as long as the drain,
  // does not hold it.
  if (task && task->valid()) (void)co_await task->join();
}

}  // namespace vorn::core
