// The LAN address lookup over a discovery service whose only socket is on the loopback
// interface: announcements are sent to it directly, and nothing goes to a multicast group.

#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lanbeacon/lanbeacon.hpp"
#include "peernet/quic.hpp"
#include "runtime/clock.hpp"
#include "runtime/time.hpp"
#include "sync/service/lan_lookup.hpp"
#include "util/base32.hpp"
#include "util/log.hpp"

namespace vorn::sync {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

peernet::EndpointKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return peernet::EndpointKey(k);
}

lanbeacon::IpAddress ip(const char* t) { return *lanbeacon::IpAddress::parse(t); }

// A discovery service reading one loopback socket; its own sends go nowhere.
struct LoopbackService {
  explicit LoopbackService(runtime::Handle h) : rt(std::move(h)) {}
  runtime::Handle rt;
  std::mutex mu;
  std::vector<std::uint16_t> ports;
  std::vector<runtime::Instant> started;
  bool failing = false;  // the receiver's socket fails at its first read

  std::expected<lanbeacon::DiscoveryHandle, lanbeacon::DiscoveryError> operator()(lanbeacon::DiscoveryConfig config) {
    lanbeacon::Sockets sockets;
    sockets.send_hook = [](const lanbeacon::dns::Message&, lanbeacon::TargetFamily) {};
    asio::ip::udp::socket s(rt.executor());
    if (failing) {
      // A stream socket read as a datagram socket: every receive fails with ENOTCONN.
      s.assign(asio::ip::udp::v4(), ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    } else {
      s.open(asio::ip::udp::v4());
      s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      s.non_blocking(true);
      std::lock_guard lk(mu);
      ports.push_back(s.local_endpoint().port());
    }
    sockets.v4 = std::make_shared<lanbeacon::UdpSocket>(std::move(s), lanbeacon::IpFamily::V4);
    {
      std::lock_guard lk(mu);
      started.push_back(rt.clock()->now());
    }
    return lanbeacon::spawn_with_sockets(std::move(config), std::move(sockets), rt);
  }
};

// Sends the announcement of `peer_id` with these addresses on one port to the service.
void announce(std::uint16_t to, const std::string& peer_id, const std::vector<lanbeacon::AddressPort>& addresses) {
  std::map<std::string, lanbeacon::Peer> announced;
  announced[peer_id].addresses = addresses;
  const auto service = *lanbeacon::dns::Name::parse("_vorn._udp.local.");
  auto m = lanbeacon::build_mdns_response(announced, peer_id, service);
  ASSERT_TRUE(m);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(lanbeacon::dns::encode(*m, bytes));
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), to));
}

struct Fixture {
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create({.worker_threads = 2, .clock = clock}).value();
  std::shared_ptr<peernet::AddressLookup> lookup = peernet::AddressLookup::create();
  std::shared_ptr<LoopbackService> service = std::make_shared<LoopbackService>(rt->handle());
  const peernet::EndpointKey own = key_of(1);

  std::shared_ptr<LanAddressLookup> make(const std::function<void(LanLookupOptions&)>& adjust = {}) {
    LanLookupOptions options;
    options.bound = asio::ip::udp::endpoint(asio::ip::make_address("10.9.0.1"), 7000);
    options.watch_addresses = false;
    options.start = [s = service](lanbeacon::DiscoveryConfig c) { return (*s)(std::move(c)); };
    if (adjust) adjust(options);
    auto made = lan_address_lookup(rt->handle(), *lookup, own, options);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }
};

