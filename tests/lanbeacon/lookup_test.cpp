// The LAN address lookup over a discovery service whose only socket is on the loopback
// interface: announcements are sent to it directly, and nothing goes to a multicast group.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "lanbeacon/lanbeacon.hpp"
#include "runtime/clock.hpp"
#include "runtime/time.hpp"
#include "sync/lan_lookup.hpp"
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

  std::shared_ptr<LanAddressLookup> make() {
    LanLookupOptions options;
    options.bound = asio::ip::udp::endpoint(asio::ip::make_address("10.9.0.1"), 7000);
    options.watch_addresses = false;
    options.start = [s = service](lanbeacon::DiscoveryConfig c) { return (*s)(std::move(c)); };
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
  EXPECT_EQ(f.lookup->resolve(other),
            (std::vector<peernet::PeerAddress>{{asio::ip::udp::endpoint(asio::ip::make_address("10.9.0.2"), 7000)},
                                               {asio::ip::udp::endpoint(asio::ip::make_address("fe80::2"), 7001)}}));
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
