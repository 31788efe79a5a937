#pragma once

// The multicast DNS sockets: one wildcard socket per family and one socket per IPv4 interface,
// kept in a set that every holder shares, and the send of one message on the right sockets.
//
// On Linux a socket bound to an interface's unicast address receives none of the group's
// datagrams, so an interface socket binds the group 224.0.0.251:5353 instead, joins the group on
// that interface (by address and index), and pins its outgoing multicast to the interface. Every
// IPv4 socket sets IP_MULTICAST_ALL to 0, so that it only hears the groups it joined itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <expected>

#include "lanbeacon/dns.hpp"
#include "lanbeacon/records.hpp"
#include "runtime/runtime.hpp"

namespace vorn::lanbeacon {

inline constexpr std::uint16_t kMdnsPort = 5353;

enum class IpFamily { V4, V6 };
std::string_view to_string(IpFamily f);

struct SocketError {
  // 0 create, 1 SO_REUSEADDR, 2 bind, 3 multicast loop, 4 join, 5 TTL, 6 non-blocking,
  // 7 registration, 8 neither wildcard socket (mode Either).
  int kind = 0;
  IpFamily family = IpFamily::V4;
  std::error_code os_error;  // not part of the text
  std::string text() const;
};

// A non-blocking UDP socket registered with the task runtime; closed with its last holder.
class UdpSocket {
 public:
  // Asks the socket to tell the interface each datagram arrives on (its packet information);
  // without it a link-local address that a datagram announces goes without its scope.
  UdpSocket(asio::ip::udp::socket socket, IpFamily family);
  IpFamily family() const { return family_; }
  int native() { return socket_.native_handle(); }
  // Waits until a datagram can be read (or the socket reports an error).
  asio::awaitable<void> wait_readable();
  asio::awaitable<void> wait_writable();

 private:
  asio::ip::udp::socket socket_;
  IpFamily family_;
};
using SocketHandle = std::shared_ptr<UdpSocket>;

struct InterfaceSockets {
  mutable std::shared_mutex mu;
  std::map<IpAddress, SocketHandle> map;
};

struct Sockets {
  SocketHandle v4;
  SocketHandle v6;
  std::shared_ptr<InterfaceSockets> interface_sockets_v4 = std::make_shared<InterfaceSockets>();
  // When set, every send goes here instead of the network (tests).
  std::function<void(const dns::Message&, TargetFamily)> send_hook;
  std::string debug_string() const;
};

std::expected<SocketHandle, SocketError> bind_ipv4_socket(const runtime::Handle& rt,
                                                          std::optional<IpAddress> interface);
std::expected<SocketHandle, SocketError> bind_ipv6_socket(const runtime::Handle& rt);
std::expected<Sockets, SocketError> create_sockets(const runtime::Handle& rt, FamilyMode mode,
                                                   const std::vector<IpAddress>& interfaces);

std::expected<void, SocketError> add_interface_socket(const runtime::Handle& rt, const Sockets& set, IpAddress a);
SocketHandle lookup_interface_socket(const Sockets& set, IpAddress a);
std::vector<IpAddress> interface_addresses(const Sockets& set);
void remove_interface_socket(const Sockets& set, IpAddress a);

// Sends the message to the groups; logs its failures and reports nothing.
asio::awaitable<void> send_mdns(const Sockets& set, const dns::Message& message, TargetFamily target);

// The local IPv4 addresses of adapters that are up and running, not loopback, not 0.0.0.0,
// 127/8 or 169.254/16; sorted, without duplicates.
std::vector<IpAddress> local_interface_addresses();

}  // namespace vorn::lanbeacon
