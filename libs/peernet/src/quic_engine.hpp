#pragma once

// A QUIC connection without I/O: packets in, packets out, stream buffers, timers as
// timestamps. This is the only place that speaks to ngtcp2 (and, for the handshake, to
// GnuTLS), so a change of the ngtcp2 API stays inside quic_engine.cpp.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peernet/peernet.hpp"

namespace vorn::peernet::detail {

// Nanoseconds on the monotonic clock: the time base of the engine.
std::uint64_t engine_now();

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// The endpoint's TLS credentials: its Ed25519 key as a raw public key.
class TlsIdentity;
Result<std::shared_ptr<TlsIdentity>> make_tls_identity(const SecretKey& secret);

struct EngineConfig {
  std::uint64_t idle_timeout_ns;
  std::uint64_t handshake_timeout_ns;
  std::uint64_t keep_alive_ns;  // 0: no keep-alive
  std::uint64_t stream_window;
  std::uint64_t connection_window;
  std::uint64_t send_buffer;
  std::uint64_t max_streams;
  std::array<std::uint8_t, 32> reset_secret;  // derives stateless-reset tokens
};

// What the engine asks of its owner.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  virtual void cid_added(const std::string& cid) = 0;
  virtual void cid_removed(const std::string& cid) = 0;
  // Something an application operation may wait for has changed.
  virtual void wake() = 0;
  // The stream's sending half takes no more bytes (the peer stopped it).
  virtual void send_ended(std::int64_t sid) { (void)sid; }
};

// One datagram to send; `segment` > 0 asks for segmentation offload in pieces of that size.
using SendFn = std::function<void(const std::uint8_t* data, std::size_t len, std::size_t segment)>;

class QuicConn {
 public:
  struct Impl;
  ~QuicConn();

  static constexpr std::size_t kCidLen = 18;

  // The destination connection id of a packet (for routing); nullopt when it is not QUIC.
  static std::optional<std::string> packet_dcid(const std::uint8_t* data, std::size_t len);
  // Whether a packet with an unknown destination may open a new server connection.
  static bool is_initial(const std::uint8_t* data, std::size_t len);

  static Result<std::unique_ptr<QuicConn>> client(EngineHost& host, const EngineConfig& cfg,
                                                  std::shared_ptr<TlsIdentity> tls, const SockAddr& local,
                                                  const SockAddr& remote, const EndpointKey& expected,
                                                  const std::string& alpn, std::uint64_t now);
  static Result<std::unique_ptr<QuicConn>> server(EngineHost& host, const EngineConfig& cfg,
                                                  std::shared_ptr<TlsIdentity> tls, const SockAddr& local,
                                                  const SockAddr& remote, const std::vector<std::string>& alpns,
                                                  const std::uint8_t* first, std::size_t len, std::uint64_t now);

  // Feeds one received datagram. Afterwards ended() tells whether the connection is over.
  void read(const SockAddr& remote, const std::uint8_t* data, std::size_t len, std::uint64_t now);
  // Sends what is due (packets, acknowledgements, stream data).
  void write(std::uint64_t now, const SendFn& send);
  std::uint64_t expiry() const;
  void handle_expiry(std::uint64_t now);
  // Closes with an application code; the close packet is sent through `send` and kept for
  // answering later packets during the closing period.
  void close(std::uint64_t code, std::string_view reason, std::uint64_t now, const SendFn& send);
  void resend_close(const SendFn& send);
  std::uint64_t closing_period_ns() const;

  const SockAddr& remote() const;
  bool handshake_done() const;
  // The negotiated protocol (known to a server once the first packet was read).
  std::string alpn() const;
  std::optional<EndpointKey> remote_key() const;
  // Why the connection is over, once it is.
  const std::optional<Error>& ended() const;
  // Closed locally or draining after the peer's close: only resend_close / silence remain.
  bool closing() const;
  // Every byte written by the application has been acknowledged.
  bool all_acked() const;

  // Streams. Operations that cannot proceed now answer "would block" values, and the owner
  // waits for wake().
  Result<std::optional<std::int64_t>> open_stream(bool bidi);  // nullopt: stream limit reached
  std::optional<std::int64_t> accept_stream(bool bidi);
  Result<std::size_t> push(std::int64_t sid, std::span<const std::uint8_t> data);  // 0: buffer full
  // Queues a whole piece without copying it and without the send buffer's limit: for bytes the
  // owner has already counted against send_room().
  Result<void> push_owned(std::int64_t sid, std::vector<std::uint8_t>&& piece);
  // How many more bytes push() would take now; 0 also when the stream takes no more.
  std::uint64_t send_room(std::int64_t sid) const;
  Result<void> finish(std::int64_t sid);
  void reset(std::int64_t sid, std::uint64_t code);
  // nullopt: nothing yet; 0: end of stream.
  Result<std::optional<std::size_t>> pull(std::int64_t sid, std::span<std::uint8_t> out);
  void stop(std::int64_t sid, std::uint64_t code);
  // The application let go of a half (implicit finish / stop).
  void release_send(std::int64_t sid);
  void release_recv(std::int64_t sid);

 private:
  explicit QuicConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::peernet::detail
