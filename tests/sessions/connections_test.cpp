// The accept loop's routes and the identity probes.

#include <gtest/gtest.h>

#include "crdt/device.hpp"
#include "harness.hpp"
#include "sync/manager/helpers/probe.hpp"
#include "util/log.hpp"

namespace vorn::sessions_test {
namespace {

bool logged(const log::Capture& capture, const std::string& message) {
  return eventually([&] {
    for (const auto& e : capture.entries()) {
      if (e.message == message) return true;
    }
    return false;
  });
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ProbeReply, ReadsPayloadObjectsElseTrimmedText) {
  struct Case {
    std::string bytes;
    std::optional<sync::ProbeIdentity> identity;
  };
  const std::vector<Case> cases = {
      {R"({"device_name":"host","user_label":"Ann","user_handle":null,"user_name":"Ann"})",
       sync::ProbeIdentity{"host", "Ann", std::nullopt, "Ann", true}},
      {R"({"device_name":"abcd1234","user_label":null,"user_handle":null,"user_name":null})",
       sync::ProbeIdentity{"abcd1234", "abcd1234", std::nullopt, std::nullopt, false}},
      {" \n{\"device_name\":\"h\",\"user_handle\":\"@h\",\"extra\":1}\t", sync::ProbeIdentity{"h", "h", "@h", {}, false}},
      {"Bob", sync::ProbeIdentity{"Bob", "Bob", std::nullopt, "Bob", true}},
      {"  Bob \r\n", sync::ProbeIdentity{"Bob", "Bob", std::nullopt, "Bob", true}},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      // No string device name, or a field of the wrong type: the whole text is the name.
      {R"({"device_name":5})", sync::ProbeIdentity{R"({"device_name":5})", R"({"device_name":5})", {}, R"({"device_name":5})", true}},
      {R"({"device_name":"x","user_label":3})",
       sync::ProbeIdentity{R"({"device_name":"x","user_label":3})", R"({"device_name":"x","user_label":3})", {},
                           R"({"device_name":"x","user_label":3})", true}},
      {"\xff" "Bob", sync::ProbeIdentity{"\xef\xbf\xbd" "Bob", "\xef\xbf\xbd" "Bob", {}, "\xef\xbf\xbd" "Bob", true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync::parse_probe_reply(bytes_of(c.bytes)), c.identity) << c.bytes;
  }
}

TEST(ProbeReply, PayloadsAreCompactWithEveryKeyInOrder) {
  EXPECT_EQ(sync::probe_payload_json(sync::withheld_probe_payload(std::string(64, 'a'))),
            R"({"device_name":"aaaaaaaa","user_label":null,"user_handle":null,"user_name":null})");
  EXPECT_EQ(sync::probe_payload_json({"h \"1\"", "L", std::nullopt, "L"}),
            R"({"device_name":"h \"1\"","user_label":"L","user_handle":null,"user_name":"L"})");
}

// A bare endpoint whose side of a connection the test scripts.
struct RawPeer {
  peernet::SecretKey secret;
  std::shared_ptr<peernet::Endpoint> endpoint;
  std::unique_ptr<peernet::AddressSource> addresses;
};

class Connections : public TwoDevices, public ::testing::WithParamInterface<Transport> {
 protected:
  Device c;
  RawPeer raw;

  void SetUp() override {
    start(a, 1, false, "", "", GetParam());
    start(b, 2, false, "", "", GetParam());
    discover(a, b);
    raw.secret.seed.fill(9);
    std::vector<std::string> protocols{std::string(peernet::kSyncProtocol), std::string(peernet::kProbeProtocol)};
    if (GetParam() == Transport::Memory) {
      raw.endpoint = net->make_endpoint(raw.secret, protocols).value();
    } else {
      peernet::QuicConfig config;
      config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
      raw.endpoint = peernet::make_quic_endpoint(rt->handle().executor(), raw.secret, protocols, config).value();
      raw.addresses = raw.endpoint->address_lookup()->add_source("static");
      raw.addresses->publish(b.endpoint->key(), {peernet::PeerAddress{*peernet::local_address(*b.endpoint)}});
    }
  }

  ~Connections() override {
    if (c.accept_task.valid()) c.accept_task.abort();
    for (auto* endpoint : {&c.endpoint, &raw.endpoint}) {
      if (*endpoint) (void)rt->block_on(close_endpoint(*endpoint));
    }
  }

