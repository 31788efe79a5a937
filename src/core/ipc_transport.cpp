/*
 * Carries a follower's commands to the leader and brings back the answers. connect dials and
 * stores the connection in a Slot; execute passes the slot, the id counter and the request to
 * forward, which makes the paths absolute, writes one envelope and reads one back. The slot's lock
 * is held for that whole exchange, so concurrent callers queue up and their frames cannot
 * interleave. connect must succeed first, and again after a failed exchange, since that leaves the
 * slot marked closed.
 */
#include "core/ipc_transport.hpp"

#include "util/expected.hpp"
#include "util/log.hpp"

namespace vorn::core {

namespace fs = std::filesystem;

namespace {

// An empty path stays empty, and "." becomes the directory itself, without a trailing "/.". The
// join is not normalised: with cwd /home/u, "docs" gives /home/u/docs and "../x" gives
// /home/u/../x.
std::string absolute(const std::string& path, const fs::path& cwd) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  if (path == ".") return cwd.string();
  return (cwd / path).string();
}

}  // namespace

// At most one of these branches applies, since the variant holds one command. Optional paths are
// touched only when present. A new command that carries a path needs its own line here, or the
// leader would resolve the path against its own directory.
CommandRequest with_absolute_paths(CommandRequest request, const fs::path& cwd) {
  auto& v = request.value;
  if (auto* r = std::get_if<CommandRequest::SetCurrentSpace>(&v)) r->space_path = absolute(r->space_path, cwd);
  if (auto* r = std::get_if<CommandRequest::StartSync>(&v)) r->space_path = absolute(r->space_path, cwd);
  if (auto* r = std::get_if<CommandRequest::CreateSpace>(&v); r && r->path) *r->path = absolute(*r->path, cwd);
  if (auto* r = std::get_if<CommandRequest::RespondToSpaceOffer>(&v); r && r->target_path) {
    *r->target_path = absolute(*r->target_path, cwd);
  }
  if (auto* r = std::get_if<CommandRequest::InstallExtension>(&v)) r->archive_path = absolute(r->archive_path, cwd);
  return request;
}

IpcTransport::IpcTransport(fs::path data_dir)
    : data_dir_(std::move(data_dir)), slot_(std::make_shared<runtime::Mutex<Slot>>()),
      counter_(std::make_shared<runtime::Mutex<std::uint64_t>>(std::uint64_t{1})) {}

asio::awaitable<std::expected<void, IpcError>> IpcTransport::connect(std::string pipe_name) {
  VORN_CO_TRY(auto connection, co_await connect_pipe_client(pipe_name, data_dir_));
  // Dialling comes before the lock, so a failed dial leaves an earlier connection in place.
  // Clearing closed lets execute work again after an error.
  auto slot = co_await slot_->lock();
  slot->connection = std::move(connection);
  slot->closed = false;
  co_return std::expected<void, IpcError>{};
}

namespace {

asio::awaitable<CommandResult> forward(std::shared_ptr<runtime::Mutex<IpcTransport::Slot>> slot_lock,
                                       std::shared_ptr<runtime::Mutex<std::uint64_t>> counter, CommandRequest request) {
  // Held until the function returns, across both the write and the read.
  auto slot = co_await slot_lock->lock();
  if (!slot->connection) {
    log::error("CORE", "ipc_transport_not_connected",
               "an IPC transport was asked to execute before connecting to a leader");
    co_return std::unexpected(CoreError::ipc("not connected to the process that owns this data directory"));
  }
  // After a failure the connection pointer stays set, so a later call gets past the check above
  // and is turned away here until connect resets the flag.
  if (slot->closed) co_return std::unexpected(CoreError::ipc("Connection closed by leader"));
  std::uint64_t id = 0;
  {
    auto n = co_await counter->lock();
    id = *n;
    *n = id + 1;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // If the working directory cannot be determined, the request travels with its paths as given.
  if (!ec) request = with_absolute_paths(std::move(request), cwd);
  const std::uint64_t sent_at = now_ms();
  IpcEnvelope envelope{id, IpcMessage::Command{std::move(request)}, sent_at};
  auto fail = [&](const IpcError& e) {
    slot->connection->close();
    slot->closed = true;
    return std::unexpected(CoreError::ipc(e.display()));
  };
  auto written = co_await slot->connection->write_frame(envelope);
  if (!written) co_return fail(written.error());
  auto answer = co_await slot->connection->read_frame();
  if (!answer) co_return fail(answer.error());
  if (!*answer) {
    slot->connection->close();
    slot->closed = true;
    co_return std::unexpected(CoreError::ipc("Connection closed by leader"));
  }
  const std::uint64_t now = now_ms();
  // The wall clock may be set back during the exchange. With sent_at 1000 and now 990 the unsigned
  // difference would wrap to a huge number, so 0 is logged.
  log::debug("CORE", "ipc_rtt", "IPC round-trip",
             {{"request_id", std::to_string(id)}, {"rtt_ms", std::to_string(now >= sent_at ? now - sent_at : 0)}});
  auto* response = std::get_if<IpcMessage::Response>(&(*answer)->message.value);
  if (response == nullptr) co_return std::unexpected(CoreError::ipc("Unexpected response type"));
  co_return std::move(response->response);
}

}  // namespace

// Not a coroutine itself: forward gets its own shared pointers to the slot and the counter, so the
// running exchange does not depend on this object staying alive.
asio::awaitable<CommandResult> IpcTransport::execute(CommandRequest request) {
  return forward(slot_, counter_, std::move(request));
}

}  // namespace vorn::core