TEST(LanLookup, PublishesUsableAddressesOfOtherKeysAndWithdrawsExpiredOnes) {
  Fixture f;
  auto lan = f.make();
  ASSERT_TRUE(lan);
  auto events = lan->subscribe();
  const auto other = key_of(2);
  const std::uint16_t port = f.service->ports.at(0);
  announce(port, lan_peer_id(f.own), {{ip("10.9.0.1"), 7000}});  // ourselves: ignored
  announce(port, "notakey", {{ip("10.9.0.5"), 7000}});           // undecodable: ignored
  announce(port, lan_peer_id(other),
           {{ip("10.9.0.2"), 7000},
            {ip("0.0.0.0"), 7000},
            {ip("224.0.0.1"), 7000},
            {ip("10.9.0.3"), 0},
            {ip("fe80::2"), 7001}});
  ASSERT_TRUE(eventually([&] { return !f.lookup->resolve(other).empty(); }));
  // The link-local address takes the interface the announcement came in on (here the loopback
  // one) as its scope, so that a dial to it knows its link.
  const auto loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  const asio::ip::address_v6 link_local(asio::ip::make_address_v6("fe80::2").to_bytes(), loopback);
  EXPECT_EQ(f.lookup->resolve(other),
            (std::vector<peernet::PeerAddress>{{asio::ip::udp::endpoint(asio::ip::make_address("10.9.0.2"), 7000)},
                                               {asio::ip::udp::endpoint(link_local, 7001)}}));
  EXPECT_TRUE(f.lookup->resolve(f.own).empty());

  auto first = f.rt->block_on(events->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, peernet::DiscoveryKind::Discovered);
  EXPECT_EQ((*first)->key, other);
  EXPECT_EQ((*first)->addresses.size(), 2u);

  // Silent past the expiry time: the peer table expires it at a tick and the source withdraws it.
  for (int i = 0; i < 40 && !f.lookup->resolve(other).empty(); ++i) {
    f.clock->advance(250ms);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(f.lookup->resolve(other).empty());
  auto second = f.rt->block_on(events->next());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->kind, peernet::DiscoveryKind::Expired);

  lan->close();
  auto after = f.rt->block_on(events->next());
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << "the subscription goes on after close";
}

// The sync manager subscribes once its endpoint is up, which can be after the first sightings: a
// peer seen before then is reported to the new subscriber first.
TEST(LanLookup, ASubscriberThatComesLaterIsToldThePeersAlreadySeen) {
  Fixture f;
  auto lan = f.make();
  ASSERT_TRUE(lan);
  auto early = lan->subscribe();
  const auto other = key_of(2);
  announce(f.service->ports.at(0), lan_peer_id(other), {{ip("10.9.0.2"), 7000}});
  auto seen = f.rt->block_on(early->next());
  ASSERT_TRUE(seen && *seen);
  ASSERT_EQ((*seen)->kind, peernet::DiscoveryKind::Discovered);

  auto late = lan->subscribe();
  auto told = f.rt->block_on(late->next());
  ASSERT_TRUE(told && *told);
  EXPECT_EQ((*told)->kind, peernet::DiscoveryKind::Discovered);
  EXPECT_EQ((*told)->key, other);
  EXPECT_EQ((*told)->addresses,
            (std::vector<peernet::PeerAddress>{{asio::ip::udp::endpoint(asio::ip::make_address("10.9.0.2"), 7000)}}));

  // An expired peer is not told again to a later subscriber.
  for (int i = 0; i < 40 && !f.lookup->resolve(other).empty(); ++i) {
    f.clock->advance(250ms);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(f.lookup->resolve(other).empty());
  auto expired = f.rt->block_on(late->next());
  ASSERT_TRUE(expired && *expired);
  EXPECT_EQ((*expired)->kind, peernet::DiscoveryKind::Expired);
  auto last = lan->subscribe();
  lan->close();
  auto nothing = f.rt->block_on(last->next());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing) << "an expired peer was told to a later subscriber";
}

// No interface takes a multicast socket (only loopback): with the address watch on, that is no
// error but one warning and a lookup without discovery (the watch starts it when an interface
// appears, see the netns journey); without the watch, nothing could ever start it: the error.
TEST(LanLookup, ANetworkThatIsNotThereIsAWarningWhileAddressesAreWatched) {
  Fixture f;
  int tries = 0;
  LanLookupOptions options;
  options.bound = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 7000);
  options.interfaces = {ip("10.9.0.1")};
  options.start =
      [&tries](lanbeacon::DiscoveryConfig) -> std::expected<lanbeacon::DiscoveryHandle, lanbeacon::DiscoveryError> {
    ++tries;
    lanbeacon::DiscoveryError error;
    error.text = "Cannot bind to IPv4 or IPv6";
    return std::unexpected(error);
  };
  options.watch_addresses = false;
  auto refused = lan_address_lookup(f.rt->handle(), *f.lookup, f.own, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot bind to IPv4 or IPv6");
  log::Capture capture;
  options.watch_addresses = true;
  auto made = lan_address_lookup(f.rt->handle(), *f.lookup, f.own, options);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(capture.count_code("lan_discovery_unavailable"), 1u);
  auto events = (*made)->subscribe();
  EXPECT_NE(events, nullptr);
  (*made)->close();
}

