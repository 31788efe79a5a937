/*
 * Builds this peer's announcement as a DNS message and turns received datagrams into messages for
 * the sender. On the way out, build_mdns_response finds the peer's entry in the announced map,
 * lays it out as SRV, TXT and address records, and trims it until the encoding fits kMaxDatagram.
 * apply_local_update edits the same map and then rebuilds the message, so the map is the source of
 * what is announced. On the way in, handle_mdns_packet yields either a query or a set of peers.
 * Both directions rely on the SRV target being the owner name of the address records. The
 * functions keep no state between calls.
 */
#include "lanbeacon/mdns.hpp"

#include <algorithm>
#include <set>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::lanbeacon {

namespace {

constexpr std::string_view kSenderTarget = "lanbeacon::sender";
constexpr std::string_view kReceiverTarget = "lanbeacon::receiver";

dns::Record record(const dns::Name& owner, std::uint16_t type, dns::RData data) {
  dns::Record r;
  r.name = owner;
  r.rtype = type;
  r.rclass = dns::kClassIn;
  r.ttl = 0;
  r.data = std::move(data);
  return r;
}

// The announcement of exactly these addresses and attributes.
dns::Message announcement_of(const std::vector<AddressPort>& addresses, const TxtAttributes& txt,
                             const std::string& peer_id, const dns::Name& instance) {
  dns::Message m;
  m.flags = 0x8400;
  std::set<std::uint16_t> ports;
  for (const auto& [addr, port] : addresses) ports.insert(port);
  for (std::uint16_t port : ports) {
    auto host = host_name(peer_id, port);
    if (!host) continue;  // the peer id was checked at start-up; cannot happen
    m.answers.push_back(record(instance, dns::kTypeSrv, dns::Srv{0, 0, port, *host}));
  }
  if (!txt.empty()) {
    dns::Txt t;
    // An attribute without a value is written as its bare name and an empty value as the name with
    // a trailing '='. The receiving side tells them apart by that sign, so the two forms must stay
    // different.
    for (const auto& [name, value] : txt) t.strings.push_back(value ? name + "=" + *value : name);
    m.answers.push_back(record(instance, dns::kTypeTxt, std::move(t)));
  }
  for (std::uint16_t port : ports) {
    auto host = host_name(peer_id, port);
    if (!host) continue;
    std::set<std::array<std::uint8_t, 16>> written;  // one record for one address on several links
    for (const auto& [addr, p] : addresses) {
      if (p != port) continue;
      // A link-local address seen on interfaces 2 and 3 is two entries, but the record carries
      // only the octets, so the second is skipped. The set starts empty for each port, because the
      // same address must appear again under the host name of another port.
      if (addr.is_v6() && !written.insert(addr.v6_octets()).second) continue;
      if (addr.is_v4()) {
        m.additionals.push_back(record(*host, dns::kTypeA, dns::A{addr.v4_octets()}));
      } else {
        m.additionals.push_back(record(*host, dns::kTypeAaaa, dns::Aaaa{addr.v6_octets()}));
      }
    }
  }
  return m;
}

// A message that cannot be encoded counts as the largest size, so the callers treat it as too long
// and go on trimming.
std::size_t encoded_size(const dns::Message& m) {
  std::vector<std::uint8_t> out;
  if (!dns::encode(m, out)) return SIZE_MAX;
  return out.size();
}

}  // namespace

// The name "chat" with Protocol::Udp becomes "_chat._udp.local.".
std::string service_name_text(const std::string& name, Protocol protocol) {
  return "_" + name + "." + std::string(protocol_text(protocol)) + ".local.";
}

// The port is part of the host name, so each port has its own set of addresses: peer "ab" on port
// 5000 becomes "ab-5000.local.". One name for the whole peer would offer every address on every
// port.
std::optional<dns::Name> host_name(const std::string& peer_id, std::uint16_t port) {
  return dns::Name::parse(peer_id + "-" + std::to_string(port) + ".local.");
}

// The peer id goes in front of the service name. handle_mdns_packet undoes this by reading the
// first label as the id and comparing the rest with the service.
std::optional<dns::Name> instance_name(const std::string& peer_id, const dns::Name& service) {
  auto id = dns::Name::parse(peer_id);
  if (!id) return std::nullopt;
  return id->append(service);
}

// Asks with the same name, type and class that handle_mdns_packet requires before it reports a
// query, so the two must change together.
dns::Message build_query(const dns::Name& service) {
  dns::Message m;
  m.questions.push_back(dns::Question{service, dns::kTypePtr, dns::kClassIn});
  return m;
}

