#pragma once

// The two messages of the service (the question and the announcement), the local changes of the
// own announcement, and the reading of a received datagram. Free of <expected> and Asio.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lanbeacon/dns.hpp"
#include "lanbeacon/records.hpp"

namespace vorn::lanbeacon {

// The largest datagram a receiver reads, and so the largest announcement that is sent.
inline constexpr std::size_t kMaxDatagram = 1472;

// "_" + name + "." + protocol + ".local."
std::string service_name_text(const std::string& name, Protocol protocol);
// peer id + "-" + port + ".local."
std::optional<dns::Name> host_name(const std::string& peer_id, std::uint16_t port);
// The peer id parsed as a name, followed by the service name.
std::optional<dns::Name> instance_name(const std::string& peer_id, const dns::Name& service);

dns::Message build_query(const dns::Name& service);

// The announcement of the entry under `peer_id`; nothing (INFO "no addresses for peer, not
// announcing") when there is none. When the message would exceed kMaxDatagram bytes, TXT
// attributes are left out from the greatest name down, then addresses from the greatest down,
// with one WARN saying how many.
std::optional<dns::Message> build_mdns_response(const std::map<std::string, Peer>& announced,
                                                const std::string& peer_id, const dns::Name& service);

namespace update {
struct RemoveAll {};
struct RemovePort {
  std::uint16_t port = 0;
};
struct RemoveAddress {
  IpAddress address;
};
struct AddAddresses {
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;
};
struct SetTxtAttribute {
  std::string name;
  std::optional<std::string> value;
};
struct RemoveTxtAttribute {
  std::string name;
};
}  // namespace update

// A change of this device's own announcement.
using LocalUpdate = std::variant<update::RemoveAll, update::RemovePort, update::RemoveAddress, update::AddAddresses,
                                 update::SetTxtAttribute, update::RemoveTxtAttribute>;

// Applies the change to the entry under `peer_id`, then builds the announcement again.
std::optional<dns::Message> apply_local_update(std::map<std::string, Peer>& announced, const std::string& peer_id,
                                               const dns::Name& service, const LocalUpdate& change, Instant now);

// The sender's mailbox message.
namespace msg {
struct QueryV4 {};
struct QueryV6 {};
struct Response {
  PeerMap peers;
};
struct Timer {
  std::uint64_t generation = 0;
};
struct PeerCount {
  std::uint64_t count = 0;
};
struct Update {
  LocalUpdate change;
};
}  // namespace msg
using MdnsMsg = std::variant<msg::QueryV4, msg::QueryV6, msg::Response, msg::Timer, msg::PeerCount, msg::Update>;

// Reads one datagram: a query for the service, the peers it announces (possibly none), or nothing
// when it does not decode. `now` is the time of sighting of every peer it yields. A link-local
// IPv6 address it announces is given `arrival_interface`, the index of the interface the datagram
// came in on (0: unknown), as its scope.
std::optional<MdnsMsg> handle_mdns_packet(std::span<const std::uint8_t> bytes, const dns::Name& service,
                                          bool source_is_v4, Instant now, std::uint32_t arrival_interface = 0);

}  // namespace vorn::lanbeacon
