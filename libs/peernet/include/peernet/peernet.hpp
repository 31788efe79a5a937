#pragma once

// The peer-to-peer endpoint layer: endpoints named by their Ed25519 public key, connections
// dialled by key with a protocol identifier, and bidirectional and unidirectional streams.
//
// Two implementations share this interface: the QUIC endpoint (peernet/quic.hpp) and the
// in-memory twin (peernet/memory.hpp). Layers above are written against these abstract types
// only, so either can be handed to them.
//
// Every operation is an asio awaitable and may be awaited from any executor; it honours the
// cancellation slot of the awaiting coroutine (so `op || timer.async_wait()` or
// peernet::with_timeout gives it a time limit). Failures are values carrying a sentence.
// Objects returned to the caller may be used and destroyed from any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace vorn::peernet {

class AddressLookup;

// Protocol identifiers of vorn, compared byte for byte.
inline constexpr std::string_view kSyncProtocol = "/vorn-sync/1";
inline constexpr std::string_view kProbeProtocol = "/vorn-probe/1";
inline constexpr std::string_view kTier2Protocol = "vorn/tier2/1";

enum class ErrorKind {
  InvalidArgument,   // a bad key, protocol or setting handed in by the caller
  Bind,              // the endpoint could not bind its socket
  NoAddress,         // no address is known for the dialled key
  TimedOut,          // a caller's time limit ran out (with_timeout)
  Cancelled,         // the awaiting coroutine was cancelled
  HandshakeFailed,   // TLS failed: wrong key, refused protocol, bad peer
  ConnectionClosed,  // the local or the remote application closed the connection
  ConnectionLost,    // idle time-out or transport failure
  EndpointClosed,    // the endpoint was closed
  StreamReset,       // the peer abandoned the stream it was sending
  StreamStopped,     // the peer stopped reading the stream we are sending
  StreamEnded,       // the stream ended before the bytes asked for arrived
  TooLong,           // read_to_end: the stream is longer than the limit
  StreamLimit,       // no further stream may be opened on this connection now
  Io,                // the socket failed
};

struct Error {
  ErrorKind kind{};
  std::string message;                // one clear sentence
  std::optional<std::uint64_t> code;  // application code of a close, reset or stop
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message,
                                   std::optional<std::uint64_t> code = std::nullopt) {
  return std::unexpected(Error{kind, std::move(message), code});
}

// The public half of an endpoint's Ed25519 key: its identity on the network.
class EndpointKey {
 public:
  EndpointKey() = default;
  explicit EndpointKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  static std::optional<EndpointKey> from_bytes(std::span<const std::uint8_t> bytes);
  // Exactly 64 hexadecimal digits (either case).
  static std::optional<EndpointKey> from_hex(std::string_view text);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits: the endpoint id.
  std::string to_hex() const;

  auto operator<=>(const EndpointKey&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

struct EndpointKeyHash {
  std::size_t operator()(const EndpointKey& k) const noexcept;
};

// The device's 32-byte Ed25519 secret (the seed). Never logged.
struct SecretKey {
  std::array<std::uint8_t, 32> seed{};
};
EndpointKey public_key_of(const SecretKey& secret);

// The sending half of a stream. Destroying it without finish() finishes it.
class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual std::uint64_t id() const = 0;
  // Waits while the peer's flow-control window and the local send buffer are full.
  virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // A failure of write_all_parts, with the part it came in (0 the first, 1 the second).
  struct PartError {
    std::size_t part = 0;
    Error error;
  };
  // write_all of `first`, then of `second`; a stream may take both in one step.
  virtual asio::awaitable<std::expected<void, PartError>> write_all_parts(std::span<const std::uint8_t> first,
                                                                          std::span<const std::uint8_t> second) {
    auto a = co_await write_all(first);
    if (!a) co_return std::unexpected(PartError{0, std::move(a.error())});
    auto b = co_await write_all(second);
    if (!b) co_return std::unexpected(PartError{1, std::move(b.error())});
    co_return std::expected<void, PartError>{};
  }
  // Marks the end of the stream; further writes fail.
  virtual asio::awaitable<Result<void>> finish() = 0;
  // Abandons the stream: unsent bytes are dropped and the peer's reads fail with the code.
  virtual void reset(std::uint64_t code) = 0;
};

// The receiving half of a stream. Destroying it before the end stops it with code 0.
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  virtual std::uint64_t id() const = 0;
  // Reads what is there (waiting for at least one byte); 0 means the stream has ended.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Fills the whole buffer, or fails (StreamEnded when the stream ends first).
  virtual asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer) = 0;
  // Reads up to the end of the stream; a stream longer than limit bytes fails with TooLong.
  virtual asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit) = 0;
  // Tells the peer to stop sending, with an application code; later reads fail.
  virtual void stop(std::uint64_t code) = 0;
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// One authenticated connection. Letting go of the last reference (streams hold one too)
// closes it with code 0 once the data already written has been delivered.
class Connection {
 public:
  virtual ~Connection() = default;
  // The key the peer proved in the handshake.
  virtual EndpointKey remote_key() const = 0;
  // The protocol identifier both sides agreed on.
  virtual std::string protocol() const = 0;

  virtual asio::awaitable<Result<BiStream>> open_bi() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() = 0;
  virtual asio::awaitable<Result<BiStream>> accept_bi() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() = 0;

  // Ends the connection at once; the peer's operations fail with ConnectionClosed, the code
  // and the reason.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Waits until the connection has ended and answers why.
  virtual asio::awaitable<Error> closed() = 0;
  // Why the connection ended, while it has.
  virtual std::optional<Error> close_reason() const = 0;
};

// A connection attempt that reached this endpoint: its protocol identifier is known, its
// handshake may still be running.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual std::string protocol() const = 0;
  // Waits for the handshake to complete.
  virtual asio::awaitable<Result<std::shared_ptr<Connection>>> accept() = 0;
  // Turns the attempt away (also what destroying it without accept() does).
  virtual void refuse() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The own key; its hex form is the endpoint id.
  virtual EndpointKey key() const = 0;
  std::string id() const { return key().to_hex(); }
  // The protocol identifiers this endpoint accepts.
  virtual std::vector<std::string> protocols() const = 0;
  // Where dial() finds the addresses of a key; sources feed it and it reports discovered and
  // expired keys.
  virtual std::shared_ptr<AddressLookup> address_lookup() const = 0;

  // Connects to the endpoint with this key. Fails when the peer proves another key or does
  // not accept the protocol. No time limit of its own beyond the handshake time-out.
  virtual asio::awaitable<Result<std::shared_ptr<Connection>>> dial(const EndpointKey& key,
                                                                    std::string_view protocol) = 0;
  // Waits for the next connection attempt; fails with EndpointClosed once the endpoint closed.
  virtual asio::awaitable<Result<std::unique_ptr<Incoming>>> accept() = 0;
  // Stops accepting, lets written data drain for a short grace, closes every connection
  // with the code and reason, then releases the socket. Idempotent.
  virtual asio::awaitable<void> close(std::uint64_t code = 0, std::string_view reason = "endpoint closed") = 0;
};

}  // namespace vorn::peernet
