#pragma once

// LAN discovery: announces this device by multicast DNS and reports the devices it hears.
//
//     lanbeacon::DiscoveryConfig config;
//     config.name = "vorn";
//     config.peer_id = my_id;
//     config.add_addresses(port, {address});
//     config.callback = [](const std::string& id, const lanbeacon::Peer& peer) { ... };  // must not block
//     auto handle = lanbeacon::spawn(std::move(config), runtime_handle);     // DiscoveryHandle or error
//
// Dropping the handle stops the service; once the destructor has returned the callback is not
// called again. `ended()` completes with the reason when the service stopped by itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "lanbeacon/actor.hpp"
#include "lanbeacon/mdns.hpp"
#include "lanbeacon/records.hpp"
#include "lanbeacon/socket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace vorn::lanbeacon {

namespace guardian {
struct AddInterface {
  IpAddress address;
};
struct RemoveInterface {
  IpAddress address;
};
using Input = std::variant<update::RemoveAll, update::RemovePort, update::RemoveAddress, update::AddAddresses,
                           update::SetTxtAttribute, update::RemoveTxtAttribute, AddInterface, RemoveInterface>;
}  // namespace guardian

struct DiscoveryError {
  enum class Kind { Socket, ServiceName, PeerId, InstanceName };
  Kind kind = Kind::Socket;
  std::string text;
  std::string cause;  // the socket's OS error, or the name parser's reason
  std::optional<SocketError> socket;
};

namespace detail {
// Closed by the handle's destructor; the peer table calls the callback only while it is open.
struct CallbackGate {
  std::mutex mu;
  bool open = true;
};
}  // namespace detail

class DiscoveryHandle {
 public:
  DiscoveryHandle(runtime::JoinHandle<void> task, actor::Ref<guardian::Input> guardian,
                  std::shared_ptr<detail::CallbackGate> gate,
                  runtime::watch::Receiver<std::optional<std::string>> ended);
  DiscoveryHandle(DiscoveryHandle&&) noexcept = default;
  DiscoveryHandle& operator=(DiscoveryHandle&&) noexcept;
  ~DiscoveryHandle();

  void remove_all();
  void remove_port(std::uint16_t port);
  void remove_address(IpAddress address);
  void add_addresses(std::uint16_t port, std::vector<IpAddress> addresses);
  std::optional<TxtAttributeError> set_txt_attribute(std::string name, std::optional<std::string> value);
  void remove_txt_attribute(std::string name);
  void add_interface(IpAddress address);
  void remove_interface(IpAddress address);

  // Completes with the guardian's WARN text once the service has ended by itself.
  // The awaitable holds what it needs: it may outlive the handle.
  asio::awaitable<std::string> ended() const;

 private:
  void stop();
  runtime::JoinHandle<void> task_;
  actor::Ref<guardian::Input> guardian_;
  std::shared_ptr<detail::CallbackGate> gate_;
  runtime::watch::Receiver<std::optional<std::string>> ended_;
};

// The IPv4 interface list: `interfaces` as given, else the local adapters' addresses.
std::vector<IpAddress> interface_list(const DiscoveryConfig& config);

std::expected<DiscoveryHandle, DiscoveryError> spawn(DiscoveryConfig config, runtime::Handle rt);

// spawn with a prepared socket set (tests: a set with a send hook and no sockets).
std::expected<DiscoveryHandle, DiscoveryError> spawn_with_sockets(DiscoveryConfig config, Sockets sockets,
                                                                  runtime::Handle rt);

}  // namespace vorn::lanbeacon