  std::shared_ptr<peernet::Connection> raw_dial(const Device& to, std::string_view protocol) {
    auto dial = [&]() -> asio::awaitable<peernet::Result<std::shared_ptr<peernet::Connection>>> {
      co_return co_await raw.endpoint->dial(to.endpoint->key(), protocol);
    };
    auto connection = run(dial());
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message);
    return connection ? *connection : nullptr;
  }

  void probe(Device& from, const Device& to) {
    auto task = rt->handle().spawn(sync::probe_peer(sync::probe_context_for(*from.manager), to.id(), to.endpoint->key()));
    ASSERT_TRUE(task.join_blocking().has_value());
  }
};

TEST_P(Connections, AnUntrustedPeerGetsTheShortNameOnlyAndIsNotRecordedWhileUndiscovered) {
  log::Capture capture;
  probe(a, b);
  ASSERT_TRUE(a.events.wait_for("sync-peer-updated"));
  const std::string short_b = b.id().substr(0, 8);
  EXPECT_EQ(util::write_json_compact(a.events.of("sync-peer-updated")[0]),
            R"({"peer_id":")" + b.id() + R"(","short_name":")" + short_b + R"(","device_name":")" + short_b +
                R"(","user_label":")" + short_b + R"(","user_handle":null,"user_name":null})");
  EXPECT_TRUE(logged(capture, "probe_peer: withholding our identity (not a trusted peer) to " + b.id()));
  EXPECT_TRUE(logged(capture, "probe_peer: " + b.id() + " identified as '" + short_b + "' (device: '" + short_b +
                                  "', disclosed=false)"));
  EXPECT_TRUE(logged(capture, "handle_probe_incoming: withholding our identity from " + a.id() + " (not a trusted peer)"));
  EXPECT_TRUE(logged(capture, "handle_probe_incoming: peer " + a.id() +
                                  " not in our discovered list yet (they probed us first)"));
  EXPECT_EQ(b.events.count("sync-peer-updated"), 0u);

  // A name already held is kept when a probe discloses nothing.
  probe(a, b);
  EXPECT_TRUE(logged(capture, "record_probe_identity: keeping the name we hold for " + b.id() +
                                  "; this probe disclosed nothing"));
  EXPECT_EQ(a.events.count("sync-peer-updated"), 1u);
}

TEST_P(Connections, TrustedPeersExchangeHostAndDeviceNames) {
  trust(a, b);
  trust(b, a);
  discover(b, a);
  probe(a, b);
  ASSERT_TRUE(a.events.wait_for("sync-peer-updated") && b.events.wait_for("sync-peer-updated"));
  const util::Json at_a = a.events.of("sync-peer-updated")[0];
  const util::Json at_b = b.events.of("sync-peer-updated")[0];
  EXPECT_EQ(at_a["device_name"], crdt::host_device_name());
  EXPECT_EQ(at_a["user_label"], "device-2");
  EXPECT_EQ(at_a["user_name"], "device-2");
  EXPECT_TRUE(at_a["user_handle"].is_null());
  EXPECT_EQ(at_b["user_label"], "device-1");
  auto labels = b.manager->peers->user_labels.try_lock();
  EXPECT_EQ((**labels)[a.id()], "device-1");

  // Once the person disconnects a trusted peer, it is told the short name only.
  {
    auto set = b.manager->peers->explicitly_disconnected.try_lock();
    (*set)->insert(a.id());
  }
  log::Capture capture;
  probe(a, b);
  EXPECT_TRUE(logged(capture, "probe_payload_for: withholding identity from " + a.id() + " (explicitly disconnected)"));
  EXPECT_TRUE(logged(capture, "probe_peer: " + b.id() + " identified as '" + b.id().substr(0, 8) + "' (device: '" +
                                  b.id().substr(0, 8) + "', disclosed=false)"));
}

TEST_P(Connections, TierTwoFromAnUntrustedPeerReachesTheServerWhichRefusesIt) {
  if (GetParam() == Transport::Memory) GTEST_SKIP() << "covered over QUIC";
  log::Capture capture;
  auto dial = [&]() -> asio::awaitable<peernet::Result<std::shared_ptr<peernet::Connection>>> {
    co_return co_await a.endpoint->dial(b.endpoint->key(), peernet::kTier2Protocol);
  };
  auto connection = run(dial());
  ASSERT_TRUE(connection.has_value());
  EXPECT_TRUE(logged(capture, "accept_loop: routing as tier-2 chunk server"));
  EXPECT_TRUE(logged(capture, "refusing a chunk connection from a peer that is not trusted"));
}

