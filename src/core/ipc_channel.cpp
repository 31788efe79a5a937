/*
 * Carries JSON envelopes between processes over local stream sockets. A data directory is hashed
 * into a channel name, and channel_socket_path turns that name into the socket file which the
 * listener binds and the client dials. Both sides check the user at the other end before
 * IpcConnection::adopt wraps the descriptor. From there write_frame and read_frame exchange bodies
 * behind a four-byte big-endian length, with reads going through a buffer that may already hold
 * part of the next frame.
 */
#include "core/ipc_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/codec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace vorn::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string lossy(std::string_view bytes) {
  // Paths on this system are bytes; invalid sequences become U+FFFD for hashing as text.
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0x80 matches no pattern and gets 0, which marks it invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so what follows a broken lead byte is still examined: E2 41
      // becomes U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

IpcError io(int code) { return IpcError::from_io(IoFailure::os(code)); }

// The folder of the sockets: created 0700, and refused when it is a link, not ours, or open to
// others.
std::expected<void, IpcError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // The last folder is made with mkdir so that it has mode 0700 from the start. EEXIST is let
  // through because the checks below judge an existing folder the same way as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io(errno));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report the target, and the S_ISLNK
  // test could never match.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(io(errno));
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(IpcError::from_io(
        IoFailure::custom(IoKind::PermissionDenied, "the control channel folder " + dir.string() + " " + why)));
  };
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return refuse("is not a folder of its own");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  // The mask 077 covers the group and other bits: 0750 leaves 050 and is refused, while 0700
  // leaves 0.
  if ((st.st_mode & 077) != 0) return refuse("is open to other users");
  return {};
}

std::expected<sockaddr_un, IpcError> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Equality is refused too, because the copy below includes the terminating zero byte and needs
  // one position beyond the text.
  if (text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(IpcError::from_io(IoFailure::custom(
        IoKind::InvalidInput, "the control channel path " + text + " is longer than a local socket name may be (" +
                                  std::to_string(sizeof(addr.sun_path) - 1) + " bytes)")));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

struct PeerCred {
  unsigned uid = 0;
  int pid = 0;
};

// The kernel supplies these credentials, so the peer cannot choose them by what it sends. accept
// and connect_pipe_client treat nullopt as a refusal.
std::optional<PeerCred> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCred{cred.uid, cred.pid};
}

bool same_user_or_root(unsigned uid) { return uid == ::geteuid() || uid == 0; }

// One non-blocking connect: 0, or the errno.
int try_connect(int fd, const sockaddr_un& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  return errno;
}

}  // namespace

// The directory must exist, since canonical fails otherwise. Resolving links and dots first gives
// two spellings of one folder the same name, so processes that start from different spellings
// still meet on one channel.
std::expected<std::string, IpcError> ipc_channel_name(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(data_dir, ec);
  if (ec) return std::unexpected(IpcError::from_io(IoFailure::from(ec)));
  // Letter case tells folders apart here, so the path is hashed as it stands.
  const auto digest = util::blake3(lossy(canonical.string()));
  // The first 16 hex digits stand for 8 bytes of the digest, which keeps the name short enough to
  // leave room in the limited socket path.
  const std::string hex = util::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
  return std::string(kPipePrefix) + "vorn-" + hex.substr(0, 16);
}

// The prefix is matched with ASCII upper case folded to lower, and at least one character must
// follow it. The remainder may hold no slash, so channel_socket_path can only turn it into a
// single file name inside its folder.
bool is_dialable_pipe_name(std::string_view name) {
  if (name.size() <= kPipePrefix.size()) return false;
  for (std::size_t i = 0; i < kPipePrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPipePrefix[i]) return false;
  }
  const std::string_view rest = name.substr(kPipePrefix.size());
  if (rest == "." || rest == "..") return false;
  for (char c : rest) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Listener and client compute the path separately, so they meet only if both see the same
// XDG_RUNTIME_DIR and data_dir. With /run/user/1000 and a remainder of "vorn-ab12" the result is
// /run/user/1000/vorn/vorn-ab12.sock. An unset or relative variable selects the "run" folder in
// the data directory instead.
fs::path channel_socket_path(std::string_view name, const fs::path& data_dir) {
  const std::string_view rest = name.size() > kPipePrefix.size() ? name.substr(kPipePrefix.size()) : name;
  fs::path folder;
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir != nullptr && runtime_dir[0] == '/') {
    folder = fs::path(runtime_dir) / "vorn";
  } else {
    folder = data_dir / "run";
  }
  return folder / (std::string(rest) + ".sock");
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value, so
  // it is reported as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- connection -----------------------------------------------------------------------------------

