#pragma once

// The in-memory twin: endpoints that live in one process and reach each other by key, with
// the same interface, errors and flow-control behaviour as the QUIC endpoint, for
// deterministic tests of the layers above. No sockets, no timers of its own.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "peernet/address_lookup.hpp"
#include "peernet/peernet.hpp"

namespace vorn::peernet {

struct MemoryConfig {
  // Bytes a stream buffers before its writer waits (the flow-control window).
  std::size_t stream_window = 256 * 1024;
  // Streams of each kind that a peer may have open towards this endpoint at once.
  std::size_t max_streams = 128;
  // Connection attempts that wait for accept() before further ones are refused.
  std::size_t accept_backlog = 64;
};

class MemoryNetwork {
 public:
  struct State;
  // All endpoints of the network run their bookkeeping on one strand of this executor.
  static std::shared_ptr<MemoryNetwork> create(asio::any_io_executor executor);
  ~MemoryNetwork();

  // A new endpoint with this secret and these protocol identifiers. Fails when the
  // protocol list is empty or an endpoint with the same key is open on the network.
  Result<std::shared_ptr<Endpoint>> make_endpoint(const SecretKey& secret, std::vector<std::string> protocols,
                                                  MemoryConfig config = {});

  // While a key is unreachable, dials of it wait until they are cancelled (a stale record).
  void set_reachable(const EndpointKey& key, bool reachable);
  // Ends every connection of the key as if its network went away (ConnectionLost).
  void sever(const EndpointKey& key);

 private:
  explicit MemoryNetwork(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vorn::peernet
