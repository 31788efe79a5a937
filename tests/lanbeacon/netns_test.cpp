// LAN discovery between network namespaces: the service in processes of its own, the start-up
// failures and the end of the sockets, and two LAN address lookups that find and dial each other.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "lanbeacon/lanbeacon.hpp"
#include "netns.hpp"
#include "peernet/quic.hpp"
#include "support/build_paths.hpp"
#include "support/real_peer.hpp"
#include "sync/service/lan_lookup.hpp"

namespace lanbeacon_test {
namespace {

using namespace vorn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads a child process's JSON lines with the time each arrived.
struct Child {
  std::thread reader;
  // Guards `lines` and `ended`, both written by the reader thread. `wait()` joins that thread, so
  // reads made after it see everything the child printed.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, nlohmann::json>> lines;
  // Stays at the default time point until the child has exited, and for good if `popen` fails.
  Clock::time_point ended{};

  // The thread keeps `this`, so the object must stay in place until `wait()` has returned.
  // Destroying it with the thread still joinable would terminate the test program.
  void start(const std::string& command) {
    reader = std::thread([this, command] {
      FILE* f = ::popen(command.c_str(), "r");
      if (!f) return;
      char buf[4096];
      while (std::fgets(buf, sizeof buf, f)) {
        if (buf[0] != '{') continue;  // log lines
        // With exceptions turned off, a malformed line gives a discarded value, which is dropped
        // below instead of throwing on the reader thread.
        auto j = nlohmann::json::parse(buf, nullptr, false);
        std::lock_guard lk(mu);
        if (!j.is_discarded()) lines.emplace_back(Clock::now(), std::move(j));
      }
      ::pclose(f);
      std::lock_guard lk(mu);
      // Taken after `pclose`, which waits for the command to exit, so this is slightly later than
      // the service's last moment.
      ended = Clock::now();
    });
  }
  void wait() {
    if (reader.joinable()) reader.join();
  }
};

using LanNet = NetnsFixture;

// A device that hears another's announcement in a window stays quiet in it, so each of the two
// announces in some cycles only: the second runs for several cycles.
TEST_F(LanNet, TwoServicesSeeEachOtherAndExpireOneThatStops) {
  const std::string peer = LANBEACON_PEER_PATH;
  Child first, second;
  // The first service outlives the second by about 4 s. That leaves room to see the expiry, due
  // within roughly 2.1 s + 0.86 s = 2.96 s of silence.
  first.start("ip netns exec " + a + " " + peer + " --name vorn --peer-id aaaa --port 7001 --seconds 8");
  second.start("ip netns exec " + b + " " + peer +
               " --name vorn --peer-id bbbb --port 7002 --txt relay=r1 --txt flag --seconds 4");
  second.wait();
  first.wait();
  std::lock_guard lk(first.mu);
  // Points into `first.lines`, which no longer grows because the reader has been joined.
  const nlohmann::json* seen = nullptr;
  Clock::time_point expired_at{};
  for (const auto& [at, j] : first.lines) {
    if (j["peer_id"] != "bbbb") continue;
    // Keeps the first sighting but the last expiry, so the timing below is measured from the final
    // disappearance.
    if (j["event"] == "seen" && !seen) seen = &j;
    if (j["event"] == "expired") expired_at = at;
  }
  ASSERT_NE(seen, nullptr) << "the first service never saw the second";
  // One address only: the veth's, paired with the announced port. The loopback address must not
  // show up.
  EXPECT_EQ((*seen)["addresses"], nlohmann::json::array({subnet + ".2:7002"}));
  // `--txt flag` has no equals sign, so it travels as a key without a value and is printed as
  // null, not as an empty string.
  EXPECT_EQ((*seen)["txt"], nlohmann::json({{"flag", nullptr}, {"relay", "r1"}}));
  ASSERT_NE(expired_at, Clock::time_point{}) << "the stopped service was never expired";
  // Silent for the expiry time of 2.1 s, noticed at the next tick (0.86 s), with room for the
  // process's exit and the scheduler.
  const auto after_stop = std::chrono::duration_cast<std::chrono::milliseconds>(expired_at - second.ended);
  // 2100 + 865 + 500 gives a limit of 3465 ms.
  EXPECT_LT(after_stop, 2100ms + 865ms + 500ms) << after_stop.count();
}

// Checks a start refused for its peer ID, a start that cannot bind, and a handle dropped after a
// good start. After each, the namespace's socket table must hold nothing on the mDNS port.
TEST_F(LanNet, StartFailuresAndDroppedHandlesLeaveNoSocketOpen) {
  auto rt = runtime::Runtime::create({.worker_threads = 2}).value();
  auto config = [](std::string id) {
    lanbeacon::DiscoveryConfig c;
    c.name = "vorn";
    c.peer_id = std::move(id);
    return c;
  };
  // `spawn` is called on the thread that entered the namespace, because a socket belongs to the
  // namespace of the thread that creates it. The runtime's workers were started outside it.
  in_netns(a, [&] {
    for (std::size_t length : {58u, 64u}) {
      auto h = lanbeacon::spawn(config(std::string(length, 'p')), rt->handle());
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().text, "Cannot construct name from peer ID " + std::string(length, 'p'));
    }
    EXPECT_EQ(mdns_sockets(a), 0);
    // 57 characters is the accepted side of the limit, and 58 above is the first length refused.
    auto h = lanbeacon::spawn(config(std::string(57, 'p')), rt->handle());
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(mdns_sockets(a), 3);  // wildcard IPv4 and IPv6, and the veth's interface socket
    { auto dropped = std::move(*h); }
    int left = -1;
    // The sockets close some time after the handle goes, so the count is polled, at most 50 times
    // 20 ms apart. `left` keeps the last count for the failure message.
    for (int i = 0; i < 50 && (left = mdns_sockets(a)) != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(left, 0) << "sockets still open 1 s after the handle was dropped";
  });
  in_netns(lonely, [&] {
    auto h = lanbeacon::spawn(config("p"), rt->handle());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text, "Cannot bind to IPv4 or IPv6");
    EXPECT_EQ(mdns_sockets(lonely), 0);
  });
}

// One device: a QUIC endpoint on 0.0.0.0 and its LAN lookup, made inside a namespace.
struct Device {
  // Declared first so that it is destroyed last, after the subscription and the lookup built on
  // its address lookup.
  std::shared_ptr<peernet::Endpoint> endpoint;
  std::shared_ptr<sync::LanAddressLookup> lan;
  // Null when the lookup could not be made.
  std::unique_ptr<peernet::DiscoverySubscription> events;
};

// Must run inside `in_netns`, so that the sockets opened here land in the device's namespace. Each
// device needs its own `seed`: the seed fills the secret key, and equal seeds would give both
// devices the same endpoint key.
Device make_device(runtime::Runtime& rt, std::uint8_t seed) {
  Device d;
  peernet::SecretKey secret;
  secret.seed.fill(seed);
  d.endpoint =
      peernet::make_quic_endpoint(rt.handle().executor(), secret, {std::string(peernet::kProbeProtocol)}).value();
  sync::LanLookupOptions options;
  options.bound = *peernet::local_address(*d.endpoint);
  options.relay = "https://relay.example/";
  options.watch_addresses = false;
  auto made = sync::lan_address_lookup(rt.handle(), *d.endpoint->address_lookup(), d.endpoint->key(), options);
  // An `ASSERT` cannot be used in a function that returns a value. A failure leaves `lan` null,
  // and the caller checks for that.
  EXPECT_TRUE(made) << made.error();
  if (made) {
    d.lan = *made;
    // Subscribing here, before the test makes the second device, means the first cannot miss that
    // device's discovery.
    d.events = d.lan->subscribe();
  }
  return d;
}

TEST_F(LanNet, LookupsDiscoverEachOtherAndTheEndpointDialsByKeyAlone) {
  auto rt = runtime::Runtime::create({.worker_threads = 2}).value();
  Device one, two;
  in_netns(a, [&] { one = make_device(*rt, 1); });
  in_netns(b, [&] { two = make_device(*rt, 2); });
  // A failed assertion inside the `in_netns` lambdas ends only the lambda, so the test has to
  // check again before going on.
  ASSERT_TRUE(one.lan && two.lan);
  const std::uint16_t port_two = peernet::local_address(*two.endpoint)->port();

  // Serves one connection at a time, holding each until it closes. The endpoint is a parameter, so
  // the coroutine owns its own reference to it.
  auto accept_one = [](std::shared_ptr<peernet::Endpoint> ep) -> asio::awaitable<void> {
    for (;;) {
      auto inc = co_await ep->accept();
      if (!inc) co_return;
      auto conn = co_await (*inc)->accept();
      if (conn) co_await (*conn)->closed();
    }
  };
  auto server = rt->handle().spawn(accept_one(two.endpoint));

  auto discovered =
      rt->block_on([](Device& d, peernet::EndpointKey key) -> asio::awaitable<std::optional<peernet::DiscoveryEvent>> {
        for (;;) {
          // The 10 s limit applies to each event, not to the whole wait. A timeout and the end of
          // the subscription both give nullopt.
          auto next = co_await runtime::timeout(10s, d.events->next());
          if (!next || !*next) co_return std::nullopt;
          if ((*next)->key == key) co_return **next;
        }
      }(one, two.endpoint->key()));
  ASSERT_TRUE(discovered && *discovered) << "no discovery of the other device";
  EXPECT_EQ((*discovered)->kind, peernet::DiscoveryKind::Discovered);
  ASSERT_EQ((*discovered)->addresses.size(), 1u);
  EXPECT_EQ((*discovered)->addresses[0].udp, asio::ip::udp::endpoint(asio::ip::make_address(subnet + ".2"), port_two));

  auto dialled = rt->block_on([](Device& d, peernet::EndpointKey key) -> asio::awaitable<bool> {
    // No address is passed: the endpoint has to find one through its address lookup, which the LAN
    // lookup was given in `make_device`.
    auto conn = co_await d.endpoint->dial(key, peernet::kProbeProtocol);
    if (conn) (*conn)->close(0, "done");
    co_return conn.has_value();
  }(one, two.endpoint->key()));
  ASSERT_TRUE(dialled);
  EXPECT_TRUE(*dialled) << "the endpoint could not dial the discovered key";

  // The other device stops: its key expires within the expiry time and one tick.
  two.lan->close();
  // Only the lookup has been closed. The second endpoint is still open, so the expiry must come
  // from the missing announcements.
  const auto stopped = Clock::now();
  auto expired = rt->block_on([](Device& d, peernet::EndpointKey key) -> asio::awaitable<bool> {
    for (;;) {
      auto next = co_await runtime::timeout(6s, d.events->next());
      if (!next || !*next) co_return false;
      if ((*next)->key == key && (*next)->kind == peernet::DiscoveryKind::Expired) co_return true;
    }
  }(one, two.endpoint->key()));
  ASSERT_TRUE(expired && *expired) << "the stopped device never expired";
  EXPECT_LT(Clock::now() - stopped, 2100ms + 865ms + 500ms);
  // Expiry must also withdraw the address, or later dials would still try a device that has gone.
  EXPECT_TRUE(one.endpoint->address_lookup()->resolve(two.endpoint->key()).empty());

  // Ends the accept loop before its endpoint is closed. `two.lan` was closed earlier, so only the
  // first lookup remains.
  server.abort();
  one.lan->close();
  rt->block_on([](Device& x, Device& y) -> asio::awaitable<void> {
    co_await x.endpoint->close();
    co_await y.endpoint->close();
  }(one, two));
}

}  // namespace
}  // namespace lanbeacon_test