// Returns nothing when the peer has no entry. An entry whose addresses are all gone still gives a
// message, just without SRV and address records.
std::optional<dns::Message> build_mdns_response(const std::map<std::string, Peer>& announced,
                                                const std::string& peer_id, const dns::Name& service) {
  auto it = announced.find(peer_id);
  if (it == announced.end()) {
    log::info(kSenderTarget, "", "no addresses for peer, not announcing");
    return std::nullopt;
  }
  auto instance = instance_name(peer_id, service);
  if (!instance) return std::nullopt;  // checked at start-up
  const Peer& own = it->second;
  dns::Message m = announcement_of(own.addresses, own.txt, peer_id, *instance);
  if (encoded_size(m) <= kMaxDatagram) return m;

  // Too long for a receiver's buffer: leave attributes out from the greatest name down, then
  // addresses from the greatest down, until it fits.
  TxtAttributes txt = own.txt;
  std::size_t left_attributes = 0;
  while (!txt.empty()) {
    // Works on a copy, so the announced entry keeps its attributes and the next update starts
    // again from the full set. With attributes a, b and c, c goes first.
    txt.erase(std::prev(txt.end()));
    ++left_attributes;
    m = announcement_of(own.addresses, txt, peer_id, *instance);
    if (encoded_size(m) <= kMaxDatagram) break;
  }
  std::size_t kept = own.addresses.size();
  // Still too long here means that no attribute is left, so addresses are given up only after all
  // attributes.
  if (encoded_size(m) > kMaxDatagram) {
    // The size grows with the number of kept addresses: find the largest prefix that fits.
    std::size_t lo = 0, hi = own.addresses.size();
    while (lo < hi) {
      // Rounding up makes lo move when hi is lo + 1; rounding down would repeat the same step
      // forever. With five addresses of which three fit, mid is 3 (fits, lo = 3), then 4 (too
      // long, hi = 3), and three are kept.
      const std::size_t mid = (lo + hi + 1) / 2;
      std::vector<AddressPort> prefix(own.addresses.begin(), own.addresses.begin() + static_cast<std::ptrdiff_t>(mid));
      if (encoded_size(announcement_of(prefix, txt, peer_id, *instance)) <= kMaxDatagram) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    kept = lo;
    std::vector<AddressPort> prefix(own.addresses.begin(), own.addresses.begin() + static_cast<std::ptrdiff_t>(kept));
    m = announcement_of(prefix, txt, peer_id, *instance);
  }
  log::warn(kSenderTarget, "",
            "announcement too long: left out " + std::to_string(left_attributes) + " attributes and " +
                std::to_string(own.addresses.size() - kept) + " addresses");
  return m;
}

// Applies one change and returns the announcement that follows from it. Adding addresses or
// setting an attribute creates the entry when it is absent; the removals leave an absent entry
// absent, and the result is then empty.
std::optional<dns::Message> apply_local_update(std::map<std::string, Peer>& announced, const std::string& peer_id,
                                               const dns::Name& service, const LocalUpdate& change, Instant now) {
  auto entry = [&]() -> Peer& {
    auto [it, inserted] = announced.try_emplace(peer_id);
    // Set on creation only; later changes to the entry leave the time as it is.
    if (inserted) it->second.last_seen = now;
    return it->second;
  };
  if (const auto* u = std::get_if<update::RemoveAll>(&change)) {
    (void)u;
    announced.erase(peer_id);
  } else if (const auto* u = std::get_if<update::RemovePort>(&change)) {
    if (auto it = announced.find(peer_id); it != announced.end()) {
      // The entry stays even when its last address goes, so its attributes are still there when
      // addresses are added again.
      std::erase_if(it->second.addresses, [&](const AddressPort& ap) { return ap.second == u->port; });
    }
  } else if (const auto* u = std::get_if<update::RemoveAddress>(&change)) {
    if (auto it = announced.find(peer_id); it != announced.end()) {
      std::erase_if(it->second.addresses, [&](const AddressPort& ap) { return ap.first == u->address; });
    }
  } else if (const auto* u = std::get_if<update::AddAddresses>(&change)) {
    Peer& own = entry();
    for (const auto& a : u->addresses) own.addresses.emplace_back(a, u->port);
    // Appending can break the order and bring in repeats. Trimming an oversized announcement cuts
    // from the end of this list, so it must be sorted for the greatest addresses to go first.
    normalise_addresses(own.addresses);
  } else if (const auto* u = std::get_if<update::SetTxtAttribute>(&change)) {
    entry().txt.insert_or_assign(u->name, u->value);
  } else if (const auto* u = std::get_if<update::RemoveTxtAttribute>(&change)) {
    auto it = announced.find(peer_id);
    if (it == announced.end()) return std::nullopt;
    it->second.txt.erase(u->name);
  }
  return build_mdns_response(announced, peer_id, service);
}

// Returns nothing only when the bytes do not decode. The first question that matches the service
// decides the result and the records are then ignored; without such a question the packet is read
// as a response.
std::optional<MdnsMsg> handle_mdns_packet(std::span<const std::uint8_t> bytes, const dns::Name& service,
                                          bool source_is_v4, Instant now, std::uint32_t arrival_interface) {
  std::string error;
  auto decoded = dns::decode(bytes, &error);
  if (!decoded) {
    log::debug(kReceiverTarget, "", "error parsing mDNS packet: " + error);
    return std::nullopt;
  }
  const dns::Message& m = *decoded;
  for (const auto& q : m.questions) {
    if (q.qclass != dns::kClassIn) {
      log::trace(kReceiverTarget, "", "received mDNS query with wrong class " + std::to_string(q.qclass));
      continue;
    }
    if (q.qtype != dns::kTypePtr) {
      log::trace(kReceiverTarget, "", "received mDNS query with wrong type " + std::to_string(q.qtype));
      continue;
    }
    if (!(q.name == service)) {
      log::trace(kReceiverTarget, "", "received mDNS query for wrong service " + q.name.to_string());
      continue;
    }
    log::debug(kReceiverTarget, "", "received mDNS query for " + q.name.to_string());
    // The family of the source selects the message, and the sender later answers over that family.
    if (source_is_v4) return MdnsMsg(msg::QueryV4{});
    return MdnsMsg(msg::QueryV6{});
  }

  const dns::Name local = *dns::Name::parse("local.");
  struct Target {
    dns::Name name;
    std::vector<std::pair<std::uint16_t, std::string>> noted;  // (port, peer id)
  };
  std::vector<Target> targets;
  // Answers fill the targets and the attributes, additionals fill the addresses, and the last loop
  // joins them by peer id. It walks the addresses, so a peer known only from SRV or TXT records is
  // not reported.
  std::map<std::string, std::vector<AddressPort>> addresses;
  std::map<std::string, TxtAttributes> attributes;

  for (const auto& r : m.answers) {
    if (r.rclass != dns::kClassIn) {
      log::trace(kReceiverTarget, "", "received mDNS response with wrong class " + std::to_string(r.rclass));
      continue;
    }
    // The check for no labels comes first because the calls after it need a first label.
    if (r.name.labels().empty() || !(r.name.without_first() == service)) {
      log::trace(kReceiverTarget, "", "received mDNS response with wrong service " + r.name.to_string());
      continue;
    }
    log::debug(kReceiverTarget, "", "received mDNS response for " + r.name.to_string());
    const std::string& label = r.name.labels().front();
    if (!util::is_valid_utf8(label)) {
      log::debug(kReceiverTarget, "", "received mDNS response with invalid peer ID invalid UTF-8 in the first label");
      continue;
    }
    if (const auto* srv = std::get_if<dns::Srv>(&r.data)) {
      auto t = std::find_if(targets.begin(), targets.end(), [&](const Target& x) { return x.name == srv->target; });
      if (t == targets.end()) {
        targets.push_back(Target{srv->target, {}});
        t = std::prev(targets.end());
      }
      t->noted.emplace_back(srv->port, label);
    } else if (const auto* txt = std::get_if<dns::Txt>(&r.data)) {
      for (const auto& s : txt->strings) {
        if (s.empty() || !util::is_valid_utf8(s)) continue;
        // Splits at the first '=', so "k=a=b" is the name k with the value "a=b", while "k" alone
        // has no value. When a name is repeated, the last string wins.
        const auto eq = s.find('=');
        if (eq == std::string::npos) {
          attributes[label].insert_or_assign(s, std::nullopt);
        } else {
          attributes[label].insert_or_assign(s.substr(0, eq), s.substr(eq + 1));
        }
      }
    } else {
      log::trace(kReceiverTarget, "", "received mDNS response with wrong data " + dns::to_string(r.data));
    }
  }

  // Runs after all answers have been read, because an address record counts only if an SRV record
  // has already noted its owner name as a target.
  for (const auto& r : m.additionals) {
    if (r.rclass != dns::kClassIn) {
      log::trace(kReceiverTarget, "", "received mDNS additional with wrong class " + std::to_string(r.rclass));
      continue;
    }
    if (r.name.labels().empty() || !(r.name.without_first() == local)) {
      log::trace(kReceiverTarget, "", "received mDNS additional for wrong service " + r.name.to_string());
      continue;
    }
    log::trace(kReceiverTarget, "", "received mDNS additional for " + r.name.to_string());
    IpAddress address;
    if (const auto* a = std::get_if<dns::A>(&r.data)) {
      address = IpAddress::v4(a->octets);
    } else if (const auto* a6 = std::get_if<dns::Aaaa>(&r.data)) {
      // The record has no scope, so the arrival interface supplies it. IpAddress keeps it for
      // link-local addresses only.
      address = IpAddress::v6(a6->octets, arrival_interface);
    } else {
      log::debug(kReceiverTarget, "", "received mDNS additional with wrong data " + dns::to_string(r.data));
      continue;
    }
    auto t = std::find_if(targets.begin(), targets.end(), [&](const Target& x) { return x.name == r.name; });
    if (t == targets.end()) continue;
    // Several SRV records can share one target. If it was noted as port 5000 of peer a and port
    // 6000 of peer b, this address is added to both.
    for (const auto& [port, peer] : t->noted) addresses[peer].emplace_back(address, port);
  }

  msg::Response response;
  for (auto& [peer, list] : addresses) {
    normalise_addresses(list);
    Peer p;
    p.addresses = std::move(list);
    if (auto a = attributes.find(peer); a != attributes.end()) p.txt = std::move(a->second);
    p.last_seen = now;
    response.peers.emplace(peer, std::move(p));
  }
  // The response may hold no peers, for example when a packet had only records of other services.
  return MdnsMsg(std::move(response));
}

}  // namespace vorn::lanbeacon
