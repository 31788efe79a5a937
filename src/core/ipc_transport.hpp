#pragma once

// The follower's transport: every request goes to the leader over the control channel, one at a
// time, and the leader's answer is the result.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/ipc_channel.hpp"
#include "core/transport.hpp"
#include "runtime/sync.hpp"

namespace vorn::core {

class IpcTransport final : public CommandTransport {
 public:
  explicit IpcTransport(std::filesystem::path data_dir);

  // Dials the leader's channel and keeps the connection (replacing an earlier one).
  asio::awaitable<std::expected<void, IpcError>> connect(std::string pipe_name);

  // Paths relative to this process's working directory are made absolute before they travel,
  // since the leader resolves them against its own. After a framing error the connection is
  // closed, so that no stale answer is ever read as the next one.
  asio::awaitable<CommandResult> execute(CommandRequest request) override;

  struct Slot {
    std::unique_ptr<IpcConnection> connection;
    bool closed = false;  // closed after an error
  };

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<runtime::Mutex<Slot>> slot_;
  std::shared_ptr<runtime::Mutex<std::uint64_t>> counter_;
};

// The request with its working-directory-relative paths made absolute against `cwd`.
CommandRequest with_absolute_paths(CommandRequest request, const std::filesystem::path& cwd);

}  // namespace vorn::core