namespace lanbeacon_test {
namespace {

TEST_F(LanNet, InteroperatesWithPythonZeroconf) {
  if (!sh("/usr/bin/python3 -c 'import zeroconf'")) {
    VORN_SKIP_WITHOUT_PEER("python3-zeroconf is not installed");
  }
  const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/lanbeacon/zeroconf_peer.py";
  Child ours, theirs;
  ours.start("ip netns exec " + a + " " + LANBEACON_PEER_PATH +
             " --name vorn --peer-id aaaa --port 7001 --txt k=v --seconds 4");
  theirs.start("ip netns exec " + b + " /usr/bin/python3 " + script + " " + subnet + ".2 4");
  ours.wait();
  theirs.wait();
  {
    // zeroconf's announcement, compressed, is reported with its address and attributes.
    std::lock_guard lk(ours.mu);
    const nlohmann::json* seen = nullptr;
    for (const auto& [at, j] : ours.lines) {
      // Without a check for an earlier match, the last sighting wins here.
      if (j["peer_id"] == "zz" && j["event"] == "seen") seen = &j;
    }
    ASSERT_NE(seen, nullptr) << "zeroconf's announcement was not reported";
    EXPECT_EQ((*seen)["addresses"], nlohmann::json::array({subnet + ".2:7003"}));
    EXPECT_EQ((*seen)["txt"], nlohmann::json({{"a", "b"}, {"flag", nullptr}}));
  }
  // Ours, as zeroconf's DNSIncoming reads it.
  std::lock_guard lk(theirs.mu);
  // `Child` keeps only JSON lines, so other output does not count. This must stop the test on
  // failure because `lines[0]` is read next.
  ASSERT_EQ(theirs.lines.size(), 1u) << "zeroconf never read our announcement";
  const auto& r = theirs.lines[0].second;
  EXPECT_EQ(r["srv"],
            nlohmann::json::parse(R"([{"name":"aaaa._vorn._udp.local.","port":7001,"server":"aaaa-7001.local."}])"));
  // The leading 03 is the length of the three characters that follow, as TXT records store each
  // string.
  EXPECT_EQ(r["txt"], nlohmann::json::array({"036b3d76"}));  // "k=v"
  EXPECT_EQ(r["a"], nlohmann::json::array({subnet + ".1"}));
  EXPECT_EQ(r["classes"], nlohmann::json::array({1}));
  EXPECT_EQ(r["unique"], nlohmann::json::array({false}));
  EXPECT_EQ(r["ttls"], nlohmann::json::array({0}));
}

}  // namespace
}  // namespace lanbeacon_test
