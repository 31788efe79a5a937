#pragma once

// The QUIC endpoint: TLS 1.3 over UDP, each side authenticated by its Ed25519 key presented
// as a raw public key (RFC 7250); the protocol identifier is the ALPN.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "peernet/address_lookup.hpp"
#include "peernet/peernet.hpp"

namespace vorn::peernet {

struct QuicConfig {
  // Local socket address; port 0 picks a free port.
  asio::ip::udp::endpoint bind{asio::ip::address_v4::any(), 0};
  // A connection without any traffic for this long ends with ConnectionLost.
  std::chrono::milliseconds idle_timeout{30'000};
  // While a connection is quiet, a keep-alive is sent this often so that a live but silent
  // peer stays connected (a dead one still ends with the idle time-out). nullopt: none.
  std::optional<std::chrono::milliseconds> keep_alive{std::chrono::milliseconds(10'000)};
  // A handshake that has not completed after this long fails.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Receive windows (flow control): per stream and per connection.
  std::uint64_t stream_window = 8 * 1024 * 1024;
  std::uint64_t connection_window = 24 * 1024 * 1024;
  // Bytes a stream holds unacknowledged before its writer waits.
  std::size_t send_buffer = 8 * 1024 * 1024;
  // Streams of each kind a peer may have open towards us at once.
  std::uint64_t max_streams = 128;
  // Connection attempts that wait for accept() before further ones are refused.
  std::size_t accept_backlog = 64;
  // Connections (incoming and outgoing) the endpoint holds at once.
  std::size_t max_connections = 1024;
  // How long close() lets written data drain before it closes the connections.
  std::chrono::milliseconds close_grace{250};
  // Where dial() looks keys up; a new lookup when absent.
  std::shared_ptr<AddressLookup> lookup;
};

// Binds the endpoint. The endpoint does its work on a strand of the executor.
Result<std::shared_ptr<Endpoint>> make_quic_endpoint(asio::any_io_executor executor, const SecretKey& secret,
                                                     std::vector<std::string> protocols, QuicConfig config = {});

// The local socket address of a QUIC endpoint (nullopt for other endpoints).
std::optional<asio::ip::udp::endpoint> local_address(const Endpoint& endpoint);

}  // namespace vorn::peernet
