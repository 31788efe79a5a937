/*
 * Checks building, changing and reading announcements without any socket. Own addresses and TXT
 * attributes sit in a map keyed by peer id; build_mdns_response turns one entry into a DNS
 * message, and apply_local_update edits that map in place. In the other direction most tests build
 * a message from small record helpers, encode it to bytes and pass those to handle_mdns_packet, so
 * the DNS encoder and decoder are exercised too. Time is a fixed argument and log lines are read
 * through a capture, which must exist before the call whose lines are checked.
 */
#include "lanbeacon/mdns.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include "util/log.hpp"

namespace vorn::lanbeacon {
namespace {

using dns::Name;

// The parse result is dereferenced unchecked, so the text must be a valid address. Bad texts go to
// IpAddress::parse directly, as in the scope test below.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }
const Name& service() {
  static const Name s = *Name::parse("_x._udp.local.");
  return s;
}
// A fixed instant passed in as the current time, so that last_seen can be compared for equality in
// whole Peer values.
const Instant kNow = Instant(std::chrono::seconds(50));

// The TTL is 0, as in the records the announcement builder itself emits. A test that needs the
// cache-flush bit passes 0x8001 as the class.
dns::Record rec(const char* owner, std::uint16_t type, dns::RData data, std::uint16_t cls = dns::kClassIn) {
  return dns::Record{*Name::parse(owner), type, cls, 0, std::move(data)};
}
dns::Record srv(const char* owner, std::uint16_t port, const char* target, std::uint16_t cls = dns::kClassIn) {
  return rec(owner, dns::kTypeSrv, dns::Srv{0, 0, port, *Name::parse(target)}, cls);
}
// Takes an IPv4 text only, since the record holds four octets; IPv6 records are built through rec
// with v6_octets.
dns::Record a(const char* owner, const char* address, std::uint16_t cls = dns::kClassIn) {
  return rec(owner, dns::kTypeA, dns::A{ip(address).v4_octets()}, cls);
}
dns::Record txt(const char* owner, std::vector<std::string> strings) {
  return rec(owner, dns::kTypeTxt, dns::Txt{std::move(strings)});
}

// Goes through the wire form instead of handing over the struct. The v4 flag decides between
// QueryV4 and QueryV6. No arrival interface is passed, so link-local addresses read this way keep
// scope 0.
std::optional<MdnsMsg> handle(const dns::Message& m, bool v4 = true) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(dns::encode(m, bytes));
  return handle_mdns_packet(bytes, service(), v4, kNow);
}
// A missing or different message is a test failure of its own. Without that, the empty map
// returned here would satisfy every case that expects no peers.
PeerMap peers_of(const std::optional<MdnsMsg>& m) {
  if (!m || !std::holds_alternative<msg::Response>(*m)) {
    ADD_FAILURE() << "no Response";
    return {};
  }
  return std::get<msg::Response>(*m).peers;
}

TEST(Announcement, HoldsSrvTxtAndAddressRecordsInOrder) {
  std::map<std::string, Peer> announced;
  DiscoveryConfig config;
  config.peer_id = "p";
  // Given in descending order on purpose: the address records below must come out ascending. Each
  // port gets its own SRV record and its own target name, made of the peer id and the port, which
  // is how a reader ties an address to a port.
  config.add_addresses(7000, {ip("10.0.0.2"), ip("10.0.0.1")});
  config.add_addresses(7001, {ip("fe80::1")});
  const Name tcp = *Name::parse("_x._tcp.local.");
  auto m = build_mdns_response(config.announced, "p", tcp);
  ASSERT_TRUE(m);
  // The response bit 0x8000 plus the authoritative bit 0x0400.
  EXPECT_EQ(m->flags, 0x8400);
  EXPECT_TRUE(m->questions.empty());
  std::vector<std::string> answers, additionals;
  for (const auto& r : m->answers) answers.push_back(r.name.to_string() + " " + dns::to_string(r.data));
  for (const auto& r : m->additionals) additionals.push_back(r.name.to_string() + " " + dns::to_string(r.data));
  EXPECT_EQ(answers, (std::vector<std::string>{"p._x._tcp.local. SRV 0 0 7000 p-7000.local.",
                                               "p._x._tcp.local. SRV 0 0 7001 p-7001.local."}));
  EXPECT_EQ(additionals, (std::vector<std::string>{"p-7000.local. A 10.0.0.1", "p-7000.local. A 10.0.0.2",
                                                   "p-7001.local. AAAA fe80:0:0:0:0:0:0:1"}));
  for (const auto* section : {&m->answers, &m->additionals}) {
    for (const auto& r : *section) {
      // Plain class IN, without the cache-flush bit. The reading side ignores SRV and address
      // records whose class is 0x8001, so setting the bit here would make announcements yield no
      // peers.
      EXPECT_EQ(r.rclass, 0x0001);
      EXPECT_EQ(r.ttl, 0u);
    }
  }

  // TXT strings in name order; an absent value is the name alone.
  config.announced["p"].txt = {{"b", std::nullopt}, {"a", "x=y"}, {"c", ""}};
  m = build_mdns_response(config.announced, "p", service());
  // Two SRV records, one per port, then a single TXT record holding all attributes; hence index 2
  // below.
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(dns::to_string(m->answers[2].data), "TXT \"a=x=y\" \"b\" \"c=\"");
  // An own entry with nothing in it gives a message with four zero counts; no entry gives none.
  config.announced["p"] = Peer{};
  m = build_mdns_response(config.announced, "p", service());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->answers.empty() && m->additionals.empty());
  // Created only now, so that entry 0 is the line logged by the call with the empty map.
  log::Capture capture;
  EXPECT_FALSE(build_mdns_response({}, "p", service()));
  EXPECT_EQ(capture.entries().at(0).message, "no addresses for peer, not announcing");
}

