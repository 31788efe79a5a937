#pragma once

// The endpoints a sync manager under test starts with: the in-memory twin or QUIC on 127.0.0.1.

#include <memory>
#include <string>
#include <vector>

#include "peernet/memory.hpp"
#include "peernet/quic.hpp"
#include "sync/service/start.hpp"

namespace vorn::test {

// `make_endpoint` for `StartOptions`: endpoints of `net` when `memory`, else QUIC bound to a free
// loopback port on `executor`.
inline decltype(sync::StartOptions::make_endpoint) endpoint_factory(bool memory,
                                                                    std::shared_ptr<peernet::MemoryNetwork> net,
                                                                    asio::any_io_executor executor) {
  if (memory) {
    return [net = std::move(net)](const peernet::SecretKey& secret, std::vector<std::string> protocols) {
      return net->make_endpoint(secret, protocols);
    };
  }
  return [executor = std::move(executor)](const peernet::SecretKey& secret, std::vector<std::string> protocols) {
    peernet::QuicConfig config;
    config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    return peernet::make_quic_endpoint(executor, secret, protocols, config);
  };
}

}  // namespace vorn::test