TEST_P(Connections, ADisconnectedPeersSyncConnectionIsClosedWithoutAnEvent) {
  {
    auto set = b.manager->peers->explicitly_disconnected.try_lock();
    (*set)->insert(raw.endpoint->id());
  }
  log::Capture capture;
  auto connection = raw_dial(b, peernet::kSyncProtocol);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(logged(capture, "accept_loop: peer " + raw.endpoint->id() + " was explicitly disconnected. Ignoring."));
  auto closed = [&]() -> asio::awaitable<peernet::Error> { co_return co_await connection->closed(); };
  (void)run(closed());
  EXPECT_EQ(b.events.count("sync-peer-connected"), 0u);
  for (const auto& e : capture.entries()) EXPECT_NE(e.message, "accept_loop: peer " + raw.endpoint->id() + " trusted=false");
}

// An open PIN prompt holds up neither a trusted peer nor the loop; a second pairing meanwhile is
// turned away.
TEST_P(Connections, APinPromptHoldsNoOtherConnectionAndASecondPairingIsRefused) {
  auto pairing = connect(a, b.id());
  ASSERT_TRUE(b.events.wait_for("sync-pin-verify"));
  start(c, 3, false, "", "", GetParam());
  discover(c, b);
  trust(c, b);
  trust(b, c);
  auto trusted = connect(c, b.id());
  auto joined = trusted.join_blocking();
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->has_value()) << joined->error();
  ASSERT_TRUE(b.events.wait_for("sync-peer-connected"));
  EXPECT_EQ(b.events.of("sync-peer-connected")[0]["peer_id"], c.id());

  log::Capture capture;
  auto second = raw_dial(b, peernet::kSyncProtocol);
  ASSERT_TRUE(second);
  EXPECT_TRUE(logged(capture, "accept_loop: PIN flow error for " + raw.endpoint->id() +
                                  ": another pairing is waiting for an answer"));
  auto closed = [&]() -> asio::awaitable<peernet::Error> { co_return co_await second->closed(); };
  (void)run(closed());
  EXPECT_EQ(b.events.count("sync-pin-verify"), 1u);

  // The first pairing goes on to the end.
  ASSERT_TRUE(respond_pin(a, b.id(), true).has_value());
  ASSERT_TRUE(respond_pin(b, a.id(), true).has_value());
  auto outcome = pairing.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error();
}

// The answering side of a peer that never writes gives up after the idle time and answers anyway.
TEST_P(Connections, AProberThatNeverWritesIsAnsweredAfterTheIdleTime) {
  log::Capture capture;
  auto connection = raw_dial(b, peernet::kProbeProtocol);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(logged(capture, "handle_probe_incoming: got probe from " + raw.endpoint->id()));
  auto reply = rt->handle().spawn([](std::shared_ptr<peernet::Connection> conn) -> asio::awaitable<std::string> {
    auto stream = co_await conn->accept_uni();
    if (!stream) co_return "accept_uni: " + stream.error().message;
    auto bytes = co_await (*stream)->read_to_end(512);
    if (!bytes) co_return "read: " + bytes.error().message;
    co_return std::string(bytes->begin(), bytes->end());
  }(connection));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::seconds(29));
  EXPECT_FALSE(reply.is_finished());
  clock->advance(std::chrono::seconds(1));
  auto text = reply.join_blocking();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, sync::probe_payload_json(sync::withheld_probe_payload(b.id())));
  EXPECT_TRUE(logged(capture, "handle_probe_incoming: accept_uni failed: no stream within the idle time"));
  EXPECT_TRUE(logged(capture, "handle_probe_incoming: " + raw.endpoint->id() + " sent no identity; nothing to record"));
}

