#pragma once

// The control channel between console processes of one data directory: its name, the socket it
// maps to, the serving and dialling ends with their access checks, and the frame codec.
//
// The channel's logical name is "\\.\pipe\vorn-" + 16 hexadecimal digits of the BLAKE3 hash of
// the data directory's canonical path; it is what the owner file publishes and what texts show.
// On this system it is a Unix stream socket "vorn-<16 hex>.sock" in "$XDG_RUNTIME_DIR/vorn/"
// (else "<data dir>/run/"): a folder of mode 0700 owned by this user, the socket itself 0600.
// Both ends check the other's user with SO_PEERCRED: the server drops a client of another user
// (root excepted), and the client refuses a server of another user.
//
// Frames: a 4-byte big-endian body length, then the body (one envelope as compact JSON). Readers
// accept up to 16 MiB.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/messages.hpp"

namespace vorn::core {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
inline constexpr std::size_t kMaxFrameBody = 16 * 1024 * 1024;
inline constexpr int kClientOpenAttempts = 20;

// The channel name of a data directory (which must exist).
std::expected<std::string, IpcError> ipc_channel_name(const std::filesystem::path& data_dir);

// Whether a published name may be dialled: the prefix "\\.\pipe\" (any letter case), then one
// or more of A-Z a-z 0-9 . _ - and neither "." nor "..".
bool is_dialable_pipe_name(std::string_view name);

// The socket a channel name maps to (the name must be dialable).
std::filesystem::path channel_socket_path(std::string_view name, const std::filesystem::path& data_dir);

// Milliseconds since 1970 (0 for a clock set before 1970).
std::uint64_t now_ms();

// One connected end of the channel (either side). Read and written by one task at a time.
class IpcConnection {
 public:
  ~IpcConnection();
  IpcConnection(const IpcConnection&) = delete;
  IpcConnection& operator=(const IpcConnection&) = delete;

  // Takes over a connected stream socket (on the calling task's runtime).
  static std::unique_ptr<IpcConnection> adopt(int fd);

  asio::awaitable<std::expected<void, IpcError>> write_frame(const IpcEnvelope& envelope);
  // Writes one frame with the given body as it is.
  asio::awaitable<std::expected<void, IpcError>> write_body(std::string_view body);
  // The next envelope; nullopt when the other end closed at a frame boundary.
  asio::awaitable<std::expected<std::optional<IpcEnvelope>, IpcError>> read_frame();
  void close();

  // The other end's user and process.
  unsigned peer_uid() const { return peer_uid_; }
  int peer_pid() const { return peer_pid_; }

 private:
  struct Socket;
  explicit IpcConnection(std::unique_ptr<Socket> socket);
  std::unique_ptr<Socket> socket_;
  unsigned peer_uid_ = 0;
  int peer_pid_ = 0;
};

// The serving end: the bound socket and the accept loop's one waiting step.
class PipeListener {
 public:
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Binds the channel, when no other process serves it: a socket file that answers belongs to
  // someone else (AddrInUse), one that refuses is a stale leftover and is removed first.
  static std::expected<std::unique_ptr<PipeListener>, IpcError> create_first_instance(
      std::string name, const std::filesystem::path& data_dir);

  // The next client of this user (or root); clients of other users are logged and dropped.
  asio::awaitable<std::expected<std::unique_ptr<IpcConnection>, IpcError>> accept();

  // Removes the socket file (when it is still ours), so that nobody new can dial; clients that
  // dialled before stay queued and can still be accepted.
  void unlink_socket();
  // Stops accepting and removes the socket file (when it is still ours).
  void close();

  const std::string& name() const { return name_; }
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  struct Acceptor;
  PipeListener() = default;
  std::string name_;
  std::filesystem::path path_;
  std::unique_ptr<Acceptor> acceptor_;
  std::uint64_t inode_ = 0;
};

// Dials the channel: no socket or nobody listening is `Io` at once; a full backlog is retried
// 20 times 10 ms apart, then `ConnectionError` "<name> stayed busy across 20 attempts"; a server
// of another user is refused with `ConnectionError`.
asio::awaitable<std::expected<std::unique_ptr<IpcConnection>, IpcError>> connect_pipe_client(
    std::string name, std::filesystem::path data_dir);

}  // namespace vorn::core
