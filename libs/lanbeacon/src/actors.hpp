#pragma once

// The actors of the discovery service: the peer table ("updater"), the sender, the receivers and
// the guardian that starts and supervises them.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lanbeacon/actor.hpp"
#include "lanbeacon/lanbeacon.hpp"
#include "lanbeacon/mdns.hpp"
#include "lanbeacon/socket.hpp"

namespace vorn::lanbeacon {

namespace updater {
struct Peers {
  PeerMap peers;
};
struct Tick {};
struct Subscribe {
  actor::Ref<std::uint64_t> subscriber;
};
using Input = std::variant<Peers, Tick, Subscribe>;
}  // namespace updater

// A receiver's mailbox: nothing is ever sent to it.
struct ReceiverInput {};

using Callback = std::function<void(const std::string&, const Peer&)>;

asio::awaitable<actor::Outcome> run_updater(actor::Cell<updater::Input> cell, Duration tau, float phi,
                                            Callback callback, std::size_t max_peers,
                                            std::shared_ptr<detail::CallbackGate> gate);
asio::awaitable<actor::Outcome> run_sender(actor::Cell<MdnsMsg> cell, Sockets sockets, DiscoveryConfig config,
                                           dns::Name service, actor::Ref<updater::Input> updater);
asio::awaitable<actor::Outcome> run_receiver(actor::Cell<ReceiverInput> cell, SocketHandle socket, dns::Name service,
                                             actor::Ref<MdnsMsg> sender);

struct GuardianShared {
  std::shared_ptr<detail::CallbackGate> gate;
  runtime::watch::Sender<std::optional<std::string>> ended;
};
asio::awaitable<actor::Outcome> run_guardian(actor::Cell<guardian::Input> cell, DiscoveryConfig config, Sockets sockets,
                                             dns::Name service, std::shared_ptr<GuardianShared> shared);

}  // namespace vorn::lanbeacon