struct IpcConnection::Socket {
  explicit Socket(asio::any_io_executor ex) : socket(std::move(ex)) {}
  asio::local::stream_protocol::socket socket;
  // Bytes read ahead of the current frame (a read takes whatever the peer has written):
  // buffer[begin, end) is unread.
  std::unique_ptr<char[]> buffer;
  // begin <= end <= capacity holds throughout; the bytes from end to capacity are free for the
  // next read.
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t available() const { return end - begin; }
  // The pointer is good only until the next fill, which may move the bytes or replace the buffer.
  const char* data() const { return buffer.get() + begin; }
  // Reads more until `want` bytes are buffered; the error of the read that failed, or none.
  asio::awaitable<std::error_code> fill(std::size_t want) {
    if (available() >= want) co_return std::error_code{};
    // What counts is the room from begin, not the free space after end. With capacity 65536, begin
    // 65000 and end 65100, a want of 4 fits in the remaining 536 bytes and nothing moves; a want
    // of 1000 does not, so the 100 unread bytes go to the front.
    if (capacity - begin < want) {
      // Move the unread bytes to the front, growing the buffer when a frame needs more room.
      const std::size_t needed = std::max<std::size_t>(want, 65536);
      if (needed > capacity) {
        auto bigger = std::make_unique_for_overwrite<char[]>(needed);
        if (available() > 0) std::memcpy(bigger.get(), data(), available());
        buffer = std::move(bigger);
        capacity = needed;
      } else if (available() > 0) {
        // Source and destination can overlap within the one buffer, which memmove allows and
        // memcpy does not.
        std::memmove(buffer.get(), data(), available());
      }
      // end has to be set first: available() still needs the old begin.
      end = available();
      begin = 0;
    }
    // The room made above guarantees that end is below capacity while bytes are missing, so a read
    // never gets an empty buffer.
    while (available() < want) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get() + end, capacity - end),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      // The count is added before the error is looked at, so that available() is right when
      // read_frame reports how much of a body arrived.
      end += n;
      if (ec) co_return ec;
    }
    co_return std::error_code{};
  }
  void consume(std::size_t n) {
    begin += n;
    // Once all is consumed both positions return to 0, so the next frame has the whole buffer
    // without a move.
    if (begin == end) begin = end = 0;
  }
};

IpcConnection::IpcConnection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

IpcConnection::~IpcConnection() { close(); }

// Takes over fd, which the caller must no longer close. It needs a current runtime handle, because
// the socket runs on that handle's executor.
std::unique_ptr<IpcConnection> IpcConnection::adopt(int fd) {
  auto socket = std::make_unique<Socket>(runtime::Handle::current().executor());
  std::error_code ec;
  socket->socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) ::close(fd);
  auto connection = std::unique_ptr<IpcConnection>(new IpcConnection(std::move(socket)));
  if (auto cred = peer_cred(fd)) {
    connection->peer_uid_ = cred->uid;
    connection->peer_pid_ = cred->pid;
  }
  return connection;
}

// Errors are dropped, so the destructor may call this after an explicit close. The shutdown comes
// first, while the descriptor is still open, and ends both directions for the peer.
void IpcConnection::close() {
  if (!socket_) return;
  std::error_code ec;
  socket_->socket.shutdown(asio::socket_base::shutdown_both, ec);
  socket_->socket.close(ec);
}

asio::awaitable<std::expected<void, IpcError>> IpcConnection::write_body(std::string_view body) {
  // The length goes out with the high byte first: a body of 300 bytes gets the header 00 00 01 2C.
  // Header and body are sent as one composed write that may take several sends, so a second write
  // on the same connection must wait for this one, or their bytes could mix. The memory behind
  // body must stay valid until then.
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header, 4), asio::buffer(body.data(), body.size())};
  // Sends use MSG_NOSIGNAL: a closed peer is an error, never a signal.
  auto [ec, written] =
      co_await asio::async_write(socket_->socket, buffers, asio::experimental::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) {
    // An aborted operation means cancellation or a local close, not a failing peer. It is thrown
    // so that the coroutine unwinds instead of returning it as an ordinary I/O error; read_frame
    // and accept do the same.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    co_return std::unexpected(IpcError::from_io(IoFailure::from(ec)));
  }
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::expected<void, IpcError>> IpcConnection::write_frame(const IpcEnvelope& envelope) {
  std::string body;
  body.reserve(128);
  write_ipc_envelope_json(envelope, body);
  co_return co_await write_body(body);
}