peernet::PeerAddress at(const char* address, std::uint16_t port = 7000) {
  return {asio::ip::udp::endpoint(asio::ip::make_address(address), port)};
}

// Anyone on the network can announce any key anywhere: a trusted peer's record moves only to where
// its key answers, and a stranger's with every sighting.
TEST(LanLookup, ATrustedPeersRecordMovesOnlyWhereItsKeyAnswers) {
  Fixture f;
  const auto trusted = key_of(2);
  const auto stranger = key_of(3);
  std::mutex mu;
  std::vector<std::string> probes;  // "<key byte> <address>" per probe
  std::atomic<bool> gone_away{false};
  auto lan = f.make([&](LanLookupOptions& o) {
    o.is_trusted = [trusted](peernet::EndpointKey key) -> asio::awaitable<bool> { co_return key == trusted; };
    o.probe = [&](peernet::EndpointKey key, std::vector<peernet::PeerAddress> addresses) -> asio::awaitable<bool> {
      const std::string where = addresses.at(0).udp.address().to_string();
      {
        std::lock_guard lk(mu);
        probes.push_back(std::to_string(key.bytes()[0]) + " " + where);
      }
      co_return where == "10.9.0.9" && !gone_away;  // where the peer really went
    };
  });
  ASSERT_TRUE(lan);
  auto probed = [&] {
    std::lock_guard lk(mu);
    return probes;
  };
  log::Capture capture;
  const std::uint16_t port = f.service->ports.at(0);
  const auto resolves_to = [&](const peernet::EndpointKey& k, const char* a) {
    return eventually([&] { return f.lookup->resolve(k) == std::vector<peernet::PeerAddress>{at(a)}; });
  };

  // The first sighting of a trusted peer has no record to keep.
  announce(port, lan_peer_id(trusted), {{ip("10.9.0.2"), 7000}});
  ASSERT_TRUE(resolves_to(trusted, "10.9.0.2"));
  EXPECT_TRUE(probed().empty());

  // A forged sighting elsewhere: probed, refused, the record stays; the same forgery again is not
  // probed again so soon.
  announce(port, lan_peer_id(trusted), {{ip("10.9.0.66"), 7000}});
  ASSERT_TRUE(eventually([&] { return capture.count_code("lan_move_refused") == 1; }));
  EXPECT_EQ(f.lookup->resolve(trusted), std::vector<peernet::PeerAddress>{at("10.9.0.2")});
  announce(port, lan_peer_id(trusted), {{ip("10.9.0.66"), 7000}});

  // A stranger's record follows every sighting, unprobed (and it shows the forgery was handled).
  announce(port, lan_peer_id(stranger), {{ip("10.9.0.3"), 7000}});
  ASSERT_TRUE(resolves_to(stranger, "10.9.0.3"));
  announce(port, lan_peer_id(stranger), {{ip("10.9.0.4"), 7000}});
  ASSERT_TRUE(resolves_to(stranger, "10.9.0.4"));
  EXPECT_EQ(probed(), std::vector<std::string>{"2 10.9.0.66"});
  EXPECT_EQ(f.lookup->resolve(trusted), std::vector<peernet::PeerAddress>{at("10.9.0.2")});

  // A real move: the key answers at the new address, and the record follows it.
  announce(port, lan_peer_id(trusted), {{ip("10.9.0.9"), 7000}});
  ASSERT_TRUE(resolves_to(trusted, "10.9.0.9"));
  EXPECT_EQ(probed(), (std::vector<std::string>{"2 10.9.0.66", "2 10.9.0.9"}));
  EXPECT_EQ(capture.count_code("lan_peer_moved"), 1u);

  // Both fall silent past the expiry time (as a crowd of forged ids filling the peer table could
  // also make them): the stranger's record goes, the trusted peer's stays while its key answers.
  const auto silent_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 80 && !done(); ++i) {
      f.clock->advance(250ms);
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  ASSERT_TRUE(silent_until([&] { return f.lookup->resolve(stranger).empty(); }));
  ASSERT_TRUE(eventually([&] { return capture.count_code("lan_goodbye_refused") == 1; }));
  EXPECT_EQ(f.lookup->resolve(trusted), std::vector<peernet::PeerAddress>{at("10.9.0.9")});
  // Seen once more, then silent for good, its key no longer answering: its record goes too.
  announce(port, lan_peer_id(trusted), {{ip("10.9.0.9"), 7000}});
  gone_away = true;
  EXPECT_TRUE(silent_until([&] { return f.lookup->resolve(trusted).empty(); }));
  EXPECT_EQ(capture.count_code("lan_goodbye_refused"), 1u);
  lan->close();
}