TEST(Announcement, OwnAddressesAreSortedPerPortWithoutDuplicates) {
  DiscoveryConfig config;
  config.peer_id = "p";
  config.add_addresses(7777, {ip("10.0.0.2"), ip("10.0.0.1"), ip("10.0.0.2")});
  EXPECT_EQ(config.announced["p"].addresses,
            (std::vector<AddressPort>{{ip("10.0.0.1"), 7777}, {ip("10.0.0.2"), 7777}}));
  config.announced.clear();
  config.add_addresses(2, {ip("::1"), ip("10.0.0.1")});
  config.add_addresses(1, {ip("10.0.0.1")});
  EXPECT_EQ(config.announced["p"].addresses,
            (std::vector<AddressPort>{{ip("10.0.0.1"), 1}, {ip("10.0.0.1"), 2}, {ip("::1"), 2}}));
}

TEST(Announcement, StaysWithinOneDatagramByLeavingOutAttributesThenAddresses) {
  std::map<std::string, Peer> announced;
  Peer& own = announced["p"];
  // Each string is "kN=" plus 240 bytes, 243 in all, and one length byte. Six take 1464 bytes
  // before the header and record fields and are too many; five take 1220 and fit.
  for (int i = 0; i < 6; ++i) own.txt["k" + std::to_string(i)] = std::string(240, 'v');
  log::Capture capture;
  auto m = build_mdns_response(announced, "p", service());
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(dns::encode(*m, bytes));
  EXPECT_LE(bytes.size(), kMaxDatagram);
  EXPECT_EQ(std::get<dns::Txt>(m->answers.at(0).data).strings.size(), 5u);  // k5 left out
  EXPECT_EQ(capture.entries().back().message, "announcement too long: left out 1 attributes and 0 addresses");

  own.txt.clear();
  for (int i = 0; i < 200; ++i) {
    own.addresses.emplace_back(IpAddress::v4({10, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i)}),
                               7777);
  }
  normalise_addresses(own.addresses);
  m = build_mdns_response(announced, "p", service());
  ASSERT_TRUE(dns::encode(*m, bytes));
  EXPECT_LE(bytes.size(), kMaxDatagram);
  // The smallest addresses stay; one more would not fit.
  const std::size_t kept = m->additionals.size();
  // All addresses share port 7777 and so one SRV record, which leaves one additional record per
  // address kept. The exact number depends on the encoded size, so the log line is checked against
  // the count found here.
  ASSERT_GT(kept, 10u);
  EXPECT_EQ(dns::to_string(m->additionals.front().data), "A 10.0.0.0");
  EXPECT_EQ(capture.entries().back().message,
            "announcement too long: left out 0 attributes and " + std::to_string(200 - kept) + " addresses");
}

