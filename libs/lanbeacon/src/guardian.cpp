// The guardian: starts the other actors in order, relays changes of the own announcement to the
// sender, adds and drops interface receivers, and ends the service when any child ends.

#include <map>

#include "actors.hpp"

namespace vorn::lanbeacon {

namespace {

constexpr std::string_view kTarget = "lanbeacon::guardian";

// The body holds its own share of the socket, so dropping the socket from the interface set does
// not close it while this receiver's body still holds it.
actor::Ref<ReceiverInput> start_receiver(actor::Cell<guardian::Input>& cell, const std::string& given,
                                         SocketHandle socket, const dns::Name& service,
                                         const actor::Ref<MdnsMsg>& sender) {
  actor::Body<ReceiverInput> body = [socket = std::move(socket), service, sender](actor::Cell<ReceiverInput> c) {
    return run_receiver(std::move(c), socket, service, sender);
  };
  return cell.spawn_child<ReceiverInput>(given, std::move(body));
}

// Aborted leaves the switch and reaches the last return, so every path yields a text. A child with
// id 7 and name x that returned gives: actor 7 (x) stopped.
std::string notice_text(const actor::Notice& n) {
  const std::string head = "actor " + std::to_string(n.id) + " (" + n.name + ") ";
  switch (n.kind) {
    case actor::Notice::Kind::Returned: return head + "stopped";
    case actor::Notice::Kind::Failed: return head + "failed: " + n.text;
    case actor::Notice::Kind::Aborted: break;
  }
  return head + "aborted: " + n.text;
}

}  // namespace

// The start order follows the references: the sender needs the updater's, and each receiver needs
// the sender's. After that, one loop handles child notices and requests one at a time, so the
// receivers map needs no lock.
asio::awaitable<actor::Outcome> run_guardian(actor::Cell<guardian::Input> cell, DiscoveryConfig config, Sockets sockets,
                                             dns::Name service, std::shared_ptr<GuardianShared> shared) {
  // Takes the user's callback out before config is copied into the sender's body, so only the
  // updater's body carries it on. A callback that does nothing stays behind.
  Callback callback = std::exchange(config.callback, [](const std::string&, const Peer&) {});
  actor::Body<updater::Input> updater_body =
      [tau = config.tau, phi = config.phi, callback = std::move(callback), max = config.max_peers, gate = shared->gate](
          actor::Cell<updater::Input> c) { return run_updater(std::move(c), tau, phi, callback, max, gate); };
  auto updater = cell.spawn_child<updater::Input>("updater", std::move(updater_body));
  // This copy of sockets shares the interface set through its shared_ptr, so interfaces added or
  // removed later also reach the sender.
  actor::Body<MdnsMsg> sender_body = [sockets, config, service, updater](actor::Cell<MdnsMsg> c) {
    return run_sender(std::move(c), sockets, config, service, updater);
  };
  actor::Ref<MdnsMsg> sender = cell.spawn_child<MdnsMsg>("sender", std::move(sender_body));
  // Either wildcard socket may be absent, depending on the families in use; it then gets no
  // receiver.
  if (sockets.v4) start_receiver(cell, "receiver_v4", sockets.v4, service, sender);
  if (sockets.v6) start_receiver(cell, "receiver_v6", sockets.v6, service, sender);
  std::map<IpAddress, actor::Ref<ReceiverInput>> receivers;
  for (const auto& a : interface_addresses(sockets)) {
    auto socket = lookup_interface_socket(sockets, a);
    // The set is locked separately for the listing and the lookup, so an address may be gone by
    // now.
    if (!socket) continue;
    receivers.insert_or_assign(a, start_receiver(cell, "receiver_interface_" + a.to_string(), socket, service, sender));
    log::info(kTarget, "", "Started receiver for initial interface " + a.to_string());
  }

  for (;;) {
    auto input = co_await cell.recv();
    if (auto* notice = std::get_if<actor::Notice>(&input)) {
      const std::string text = notice_text(*notice);
      log::warn(kTarget, "", text);
      // Published before returning, so that whoever waits on ended gets the reason. Only the first
      // notice is reported, as the loop ends with it.
      shared->ended.send_replace(text);
      co_return std::nullopt;
    }
    auto* message = std::get_if<guardian::Input>(&input);
    if (!message) continue;  // no references left: nothing to do
    if (auto* add = std::get_if<guardian::AddInterface>(message)) {
      const IpAddress a = add->address;
      // The interface set holds IPv4 sockets only, so IPv6 addresses are ignored here and in the
      // removal below.
      if (a.is_v6()) continue;
      auto added = add_interface_socket(cell.handle(), sockets, a);
      // One interface that cannot be opened is logged and skipped; the service goes on with its
      // other sockets.
      if (!added) {
        log::warn(kTarget, "", "Failed to add interface " + a.to_string() + ": " + added.error().text());
        continue;
      }
      auto socket = lookup_interface_socket(sockets, a);
      if (!socket) continue;
      receivers.insert_or_assign(a,
                                 start_receiver(cell, "receiver_interface_" + a.to_string(), socket, service, sender));
      log::info(kTarget, "", "Started receiver for interface " + a.to_string());
    } else if (auto* remove = std::get_if<guardian::RemoveInterface>(message)) {
      const IpAddress a = remove->address;
      if (a.is_v6()) continue;
      // Taking the socket out of the shared set comes first, so later lookups, including the
      // sender's, no longer find it.
      remove_interface_socket(sockets, a);
      if (receivers.erase(a) > 0) log::info(kTarget, "", "Removed receiver reference for interface " + a.to_string());
    } else {
      // The six changes of the own announcement go to the sender unchanged.
      LocalUpdate change = std::visit(
          [](auto& v) -> LocalUpdate {
            using V = std::decay_t<decltype(v)>;
            // std::visit compiles this lambda for every alternative, so the two interface requests
            // need a branch that returns a LocalUpdate too.
            if constexpr (std::is_same_v<V, guardian::AddInterface> || std::is_same_v<V, guardian::RemoveInterface>) {
              return update::RemoveAll{};  // not reached: handled above
            } else {
              return std::move(v);
            }
          },
          *message);
      (void)sender.try_send(msg::Update{std::move(change)});
    }
  }
}

}  // namespace vorn::lanbeacon