// Takes every connection to the endpoint and holds it.
asio::awaitable<void> accept_all(std::shared_ptr<peernet::Endpoint> endpoint) {
  std::vector<std::shared_ptr<peernet::Connection>> held;
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    auto c = co_await (*incoming)->accept();
    if (c) held.push_back(*c);
  }
}

// The probe behind the rule above, against a real endpoint on the loopback interface: it answers
// for its own key at its own address only.
TEST(LanLookup, AKeyAnswersOnlyAtItsOwnAddress) {
  auto rt = runtime::Runtime::create({.worker_threads = 2}).value();
  auto secret = [](std::uint8_t b) {
    peernet::SecretKey s;
    s.seed.fill(b);
    return s;
  };
  peernet::QuicConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto made =
      peernet::make_quic_endpoint(rt->handle().executor(), secret(20), {std::string(peernet::kProbeProtocol)}, config);
  ASSERT_TRUE(made) << made.error().message;
  std::shared_ptr<peernet::Endpoint> peer = *made;
  const auto where = *peernet::local_address(*peer);
  auto answering = rt->handle().spawn(accept_all(peer));
  asio::io_context io;
  asio::ip::udp::socket mute(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto me = secret(21);
  const auto limit = std::chrono::milliseconds(20'000);
  struct Case {
    const char* what;
    peernet::EndpointKey key;
    asio::ip::udp::endpoint address;
    std::chrono::milliseconds limit;
    bool answers;
  };
  const Case cases[] = {
      {"its key at its address", peer->key(), where, limit, true},
      {"another key at its address", peernet::public_key_of(secret(22)), where, limit, false},
      {"its key where nothing answers", peer->key(), mute.local_endpoint(), std::chrono::milliseconds(1500), false},
  };
  for (const auto& c : cases) {
    const auto answered = rt->block_on(key_answers_at(me, c.key, {peernet::PeerAddress{c.address}}, c.limit));
    ASSERT_TRUE(answered) << c.what;
    EXPECT_EQ(*answered, c.answers) << c.what;
  }
  (void)rt->block_on(peer->close());
  answering.abort();
}

TEST(LanLookup, AServiceThatStopsIsLoggedAndStartedAgainWithAGrowingWait) {
  Fixture f;
  f.service->failing = true;
  log::Capture capture;
  const runtime::Instant t0 = f.clock->now();
  auto lan = f.make();
  ASSERT_TRUE(lan);
  auto stops = [&] { return capture.count_code("lan_discovery_stopped"); };
  ASSERT_TRUE(eventually([&] { return stops() == 1; }));
  for (const auto& e : capture.entries()) {
    if (e.code != "lan_discovery_stopped") continue;
    EXPECT_EQ(e.level, log::Level::Error);
    EXPECT_TRUE(e.message.starts_with("LAN discovery stopped: actor ")) << e.message;
    EXPECT_TRUE(e.message.ends_with(") failed: Could not receive from the socket")) << e.message;
    EXPECT_NE(e.message.find("(receiver_v4(lanbeacon/"), std::string::npos) << e.message;
  }
  f.clock->advance(4900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.service->started.size(), 1u);
  f.clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return stops() == 2; }));
  f.clock->advance(10s);
  ASSERT_TRUE(eventually([&] { return stops() == 3; }));
  std::lock_guard lk(f.service->mu);
  ASSERT_EQ(f.service->started.size(), 3u);
  EXPECT_EQ(f.service->started[1] - t0, 5s);
  EXPECT_EQ(f.service->started[2] - t0, 15s);
}

}  // namespace
}  // namespace vorn::sync