// What the dialling side makes of the replies of a scripted answering peer.
TEST_P(Connections, TheDiallingSideRefusesLongAndEmptyRepliesAndReadsPlainText) {
  struct Case {
    std::string reply;
    std::string line;  // after "probe_peer: "
    std::optional<std::string> name;
  };
  const std::string id = raw.endpoint->id();
  const std::vector<Case> cases = {
      {std::string(513, 'x'), "read failed for " + id + ": ", std::nullopt},
      {"", id + " sent an empty payload (keeping the name we hold)", std::nullopt},
      {"Bob", id + " identified as 'Bob' (device: 'Bob', disclosed=true)", "Bob"},
  };
  std::unique_ptr<peernet::AddressSource> route;
  if (GetParam() == Transport::Quic) {
    route = a.endpoint->address_lookup()->add_source("raw");
    route->publish(raw.endpoint->key(), {peernet::PeerAddress{*peernet::local_address(*raw.endpoint)}});
  }
  for (const Case& c : cases) {
    auto answer = [](std::shared_ptr<peernet::Endpoint> endpoint, std::string reply) -> asio::awaitable<void> {
      auto incoming = co_await endpoint->accept();
      if (!incoming) co_return;
      auto connection = co_await (*incoming)->accept();
      if (!connection) co_return;
      auto in = co_await (*connection)->accept_uni();
      if (in) (void)co_await (*in)->read_to_end(512);
      auto out = co_await (*connection)->open_uni();
      if (!out) co_return;
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
      (void)co_await (*out)->write_all(bytes);
      (void)co_await (*out)->finish();
      (void)co_await (*connection)->closed();
    };
    auto answering = rt->handle().spawn(answer(raw.endpoint, c.reply));
    log::Capture capture;
    const std::size_t before = a.events.count("sync-peer-updated");
    auto task = rt->handle().spawn(sync::probe_peer(sync::probe_context_for(*a.manager), id, raw.endpoint->key()));
    ASSERT_TRUE(task.join_blocking().has_value());
    bool seen = false;
    for (const auto& e : capture.entries()) seen = seen || e.message.starts_with("probe_peer: " + c.line);
    EXPECT_TRUE(seen) << c.line;
    if (c.name) {
      ASSERT_EQ(a.events.count("sync-peer-updated"), before + 1);
      const util::Json event = a.events.of("sync-peer-updated").back();
      EXPECT_EQ(event["device_name"], *c.name);
      EXPECT_EQ(event["user_label"], *c.name);
      EXPECT_EQ(event["user_name"], *c.name);
    } else {
      EXPECT_EQ(a.events.count("sync-peer-updated"), before);
    }
    answering.abort();
    (void)answering.join_blocking();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Connections, ::testing::Values(Transport::Memory, Transport::Quic),
                         [](const auto& info) { return info.param == Transport::Memory ? "Memory" : "Quic"; });

}  // namespace
}  // namespace vorn::sessions_test

namespace vorn::sessions_test {
namespace {

class Reconnecting : public TwoDevices {};

// A trusted peer that is gone: its attempts come on the passes 1 s after queueing, then 2, 4, 8,
// 16, 32 and 60 s after each failure; after the tenth failure the entry goes without a word.
TEST_F(Reconnecting, FailedDialsBackOffAndTheTenthEndsTheEntrySilently) {
  start(a, 1, false);
  pumping = false;  // this test moves the clock itself
  pump.join();
  pump = std::thread([] {});
  peernet::SecretKey gone;
  gone.seed.fill(77);
  const peernet::EndpointKey key = [&] {
    auto endpoint = net->make_endpoint(gone, {std::string(peernet::kSyncProtocol)}).value();
    return endpoint->key();
  }();
  const std::string peer = key.to_hex();
  {
    auto trusted = a.manager->peers->trusted.try_lock();
    (*trusted)->insert(peer);
  }
  const runtime::Instant start_time = clock->now();
  {
    auto queue = a.manager->peers->reconnect_queue.try_lock();
    (**queue)[peer] = sync::ReconnectEntry{start_time + 1s, key, 0};
  }
  log::Capture capture;
  auto loop = rt->handle().spawn(sync::reconnect_loop(a.manager));
  std::vector<long> attempt_at;  // seconds after queueing
  auto attempts_logged = [&] {
    std::size_t n = 0;
    for (const auto& e : capture.entries()) n += e.message.starts_with("Reconnect attempt ");
    return n;
  };
  while (clock->now() - start_time < 400s) {
    ASSERT_TRUE(clock->wait_for_timers(1));
    std::this_thread::sleep_for(5ms);  // a failed dial of the twin settles at once
    const long at = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start_time).count();
    while (attempt_at.size() < attempts_logged()) attempt_at.push_back(at);
    clock->advance_to_next_timer();
  }
  loop.abort();
  (void)loop.join_blocking();
  EXPECT_EQ(attempt_at, (std::vector<long>{1, 3, 7, 15, 31, 63, 123, 183, 243, 303}));
  auto queue = a.manager->peers->reconnect_queue.try_lock();
  EXPECT_FALSE((*queue)->contains(peer));
  for (const auto& e : capture.entries()) EXPECT_EQ(e.message.find("gave up"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace vorn::sessions_test
