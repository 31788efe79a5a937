#pragma once

// The sync service StartSync runs: the library's `SpaceSyncManager::start` and `stop`, with the
// endpoint settings given here. The manager's connection services that the library does not yet
// offer as task bodies (LAN discovery, redialling, the local watcher loop, the relay router) do
// not run; a peer is dialled by id once it is in the manager's discovered table with an address.
//
// Peers named in the settings are published through a "static" source of the endpoint's address
// lookup and entered into the discovered table at start, so that they can be listed and dialled
// like peers found on the LAN (which leaves loopback out).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "core/transport.hpp"
#include "peernet/quic.hpp"

namespace vorn::core {

struct StaticPeer {
  peernet::EndpointKey key;
  asio::ip::udp::endpoint address;
};

// "<ip>:<port>" or "[<ipv6>]:<port>".
std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text);
// Comma-separated "<endpoint id>@<address>:<port>" (blanks around entries ignored); the error
// names the first malformed entry.
std::expected<std::vector<StaticPeer>, std::string> parse_static_peers(std::string_view text);

// The endpoint settings of the environment: VORN_LISTEN ("<address>:<port>", the socket to bind)
// and VORN_PEERS (static peers, see `parse_static_peers`); unset or empty means the default. The
// error names the variable: "VORN_LISTEN: <reason>" or "VORN_PEERS: <reason>".
struct EndpointSettings {
  peernet::QuicConfig quic;
  std::vector<StaticPeer> peers;
};
std::expected<EndpointSettings, std::string> endpoint_settings_from_environment();

// A starter whose QUIC endpoint uses these settings (the default binds any address, any port).
SyncStarter make_quic_sync_starter(peernet::QuicConfig quic = {}, std::vector<StaticPeer> peers = {});
// A starter that refuses every start with `error` (a setting that could not be read).
SyncStarter refusing_sync_starter(std::string error);

}  // namespace vorn::core