TEST(LocalUpdate, ChangesTheOwnEntry) {
  std::map<std::string, Peer> announced;
  // Edits the map in place. The result tests false in the two cases here that end without an own
  // entry: a removal when there was none, and RemoveAll.
  auto apply = [&](LocalUpdate u) { return apply_local_update(announced, "p", service(), u, kNow); };
  EXPECT_FALSE(apply(update::RemoveTxtAttribute{"a"}));  // no entry: nothing, and no entry made
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(apply(update::AddAddresses{7000, {ip("10.0.0.1"), ip("fe80::1")}}));
  EXPECT_TRUE(apply(update::AddAddresses{7001, {ip("10.0.0.1")}}));
  EXPECT_EQ(announced["p"].last_seen, kNow);
  apply(update::RemoveAddress{ip("10.0.0.1")});  // both ports
  EXPECT_EQ(announced["p"].addresses, (std::vector<AddressPort>{{ip("fe80::1"), 7000}}));
  apply(update::SetTxtAttribute{"a", "1"});
  // An absent value replaces the "1" and keeps the attribute as a bare name; it does not remove
  // it.
  apply(update::SetTxtAttribute{"a", std::nullopt});
  EXPECT_EQ(announced["p"].txt, (TxtAttributes{{"a", std::nullopt}}));
  apply(update::RemovePort{7000});
  EXPECT_TRUE(announced["p"].addresses.empty());
  EXPECT_FALSE(apply(update::RemoveAll{}));
  EXPECT_TRUE(announced.empty());
}

TEST(TxtAttribute, LimitsNamePlusValueTo254Bytes) {
  EXPECT_EQ(check_txt_attribute("", "v"), TxtAttributeError::EmptyName);
  // 200 + 55 is 255, one too many; 200 + 54 is 254 and passes. With the "=" between them, 254
  // gives a string of 255 bytes, the most a TXT string's single length byte can express.
  EXPECT_EQ(check_txt_attribute(std::string(200, 'n'), std::string(55, 'v')), TxtAttributeError::TooLong);
  EXPECT_EQ(check_txt_attribute(std::string(200, 'n'), std::string(54, 'v')), std::nullopt);
  EXPECT_EQ(check_txt_attribute(std::string(254, 'n'), std::nullopt), std::nullopt);
  // The limit is the same when there is no value and so no "=" to make room for.
  EXPECT_EQ(check_txt_attribute(std::string(255, 'n'), std::nullopt), TxtAttributeError::TooLong);
}

TEST(HandlePacket, OnlyAPtrQuestionOfClassInForTheServiceIsAQuery) {
  log::Capture capture;
  // The message carries a question and a complete announcement at once. A question that is turned
  // down then shows up as a Response with one peer, not as silence.
  auto query = [&](std::uint16_t type, std::uint16_t cls, const char* name) {
    dns::Message m;
    m.questions.push_back(dns::Question{*Name::parse(name), type, cls});
    m.answers.push_back(srv("p._x._udp.local.", 1, "p-1.local."));
    m.additionals.push_back(a("p-1.local.", "10.0.0.1"));
    return handle(m);
  };
  // The name differs from the service in case only: DNS names compare without regard to case.
  EXPECT_TRUE(std::holds_alternative<msg::QueryV4>(*query(dns::kTypePtr, 1, "_X._udp.local.")));
  // Not queries: the answers are read instead.
  EXPECT_EQ(peers_of(query(dns::kTypeAny, 1, "_x._udp.local.")).size(), 1u);
  // 0x8001 is class IN with the top bit set, logged below as 32769. The class must be exactly 1
  // for the question to count as a query.
  EXPECT_EQ(peers_of(query(dns::kTypePtr, 0x8001, "_x._udp.local.")).size(), 1u);
  EXPECT_EQ(peers_of(query(dns::kTypePtr, 1, "_y._udp.local.")).size(), 1u);
  std::vector<std::string> lines;
  for (const auto& e : capture.entries()) lines.push_back(e.message);
  // Searched for anywhere in the capture, so other lines and their order do not matter. The name
  // is logged as it was spelled in the packet.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "received mDNS query with wrong class 32769"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "received mDNS query with wrong type 255"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "received mDNS query for wrong service _y._udp.local."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "received mDNS query for _X._udp.local."), lines.end());

  dns::Message v6;
  v6.questions.push_back(dns::Question{service(), dns::kTypePtr, 1});
  // The same kind of question yields the IPv6 variant purely because of the flag; nothing in the
  // packet tells the family.
  EXPECT_TRUE(std::holds_alternative<msg::QueryV6>(*handle(v6, false)));
}

