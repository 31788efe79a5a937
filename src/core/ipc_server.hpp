#pragma once

// The leader's side of the control channel: the accept loop, and one task per follower that
// reads its framed requests, carries each out through a `LocalTransport` of its own over the
// shared core (so each follower has its own current space) and answers on the same connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/ipc_channel.hpp"
#include "core/transport.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace vorn::core {

class IpcServer {
 public:
  explicit IpcServer(std::shared_ptr<VornCore> core);

  // Accepts until an error, which it returns (it never returns otherwise).
  asio::awaitable<IpcError> run(PipeListener& listener);

  // Serves one follower until it closes, sends Shutdown, fails, or (once draining) idles 1 s.
  asio::awaitable<void> handle_connection(std::unique_ptr<IpcConnection> connection,
                                          std::shared_ptr<CommandTransport> transport, std::uint64_t number);

  // After accepting stopped: lets each follower finish (until it closes or idles 1 s) for at
  // most `limit`, then ends the rest.
  asio::awaitable<void> drain(runtime::Duration limit);

 private:
  std::shared_ptr<VornCore> core_;
  // Taken without a suspension, so that a stop never lands between accepting a client and
  // starting its task (which would drop the client unanswered).
  std::atomic<std::uint64_t> counter_{1};
  runtime::Mutex<std::vector<runtime::JoinHandle<void>>> connections_;
  runtime::CancellationToken draining_;
};

// The reply frame's body for an answer; an answer too large for a frame is replaced by an Error.
std::string reply_body(std::uint64_t id, CommandResponse response);

}  // namespace vorn::core
