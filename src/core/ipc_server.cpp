/*
 * Answers the framed requests that followers send over the control channel. run hands each
 * accepted client to a spawned handle_connection task and keeps the handle in connections_; the
 * task reads an envelope, executes its command and writes the reply under the same id, until
 * something ends its loop. drain works through two shared members: draining_, which arms the idle
 * timeout in the tasks' reads, and connections_, whose tasks it joins up to a deadline. Call drain
 * once run has stopped, because it collects the handles a single time and would neither join nor
 * abort a task added later.
 */
#include "core/ipc_server.hpp"

#include "core/codec.hpp"
#include "runtime/time.hpp"
#include "util/log.hpp"

namespace vorn::core {

using namespace std::chrono_literals;

IpcServer::IpcServer(std::shared_ptr<VornCore> core) : core_(std::move(core)) {}

std::string reply_body(std::uint64_t id, CommandResponse response) {
  std::string body;
  body.reserve(128);
  write_ipc_envelope_json(IpcEnvelope{id, IpcMessage::Response{std::move(response)}, std::nullopt}, body);
  // A body of exactly 16777216 bytes still goes out; one byte more is swapped for an Error under
  // the same id, so the follower's wait ends with an answer instead of a frame that its reader
  // refuses.
  if (body.size() > kMaxFrameBody) {
    body.clear();
    write_ipc_envelope_json(IpcEnvelope{id,
                                        IpcMessage::Response{CommandResponse::Error{
                                            "the answer is larger than the control channel carries (16 MiB)"}},
                                        std::nullopt},
                            body);
  }
  return body;
}

asio::awaitable<IpcError> IpcServer::run(PipeListener& listener) {
  log::info("CORE", "ipc_server_listening", "IPC server listening on the local control channel");
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) co_return accepted.error();
    const std::uint64_t number = counter_.fetch_add(1);
    log::debug("CORE", "ipc_connection_accepted", "IPC connection " + std::to_string(number) + " accepted");
    auto task = runtime::spawn(handle_connection(std::move(*accepted), make_local_transport(core_), number));
    auto live = co_await connections_.lock();
    // Finished handles are swept out when a client arrives, so the list holds at most the live
    // tasks plus those that ended since the last accept.
    std::erase_if(*live, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
    live->push_back(std::move(task));
  }
}

namespace {

// Completes 1 s after draining began or after the last frame, whichever is later.
asio::awaitable<void> idle_after_drain(runtime::CancellationToken draining) {
  co_await draining.cancelled();
  co_await runtime::sleep(1s);
}

}  // namespace

asio::awaitable<void> IpcServer::handle_connection(std::unique_ptr<IpcConnection> connection,
                                                   std::shared_ptr<CommandTransport> transport, std::uint64_t number) {
  std::optional<IpcError> failure;
  for (;;) {
    // The race is set up anew for each frame, so the idle second restarts after a reply. Before
    // draining the second branch merely waits, and the read has no time limit. A command being
    // executed is outside the race, so draining alone does not cut it short.
    auto next = co_await runtime::race(connection->read_frame(), idle_after_drain(draining_));
    if (next.index() == 1) break;  // draining and idle
    auto& frame = std::get<0>(next);
    if (!frame) {
      failure = frame.error();
      break;
    }
    if (!*frame) break;  // the follower closed
    IpcEnvelope& envelope = **frame;
    std::string body;
    if (auto* command = std::get_if<IpcMessage::Command>(&envelope.message.value)) {
      // Read before the request is moved into execute, as the log entry needs it.
      const std::size_t d = command->request.discriminant();
      if (is_escalating_request(d)) {
        log::info("CORE", "ipc_escalating_command",
                  "a command that reaches beyond this machine arrived over the control channel",
                  {{"connection", std::to_string(number)}, {"command", discriminant_text(d)}});
      }
      // A failed command becomes an Error response and the connection stays open; only a failed
      // read or write sets failure.
      auto result = co_await transport->execute(std::move(command->request));
      CommandResponse answer =
          result ? std::move(*result) : CommandResponse(CommandResponse::Error{result.error().display()});
      body = reply_body(envelope.id, std::move(answer));
    } else if (std::holds_alternative<IpcMessage::Ping>(envelope.message.value)) {
      write_ipc_envelope_json(IpcEnvelope{envelope.id, IpcMessage::Pong{}, std::nullopt}, body);
    } else if (std::holds_alternative<IpcMessage::Shutdown>(envelope.message.value)) {
      break;
    } else {
      continue;  // Response and Pong get no reply
    }
    auto written = co_await connection->write_body(body);
    if (!written) {
      failure = written.error();
      break;
    }
  }
  connection->close();
  // No area tag: the line reads "[warning] IPC connection N error: ..." as it always has.
  if (failure)
    log::warn("", "ipc_connection_failed",
              "IPC connection " + std::to_string(number) + " error: " + failure->display());
}

asio::awaitable<void> IpcServer::drain(runtime::Duration limit) {
  draining_.cancel();
  std::vector<runtime::JoinHandle<void>> live;
  {
    auto guard = co_await connections_.lock();
    // The handles are moved out so that the lock is not held during the joins.
    live = std::move(*guard);
    guard->clear();
  }
  const auto deadline = runtime::now() + limit;
  for (auto& task : live) {
    const auto now = runtime::now();
    // One deadline covers all tasks: with a limit of 3 s and a first join that takes 2 s, the
    // second gets 1 s. Past the deadline the wait is zero, never negative.
    const auto left = deadline > now ? deadline - now : runtime::Duration::zero();
    auto joined = co_await runtime::timeout(left, task.join());
    if (!joined) task.abort();
  }
}

}  // namespace vorn::core