// An empty optional means that the peer went away before a full header arrived, the usual end of a
// conversation. Once the header is complete, an end of stream is a protocol error instead. Only
// one read may run at a time, since the buffer positions are shared.
asio::awaitable<std::expected<std::optional<IpcEnvelope>, IpcError>> IpcConnection::read_frame() {
  using Out = std::expected<std::optional<IpcEnvelope>, IpcError>;
  auto is_end = [](const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
  };
  Socket& s = *socket_;
  if (auto hec = co_await s.fill(4)) {
    if (hec == asio::error::operation_aborted) throw std::system_error(hec);
    if (is_end(hec)) co_return Out(std::nullopt);
    co_return Out(std::unexpected(IpcError::from_io(IoFailure::from(hec))));
  }
  const auto* header = reinterpret_cast<const std::uint8_t*>(s.data());
  // Each byte is widened before its shift, so the top byte cannot overflow an int. 00 00 01 2C
  // gives 256 + 44 = 300.
  const std::uint64_t n = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                          (std::uint64_t{header[2]} << 8) | std::uint64_t{header[3]};
  // The limit is tested before fill, so a declared length above it never makes the buffer grow.
  // The header stays unconsumed, so the connection cannot go on to a later frame after this error.
  if (n > kMaxFrameBody) {
    co_return Out(std::unexpected(IpcError::protocol("Message too large: " + std::to_string(n) + " bytes")));
  }
  // The length must be decoded by now: header points into the buffer, and the fill for the body
  // may move or free those bytes.
  s.consume(4);
  if (auto bec = co_await s.fill(static_cast<std::size_t>(n))) {
    if (bec == asio::error::operation_aborted) throw std::system_error(bec);
    if (!is_end(bec)) co_return Out(std::unexpected(IpcError::from_io(IoFailure::from(bec))));
    co_return Out(std::unexpected(IpcError::protocol("Truncated message: declared " + std::to_string(n) +
                                                     " bytes, received " + std::to_string(s.available()))));
  }
  IpcEnvelope envelope;
  auto read = read_ipc_envelope_text(std::string_view(s.data(), static_cast<std::size_t>(n)), envelope);
  // The body is consumed only after parsing, which reads straight from the buffer, but before the
  // result is checked. A body that does not parse thus costs one frame, and the next read starts
  // at the following header.
  s.consume(static_cast<std::size_t>(n));
  if (!read.ok) co_return Out(std::unexpected(IpcError::serialization(read.error)));
  co_return Out(std::move(envelope));
}

// ---- listener -------------------------------------------------------------------------------------

struct PipeListener::Acceptor {
  explicit Acceptor(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  asio::local::stream_protocol::acceptor acceptor;
};

PipeListener::~PipeListener() { close(); }

// The order matters: check the folder, find out whether an existing socket file is still served,
// bind, restrict the file, and only then listen. Once the acceptor has taken the descriptor,
// close() ends it and removes the file.
std::expected<std::unique_ptr<PipeListener>, IpcError> PipeListener::create_first_instance(std::string name,
                                                                                           const fs::path& data_dir) {
  const fs::path path = channel_socket_path(name, data_dir);
  if (auto dir = ensure_private_dir(path.parent_path()); !dir) return std::unexpected(dir.error());
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());

  // Whoever answers on an existing file serves this name already.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::unexpected(io(errno));
    const int result = try_connect(probe, *addr);
    ::close(probe);
    // Both results show a live listener, EAGAIN being a full queue, so the name is reported as in
    // use and the file is left alone.
    if (result == 0 || result == EAGAIN) return std::unexpected(io(EADDRINUSE));
    if (result != ECONNREFUSED && result != ENOENT) return std::unexpected(io(result));
    // ECONNREFUSED means that the file exists but nobody listens, as after a process that died. It
    // has to go, because bind fails on an existing path. ENOENT means it vanished after the lstat,
    // which suits bind just as well.
    if (result == ECONNREFUSED && ::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io(errno));
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io(errno));
  // The mask applies as bind creates the file, so group and others have no access even before the
  // chmod. It belongs to the whole process and is therefore put back right after the bind.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // Saved at once, because the calls that follow may overwrite errno.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return std::unexpected(io(bind_errno));
  }
  // Clients are refused until listen succeeds, so the final mode is in place before the first one
  // can connect.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(io(code));
  }
  struct stat mine {};
  ::stat(path.c_str(), &mine);

  auto listener = std::unique_ptr<PipeListener>(new PipeListener());
  listener->name_ = std::move(name);
  listener->path_ = path;
  // The inode number identifies this listener's own file; unlink_socket compares it before it
  // removes anything at the path.
  listener->inode_ = static_cast<std::uint64_t>(mine.st_ino);
  listener->acceptor_ = std::make_unique<Acceptor>(runtime::Handle::current().executor());
  std::error_code ec;
  listener->acceptor_->acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(IpcError::from_io(IoFailure::from(ec)));
  }
  return listener;
}

