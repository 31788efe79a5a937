/*
 * Tests how an address lookup merges what several sources publish about a key and reports changes
 * to a subscriber. Sources publish and expire addresses, resolve() returns the merged list, and
 * the subscription yields an event when a key first becomes known or is no longer known to any
 * source. Closing the lookup ends the subscription once the queued events have been read.
 */
#include <thread>

#include "harness.hpp"

namespace peertest {
namespace {

PeerAddress addr(unsigned short port) {
  return PeerAddress{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)};
}

TEST(AddressLookup, SourcesFeedResolveAndTheSubscriptionSeesDiscoveredThenExpired) {
  asio::io_context io;
  auto lookup = AddressLookup::create();
  auto sub = lookup->subscribe(io.get_executor());
  auto k1 = public_key_of(secret(1)), k2 = public_key_of(secret(2));
  auto fixed = lookup->add_source("static");
  auto lan = lookup->add_source("lan");
  fixed->publish(k1, {addr(1000)});
  lan->publish(k1, {addr(1000), addr(2000)});  // already known: no second event
  lan->publish(k2, {addr(3000)});
  EXPECT_EQ(lookup->resolve(k1), (std::vector<PeerAddress>{addr(1000), addr(2000)}));
  lan->expire(k1);  // the static source still knows k1
  EXPECT_EQ(lookup->resolve(k1), (std::vector<PeerAddress>{addr(1000)}));
  fixed->expire(k1);
  EXPECT_TRUE(lookup->resolve(k1).empty());
  lan.reset();  // withdrawing a source expires what only it knew
  // The close comes before any event is read, yet the loop below still gets all four; it ends only
  // because next() then returns nothing.
  lookup->close();

  std::vector<std::pair<DiscoveryKind, EndpointKey>> seen;
  run(io, [&]() -> asio::awaitable<void> {
    while (auto e = co_await sub->next()) seen.emplace_back(e->kind, e->key);
  });
  // Expiring k1 in one source of two leaves no trace here; only the second expiry does.
  std::vector<std::pair<DiscoveryKind, EndpointKey>> want = {{DiscoveryKind::Discovered, k1},
                                                             {DiscoveryKind::Discovered, k2},
                                                             {DiscoveryKind::Expired, k1},
                                                             {DiscoveryKind::Expired, k2}};
  EXPECT_EQ(seen, want);
}

TEST(AddressLookup, ASubscriberWaitsForEventsPublishedFromAnotherThread) {
  asio::io_context io;
  auto lookup = AddressLookup::create();
  auto sub = lookup->subscribe(io.get_executor());
  auto src = lookup->add_source("static");
  auto k = public_key_of(secret(5));
  // Publishing may happen before or after the first next() starts to wait; both orders must give
  // the same two results.
  std::thread t([&] {
    src->publish(k, {addr(4000)});
    lookup->close();
  });
  std::optional<DiscoveryEvent> first, second;
  run(io, [&]() -> asio::awaitable<void> {
    first = co_await sub->next();
    second = co_await sub->next();
  });
  t.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, DiscoveryKind::Discovered);
  EXPECT_EQ(first->addresses, std::vector<PeerAddress>{addr(4000)});
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace peertest