TEST(HandlePacket, ReadsPeersFromAnnouncements) {
  struct Case {
    const char* what;
    dns::Message m;
    PeerMap expected;
  };
  auto msg = [](std::vector<dns::Record> answers, std::vector<dns::Record> additionals) {
    dns::Message m;
    m.flags = 0x8400;
    m.answers = std::move(answers);
    m.additionals = std::move(additionals);
    return m;
  };
  auto peer = [](std::vector<AddressPort> addresses, TxtAttributes t = {}) {
    return Peer{std::move(addresses), kNow, t};
  };
  const std::vector<Case> cases = {
      {"two ports, duplicate and unordered addresses, case-insensitive target",
       msg({srv("p._x._udp.local.", 7001, "p-7001.local."), srv("p._x._udp.local.", 7000, "P-7000.local.")},
           {a("p-7000.local.", "10.0.0.2"), a("p-7000.local.", "10.0.0.1"), a("p-7000.local.", "10.0.0.2"),
            a("p-7001.local.", "10.0.0.1")}),
       {{"p", peer({{ip("10.0.0.1"), 7000}, {ip("10.0.0.1"), 7001}, {ip("10.0.0.2"), 7000}})}}},
      {"TXT strings split at the first =; empty and invalid UTF-8 skipped; later wins",
       msg({srv("p._x._udp.local.", 1, "p-1.local."),
            txt("p._x._udp.local.", {"a=b=c", "e=", "f", "", "\xff=1", "f=2"})},
           {a("p-1.local.", "10.0.0.1")}),
       {{"p", peer({{ip("10.0.0.1"), 1}}, {{"a", "b=c"}, {"e", ""}, {"f", "2"}})}}},
      {"cache-flush class yields no peer",
       msg({srv("p._x._udp.local.", 1, "p-1.local.", 0x8001)}, {a("p-1.local.", "10.0.0.1")}),
       {}},
      {"address record with the cache-flush class adds nothing",
       msg({srv("p._x._udp.local.", 1, "p-1.local.")}, {a("p-1.local.", "10.0.0.1", 0x8001)}),
       {}},
      {"owner is the service itself (a PTR of ordinary discovery)",
       msg({rec("_x._udp.local.", dns::kTypePtr, dns::Ptr{*Name::parse("p._x._udp.local.")})}, {}),
       {}},
      {"SRV target not one label under local.: no address, TXT dropped",
       msg({srv("p._x._udp.local.", 1, "p.host.local."), txt("p._x._udp.local.", {"a=b"})},
           {a("p.host.local.", "10.0.0.1")}),
       {}},
      {"address record no SRV targets",
       msg({srv("p._x._udp.local.", 1, "p-1.local.")}, {a("q-1.local.", "10.0.0.1")}),
       {}},
      {"instance with two labels before the service",
       msg({srv("a.p._x._udp.local.", 1, "p-1.local.")}, {a("p-1.local.", "10.0.0.1")}),
       {}},
      {"peer id that is not UTF-8",
       msg({srv("\xfe._x._udp.local.", 1, "p-1.local.")}, {a("p-1.local.", "10.0.0.1")}),
       {}},
      {"1472-byte datagram of TXT only",
       msg({txt("p._x._udp.local.", std::vector<std::string>(5, std::string(250, 't')))}, {}),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(peers_of(handle(c.m)), c.expected) << c.what;
}

TEST(HandlePacket, AnAddressOnTwoTargetsGoesToEachPeer) {
  dns::Message m;
  // Both SRV records point at the same host, so the one address is given to each peer with the
  // port of that peer's own SRV record: 1 for p, 2 for q.
  m.answers = {srv("p._x._udp.local.", 1, "h.local."), srv("q._x._udp.local.", 2, "h.local.")};
  m.additionals = {rec("h.local.", dns::kTypeAaaa, dns::Aaaa{ip("fe80::2").v6_octets()})};
  auto peers = peers_of(handle(m));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers["q"].addresses, (std::vector<AddressPort>{{ip("fe80::2"), 2}}));
}

// A link-local address is told with the interface the announcement arrived on; a global one and
// an IPv4 one never take a scope.
TEST(HandlePacket, ALinkLocalAddressTakesTheArrivalInterfaceAsItsScope) {
  dns::Message m;
  m.answers = {srv("p._x._udp.local.", 1, "h.local.")};
  // An AAAA record holds just the 16 address bytes and cannot carry a scope, so the reader has to
  // add it from the arrival interface.
  m.additionals = {rec("h.local.", dns::kTypeAaaa, dns::Aaaa{ip("fe80::2").v6_octets()}),
                   rec("h.local.", dns::kTypeAaaa, dns::Aaaa{ip("fd00::2").v6_octets()}),
                   rec("h.local.", dns::kTypeA, dns::A{ip("10.0.0.2").v4_octets()})};
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(dns::encode(m, bytes));
  // Called directly because handle() has no parameter for the interface index, here 7.
  auto got = peers_of(handle_mdns_packet(bytes, service(), false, kNow, 7));
  EXPECT_EQ(got["p"].addresses,
            (std::vector<AddressPort>{{ip("10.0.0.2"), 1}, {ip("fd00::2"), 1}, {ip("fe80::2").with_scope(7), 1}}));
  EXPECT_EQ(got["p"].addresses.back().first.scope(), 7u);
  // Without an interface index the link-local address is still reported, with scope 0. It sorts
  // last, after fd00::2, so back() finds it in both results.
  auto unknown = peers_of(handle_mdns_packet(bytes, service(), false, kNow));
  EXPECT_EQ(unknown["p"].addresses.back().first.scope(), 0u);
}

// The text form of a scoped address names its interface; the same address on two links is two
// addresses, announced as one record.
TEST(IpAddressText, AScopeIsAnInterfaceNameOrIndexOnALinkLocalAddress) {
  // Looked up because the index is up to the system; 0 is the answer for an interface that does
  // not exist.
  const auto lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_EQ(ip("fe80::1%lo").scope(), lo);
  EXPECT_EQ(ip(("fe80::1%" + std::to_string(lo)).c_str()), ip("fe80::1%lo"));
  EXPECT_EQ(ip("fe80::1%lo").to_string(), "fe80::1%lo");
  EXPECT_EQ(ip("fe80::1").with_scope(lo).to_string(), "fe80::1%lo");
  // with_scope leaves an address that is not link-local unscoped instead of failing, whereas
  // parsing the text "fd00::1%1" is refused below.
  EXPECT_EQ(ip("fd00::1").with_scope(lo).scope(), 0u);
  EXPECT_NE(ip("fe80::1%lo"), ip("fe80::1"));
  // In turn: an empty scope, an unknown interface, a scope on an IPv6 address that is not
  // link-local, one on an IPv4 address, and an index too large for 32 bits.
  for (const char* bad : {"fe80::1%", "fe80::1%no-such-interface", "fd00::1%1", "10.0.0.1%1", "fe80::1%99999999999"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
  std::map<std::string, Peer> announced;
  // The second index only has to differ from the first; no interface needs to have it.
  announced["p"].addresses = {{ip("fe80::1").with_scope(lo), 9}, {ip("fe80::1").with_scope(lo + 1), 9}};
  auto m = build_mdns_response(announced, "p", service());
  ASSERT_TRUE(m);
  // Scopes are not sent, so both entries would encode to the same record, and it is included once.
  EXPECT_EQ(m->additionals.size(), 1u);
}

TEST(HandlePacket, UndecodableDatagramIsLoggedAndYieldsNothing) {
  log::Capture capture;
  // Three bytes cannot hold even the 12-byte DNS header, so decoding fails at once.
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_FALSE(handle_mdns_packet(bytes, service(), true, kNow));
  ASSERT_EQ(capture.entries().size(), 1u);
  // A prefix test: rfind with position 0 can match only at the start. The rest of the line is the
  // decoder's own error text and is left open.
  EXPECT_EQ(capture.entries()[0].message.rfind("error parsing mDNS packet: ", 0), 0u);
  EXPECT_EQ(capture.entries()[0].area, "lanbeacon::receiver");
}

}  // namespace
}  // namespace vorn::lanbeacon