asio::awaitable<std::expected<std::unique_ptr<IpcConnection>, IpcError>> PipeListener::accept() {
  using Out = std::expected<std::unique_ptr<IpcConnection>, IpcError>;
  for (;;) {
    // After close() there is no acceptor, so a later call gets an error instead of touching a null
    // pointer.
    if (!acceptor_ || !acceptor_->acceptor.is_open()) {
      co_return Out(std::unexpected(IpcError::connection("listener has no idle instance")));
    }
    auto [ec, socket] = co_await acceptor_->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) throw std::system_error(ec);
      const int code = ec.value();
      if (ec.category() == asio::system_category() &&
          (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM || code == ECONNABORTED ||
           code == EINTR || code == EPROTO)) {
        // Passing shortages: try again shortly rather than end the server.
        log::warn("CORE", "ipc_accept_retry",
                  "could not accept a control channel client; trying again: " + ec.message());
        co_await runtime::sleep(100ms);
        continue;
      }
      co_return Out(std::unexpected(IpcError::from_io(IoFailure::from(ec))));
    }
    // The raw descriptor is taken out of the socket object so that the peer can be checked before
    // a connection exists. From here this function owns it, and either closes it or hands it to
    // adopt.
    const int fd = socket.release();
    auto cred = peer_cred(fd);
    if (!cred || !same_user_or_root(cred->uid)) {
      log::warn("CORE", "ipc_client_refused", "a process of another user tried the control channel; dropped it",
                {{"uid", cred ? std::to_string(cred->uid) : std::string("unknown")},
                 {"pid", cred ? std::to_string(cred->pid) : std::string("unknown")}});
      ::close(fd);
      // A refused client costs only its own connection; the loop goes on to the next one.
      // Unreadable credentials count as a refusal.
      continue;
    }
    co_return Out(IpcConnection::adopt(fd));
  }
}

void PipeListener::unlink_socket() {
  // Only our own socket file is removed (a successor may have bound the name meanwhile).
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == inode_) ::unlink(path_.c_str());
}

// The acceptor is reset so that a second call, such as the one from the destructor, returns early
// and does not try to unlink again.
void PipeListener::close() {
  if (!acceptor_) return;
  std::error_code ec;
  acceptor_->acceptor.close(ec);
  acceptor_.reset();
  unlink_socket();
}

// ---- client -------------------------------------------------------------------------------------

asio::awaitable<std::expected<std::unique_ptr<IpcConnection>, IpcError>> connect_pipe_client(std::string name,
                                                                                             fs::path data_dir) {
  using Out = std::expected<std::unique_ptr<IpcConnection>, IpcError>;
  const fs::path path = channel_socket_path(name, data_dir);
  auto addr = socket_address(path);
  if (!addr) co_return Out(std::unexpected(addr.error()));
  for (int attempt = 1; attempt <= kClientOpenAttempts; ++attempt) {
    // On a non-blocking socket a full listener queue shows up as EAGAIN instead of blocking the
    // thread. A fresh descriptor is used for each attempt.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) co_return Out(std::unexpected(io(errno)));
    const int result = try_connect(fd, *addr);
    if (result == 0) {
      auto cred = peer_cred(fd);
      // The server's user is checked before the caller gets a connection, so nothing has been sent
      // to a process of another user by then.
      if (!cred || !same_user_or_root(cred->uid)) {
        ::close(fd);
        co_return Out(std::unexpected(IpcError::connection(name + " is served by a process of another user (uid " +
                                                           (cred ? std::to_string(cred->uid) : std::string("unknown")) +
                                                           "); refusing to talk to it")));
      }
      co_return Out(IpcConnection::adopt(fd));
    }
    ::close(fd);
    // Only a full queue is worth waiting for. Other errors, such as ENOENT or ECONNREFUSED when
    // nobody serves the name, are returned on the first attempt.
    if (result != EAGAIN) co_return Out(std::unexpected(io(result)));
    co_await runtime::sleep(10ms);
  }
  co_return Out(std::unexpected(
      IpcError::connection(name + " stayed busy across " + std::to_string(kClientOpenAttempts) + " attempts")));
}

}  // namespace vorn::core
