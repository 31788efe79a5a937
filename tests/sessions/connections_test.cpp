// The accept loop's routes and the identity probes.

#include <gtest/gtest.h>

#include "crdt/device.hpp"
#include "harness.hpp"
#include "runtime/mpsc.hpp"
#include "support/locked.hpp"
#include "sync/service/background.hpp"
#include "sync/service/probe.hpp"
#include "sync/session/helpers.hpp"
#include "util/log.hpp"

namespace vorn::sessions_test {
namespace {

// Polls until an entry equals the whole message. The lines looked for are often written by the
// other device's tasks, which may still be running when the call under test has returned, so a
// single look could come too early.
bool logged(const log::Capture& capture, const std::string& message) {
  return eventually([&] {
    for (const auto& e : capture.entries()) {
      if (e.message == message) return true;
    }
    return false;
  });
}

// The span only points into the text, so the caller's string must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The last field tells whether the peer disclosed itself: it follows the user name, so an object
// with just a handle leaves it false. A missing label falls back to the device name. Plain text
// fills device name, label and user name alike, and a reply of nothing but white space gives no
// identity. The invalid byte 0xff turns into the replacement character instead of failing the
// parse.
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
      {" \n{\"device_name\":\"h\",\"user_handle\":\"@h\",\"extra\":1}\t",
       sync::ProbeIdentity{"h", "h", "@h", {}, false}},
      {"Bob", sync::ProbeIdentity{"Bob", "Bob", std::nullopt, "Bob", true}},
      {"  Bob \r\n", sync::ProbeIdentity{"Bob", "Bob", std::nullopt, "Bob", true}},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      // No string device name, or a field of the wrong type: the whole text is the name.
      {R"({"device_name":5})",
       sync::ProbeIdentity{R"({"device_name":5})", R"({"device_name":5})", {}, R"({"device_name":5})", true}},
      {R"({"device_name":"x","user_label":3})", sync::ProbeIdentity{R"({"device_name":"x","user_label":3})",
                                                                    R"({"device_name":"x","user_label":3})",
                                                                    {},
                                                                    R"({"device_name":"x","user_label":3})",
                                                                    true}},
      {"\xff"
       "Bob",
       sync::ProbeIdentity{"\xef\xbf\xbd"
                           "Bob",
                           "\xef\xbf\xbd"
                           "Bob",
                           {},
                           "\xef\xbf\xbd"
                           "Bob",
                           true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync::parse_probe_reply(bytes_of(c.bytes)), c.identity) << c.bytes;
  }
}

TEST(ProbeReply, PayloadsAreCompactWithEveryKeyInOrder) {
  // A withheld payload carries the first 8 characters of the 64-character id as its device name.
  // Absent values are written as null, so the set of keys is the same whether or not anything is
  // disclosed.
  EXPECT_EQ(sync::probe_payload_json(sync::withheld_probe_payload(std::string(64, 'a'))),
            R"({"device_name":"aaaaaaaa","user_label":null,"user_handle":null,"user_name":null})");
  EXPECT_EQ(sync::probe_payload_json({"h \"1\"", "L", std::nullopt, "L"}),
            R"({"device_name":"h \"1\"","user_label":"L","user_handle":null,"user_name":"L"})");
}

// A bare endpoint whose side of a connection the test scripts.
struct RawPeer {
  peernet::SecretKey secret;
  std::shared_ptr<peernet::Endpoint> endpoint;
  // Set over QUIC only; the memory transport is given no addresses and leaves this null.
  std::unique_ptr<peernet::AddressSource> addresses;
};

// Runs each case over both transports. Device a has discovered b but not the other way round, and
// neither trusts the other until a test says so. The raw peer has an endpoint but no manager, so
// nothing answers on its side unless the test does.
class Connections : public TwoDevices, public ::testing::WithParamInterface<Transport> {
 protected:
  // Started by one test only, so the teardown has to cope with it being empty.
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
      // Port 0 lets the system pick a free port, which is why addresses are read back from the
      // bound endpoint through local_address.
      config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
      raw.endpoint = peernet::make_quic_endpoint(rt->handle().executor(), raw.secret, protocols, config).value();
      raw.addresses = raw.endpoint->address_lookup()->add_source("static");
      // The raw peer learns b's address only. A test in which a dials the raw peer has to publish
      // that route itself.
      raw.addresses->publish(b.endpoint->key(), {peernet::PeerAddress{*peernet::local_address(*b.endpoint)}});
    }
  }

  // Closing an endpoint runs a coroutine on the runtime, so c and the raw peer are closed before
  // stop_all. The accept task of c is aborted first so that it is not left accepting on an
  // endpoint that is being closed.
  ~Connections() override {
    if (c.accept_task.valid()) c.accept_task.abort();
    // The loop goes over pointers to the shared pointers because either one may be null, when c
    // was not started or the set-up stopped early.
    for (auto* endpoint : {&c.endpoint, &raw.endpoint}) {
      if (*endpoint) (void)rt->block_on(close_endpoint(*endpoint));
    }
    stop_all();
  }

  // Dials and waits for the result. A failure is reported here and gives null, so callers must
  // check the pointer before they use it.
  std::shared_ptr<peernet::Connection> raw_dial(const Device& to, std::string_view protocol) {
    // The coroutine reaches its captures through this lambda object, which therefore has to stay
    // alive until run has returned the result.
    auto dial = [&]() -> asio::awaitable<peernet::Result<std::shared_ptr<peernet::Connection>>> {
      co_return co_await raw.endpoint->dial(to.endpoint->key(), protocol);
    };
    auto connection = run(dial());
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message);
    return connection ? *connection : nullptr;
  }

  // Returns once the dialling side is done; the answering side may still be at work, so its log
  // lines have to be polled for. The assertion only says that the task ended normally, as a probe
  // that fails to read a reply also does.
  void probe(Device& from, const Device& to) {
    auto task =
        rt->handle().spawn(sync::probe_peer(sync::probe_context_for(*from.manager), to.id(), to.endpoint->key()));
    ASSERT_TRUE(task.join_blocking().has_value());
  }
};

TEST_P(Connections, AnUntrustedPeerGetsTheShortNameOnlyAndIsNotRecordedWhileUndiscovered) {
  log::Capture capture;
  probe(a, b);
  ASSERT_TRUE(a.events.wait_for("sync-peer-updated"));
  const std::string short_b = b.id().substr(0, 8);
  // With nothing disclosed, the short name stands in for device name and label, while the user
  // name stays null.
  EXPECT_EQ(util::write_json_compact(a.events.of("sync-peer-updated")[0]),
            R"({"peer_id":")" + b.id() + R"(","short_name":")" + short_b + R"(","device_name":")" + short_b +
                R"(","user_label":")" + short_b + R"(","user_handle":null,"user_name":null})");
  EXPECT_TRUE(logged(capture, "probe_peer: withholding our identity (not a trusted peer) to " + b.id()));
  EXPECT_TRUE(logged(capture, "probe_peer: " + b.id() + " identified as '" + short_b + "' (device: '" + short_b +
                                  "', disclosed=false)"));
  EXPECT_TRUE(
      logged(capture, "handle_probe_incoming: withholding our identity from " + a.id() + " (not a trusted peer)"));
  EXPECT_TRUE(logged(capture, "handle_probe_incoming: peer " + a.id() +
                                  " not in our discovered list yet (they probed us first)"));
  // The identity sent by a is not recorded, since b has not discovered a. The log line waited for
  // just above makes sure that b has got as far as that decision before the count is taken.
  EXPECT_EQ(b.events.count("sync-peer-updated"), 0u);

  // A name already held is kept when a probe discloses nothing.
  probe(a, b);
  // The second probe brings the same short name. It must neither replace the held one nor raise a
  // second event, so the count stays at 1.
  EXPECT_TRUE(logged(capture, "record_probe_identity: keeping the name we hold for " + b.id() +
                                  "; this probe disclosed nothing"));
  EXPECT_EQ(a.events.count("sync-peer-updated"), 1u);
}

TEST_P(Connections, TrustedPeersExchangeHostAndDeviceNames) {
  trust(a, b);
  trust(b, a);
  // Without this, b would answer the probe but not record a, because it records discovered peers
  // only.
  discover(b, a);
  // One probe carries identities both ways: a sends its own first and then reads the reply, so
  // both devices raise an update.
  probe(a, b);
  ASSERT_TRUE(a.events.wait_for("sync-peer-updated") && b.events.wait_for("sync-peer-updated"));
  const util::Json at_a = a.events.of("sync-peer-updated")[0];
  const util::Json at_b = b.events.of("sync-peer-updated")[0];
  EXPECT_EQ(at_a["device_name"], crdt::host_device_name());
  EXPECT_EQ(at_a["user_label"], "device-2");
  EXPECT_EQ(at_a["user_name"], "device-2");
  EXPECT_TRUE(at_a["user_handle"].is_null());
  EXPECT_EQ(at_b["user_label"], "device-1");
  auto labels = test::locked(b.manager->peers->user_labels);
  EXPECT_EQ((**labels)[a.id()], "device-1");

  // Once the person disconnects a trusted peer, it is told the short name only.
  {
    // The lock is let go at the end of this block, before the probe makes b look into the same
    // set.
    auto set = test::locked(b.manager->peers->explicitly_disconnected);
    (*set)->insert(a.id());
  }
  log::Capture capture;
  probe(a, b);
  // Trust is still in place here; the explicit disconnection outweighs it.
  EXPECT_TRUE(logged(capture, "probe_payload_for: withholding identity from " + a.id() + " (explicitly disconnected)"));
  EXPECT_TRUE(logged(capture, "probe_peer: " + b.id() + " identified as '" + b.id().substr(0, 8) + "' (device: '" +
                                  b.id().substr(0, 8) + "', disclosed=false)"));
}

// The tier-2 routing is the QUIC endpoint's own: this case runs over QUIC only.
class ConnectionsOverQuic : public Connections {};

// Neither side trusts the other here. The dial itself succeeds, because the refusal comes after b
// has accepted the connection and handed it to the chunk server.
TEST_P(ConnectionsOverQuic, TierTwoFromAnUntrustedPeerReachesTheServerWhichRefusesIt) {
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
    auto set = test::locked(b.manager->peers->explicitly_disconnected);
    (*set)->insert(raw.endpoint->id());
  }
  log::Capture capture;
  auto connection = raw_dial(b, peernet::kSyncProtocol);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(logged(capture, "accept_loop: peer " + raw.endpoint->id() + " was explicitly disconnected. Ignoring."));
  // Waiting until b has closed the connection gives the checks below their meaning: an event or a
  // log line that is missing by then is not merely late.
  auto closed = [&]() -> asio::awaitable<peernet::Error> { co_return co_await connection->closed(); };
  (void)run(closed());
  EXPECT_EQ(b.events.count("sync-peer-connected"), 0u);
  // This line reports the outcome of the trust check, so its absence shows that the disconnected
  // peer was turned away without going on to pairing.
  for (const auto& e : capture.entries())
    EXPECT_NE(e.message, "accept_loop: peer " + raw.endpoint->id() + " trusted=false");
}

// An open PIN prompt holds up neither a trusted peer nor the loop; a second pairing meanwhile is
// turned away.
TEST_P(Connections, APinPromptHoldsNoOtherConnectionAndASecondPairingIsRefused) {
  // The pairing task is left pending on purpose. From here until both sides answer below, b has an
  // open prompt.
  auto pairing = connect(a, b.id());
  ASSERT_TRUE(b.events.wait_for("sync-pin-verify"));
  start(c, 3, false, "", "", GetParam());
  discover(c, b);
  trust(c, b);
  trust(b, c);
  auto trusted = connect(c, b.id());
  auto joined = trusted.join_blocking();
  // Two results are nested: the outer one says that the task ran to its end, the inner one that
  // the connection was made.
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->has_value()) << joined->error();
  ASSERT_TRUE(b.events.wait_for("sync-peer-connected"));
  // The first event belongs to c although a dialled earlier, since the pairing with a is still
  // unanswered.
  EXPECT_EQ(b.events.of("sync-peer-connected")[0]["peer_id"], c.id());

  log::Capture capture;
  // The raw peer is not trusted by b, so its sync connection goes to the PIN flow, which is taken
  // by a's pairing.
  auto second = raw_dial(b, peernet::kSyncProtocol);
  ASSERT_TRUE(second);
  EXPECT_TRUE(logged(capture, "accept_loop: PIN flow error for " + raw.endpoint->id() +
                                  ": another pairing is waiting for an answer"));
  auto closed = [&]() -> asio::awaitable<peernet::Error> { co_return co_await second->closed(); };
  (void)run(closed());
  // The count is read after the refused connection has closed, so a second prompt would have shown
  // by now.
  EXPECT_EQ(b.events.count("sync-pin-verify"), 1u);

  // The first pairing goes on to the end.
  ASSERT_TRUE(respond_pin(a, b.id(), true).has_value());
  // Both devices have to confirm before the pairing task can end. That it ends well shows that the
  // refused pairing did not disturb the first one.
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
  // The log line proves that b has taken up the probe, so the timer awaited below belongs to its
  // wait for a stream.
  ASSERT_TRUE(logged(capture, "handle_probe_incoming: got probe from " + raw.endpoint->id()));
  // The connection is passed as a parameter, which is kept in the coroutine's own frame. The
  // lambda is a temporary that is gone after this statement, so a capture would be left dangling.
  auto reply = rt->handle().spawn([](std::shared_ptr<peernet::Connection> conn) -> asio::awaitable<std::string> {
    auto stream = co_await conn->accept_uni();
    if (!stream) co_return "accept_uni: " + stream.error().message;
    auto bytes = co_await (*stream)->read_to_end(512);
    if (!bytes) co_return "read: " + bytes.error().message;
    co_return std::string(bytes->begin(), bytes->end());
  }(connection));
  // The idle timer has to be registered before the clock moves, or its 30 s would count from a
  // later start. After 29 s no reply has come; one more second reaches the limit.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::seconds(29));
  EXPECT_FALSE(reply.is_finished());
  clock->advance(std::chrono::seconds(1));
  auto text = reply.join_blocking();
  ASSERT_TRUE(text.has_value());
  // The reply is the withheld form because b does not trust the raw peer. The silence of the
  // prober changes only what b records, which is nothing.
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
  // The first reply has 513 bytes, one more than the 512 that readers in this test accept. Its
  // expected line stops before the error text, which is why lines are compared by their start.
  const std::vector<Case> cases = {
      {std::string(513, 'x'), "read failed for " + id + ": ", std::nullopt},
      {"", id + " sent an empty payload (keeping the name we hold)", std::nullopt},
      {"Bob", id + " identified as 'Bob' (device: 'Bob', disclosed=true)", "Bob"},
  };
  // Declared outside the condition so that the published route lasts through the loop. Over QUIC,
  // a has no other address for the raw peer.
  std::unique_ptr<peernet::AddressSource> route;
  if (GetParam() == Transport::Quic) {
    route = a.endpoint->address_lookup()->add_source("raw");
    route->publish(raw.endpoint->key(), {peernet::PeerAddress{*peernet::local_address(*raw.endpoint)}});
  }
  for (const Case& c : cases) {
    // Captures nothing and takes its arguments by value, because the task may outlast this lambda
    // object. It reads a's identity first, then sends the scripted reply, in the order that the
    // dialling side follows.
    auto answer = [](std::shared_ptr<peernet::Endpoint> endpoint, std::string reply) -> asio::awaitable<void> {
      auto incoming = co_await endpoint->accept();
      if (!incoming) co_return;
      auto connection = co_await (*incoming)->accept();
      if (!connection) co_return;
      auto in = co_await (*connection)->accept_uni();
      if (in) (void)co_await (*in)->read_to_end(512);
      auto out = co_await (*connection)->open_uni();
      if (!out) co_return;
      // The span points into the reply held in the coroutine's frame, which stays valid across the
      // write.
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
      (void)co_await (*out)->write_all(bytes);
      (void)co_await (*out)->finish();
      (void)co_await (*connection)->closed();
    };
    auto answering = rt->handle().spawn(answer(raw.endpoint, c.reply));
    log::Capture capture;
    // Events pile up over the cases on the same device, so each case compares with the count taken
    // before its own probe.
    const std::size_t before = a.events.count("sync-peer-updated");
    auto task = rt->handle().spawn(sync::probe_peer(sync::probe_context_for(*a.manager), id, raw.endpoint->key()));
    // Once the probe has been joined, its own log lines are complete, and the capture can be read
    // once without polling.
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
    // The answering task may still be waiting, for a connection or for its close. It has to be
    // gone before the next case starts another accept on the same endpoint.
    answering.abort();
    (void)answering.join_blocking();
  }
}

// The generator names the cases after their transport, where they would otherwise be numbered.
INSTANTIATE_TEST_SUITE_P(Transports, Connections, ::testing::Values(Transport::Memory, Transport::Quic),
                         [](const auto& info) { return info.param == Transport::Memory ? "Memory" : "Quic"; });
INSTANTIATE_TEST_SUITE_P(Transports, ConnectionsOverQuic, ::testing::Values(Transport::Quic),
                         [](const auto&) { return "Quic"; });

}  // namespace
}  // namespace vorn::sessions_test

namespace vorn::sessions_test {
namespace {

class Reconnecting : public TwoDevices {};

// A trusted peer that is gone: its attempts come on the passes 1 s after queueing, then 2, 4, 8,
// 16, 32 and 60 s after each failure; after the tenth failure the entry goes without a word.
TEST_F(Reconnecting, FailedDialsBackOffAndTheTenthEndsTheEntrySilently) {
  start(a, 1, false);
  // The background thread that moves the clock is stopped and joined first, as it would disturb
  // the exact times checked here. The empty thread that replaces it leaves pump joinable again, as
  // it was before.
  pumping = false;  // this test moves the clock itself
  pump.join();
  pump = std::thread([] {});
  peernet::SecretKey gone;
  gone.seed.fill(77);
  // The endpoint is dropped when the lambda returns, so the key is a real one but nobody answers
  // behind it.
  const peernet::EndpointKey key = [&] {
    auto endpoint = net->make_endpoint(gone, {std::string(peernet::kSyncProtocol)}).value();
    return endpoint->key();
  }();
  const std::string peer = key.to_hex();
  {
    auto trusted = test::locked(a.manager->peers->trusted);
    (*trusted)->insert(peer);
  }
  const runtime::Instant start_time = clock->now();
  {
    // Due in 1 s with no attempts counted, which gives the first dial at second 1.
    auto queue = test::locked(a.manager->peers->reconnect_queue);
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
  // The loop's pass is over, every dial of it ended, once its next wake-up is a pass away: while
  // a dial runs, the only timer is the dial's time limit (moving the clock to it would time the
  // dial out).
  auto loop_asleep = [&] { return clock->next_timer() == clock->now() + a.manager->settings.reconnect_pass; };
  // The tenth failure comes at 303 s, and another 60 s delay would end at 363 s. Running on to 400
  // s would therefore show an eleventh attempt.
  while (clock->now() - start_time < 400s) {
    ASSERT_TRUE(eventually(loop_asleep));
    // The clock has not moved since the pass ended, so attempts logged since the last round belong
    // to this second.
    const long at = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start_time).count();
    while (attempt_at.size() < attempts_logged()) attempt_at.push_back(at);
    clock->advance_to_next_timer();
  }
  loop.abort();
  (void)loop.join_blocking();
  // Each time is the one before plus the next delay: 1, then 1 + 2 = 3, 3 + 4 = 7, and so on up to
  // 63, after which every step is 60.
  EXPECT_EQ(attempt_at, (std::vector<long>{1, 3, 7, 15, 31, 63, 123, 183, 243, 303}));
  // The result may hold no lock, so the first star opens it and the next access goes through the
  // guard to the map.
  auto queue = test::locked(a.manager->peers->reconnect_queue);
  EXPECT_FALSE((*queue)->contains(peer));
  for (const auto& e : capture.entries()) EXPECT_EQ(e.message.find("gave up"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace vorn::sessions_test

namespace vorn::sessions_test {
namespace {

// Takes a single look and compares only the start of a message. Unlike logged, it does not wait,
// so it suits lines that are expected to be absent or whose writer is known to be done.
bool has_line(const log::Capture& capture, std::string_view start) {
  for (const auto& e : capture.entries()) {
    if (e.message.starts_with(start)) return true;
  }
  return false;
}

// Reconnect entries the pass must let go without a dial: given up (due, or not yet due), connected
// meanwhile, disconnected by the person.
TEST_F(Reconnecting, APassDropsExhaustedConnectedAndDisconnectedEntriesWithoutDialling) {
  start(a, 1, false);
  pumping = false;
  pump.join();
  pump = std::thread([] {});
  std::vector<std::string> peers;
  std::vector<peernet::EndpointKey> keys;
  for (std::uint8_t seed = 60; seed < 64; ++seed) {
    peernet::SecretKey secret;
    secret.seed.fill(seed);
    keys.push_back(peernet::public_key_of(secret));
    peers.push_back(keys.back().to_hex());
  }
  // These references point into the vector, which must not grow after this point.
  const std::string& exhausted = peers[0];
  const std::string& exhausted_later = peers[1];
  const std::string& connected_meanwhile = peers[2];
  const std::string& disconnected = peers[3];
  const runtime::Instant now = clock->now();
  {
    // Ten attempts is the limit. The entry due in 1 s is given up with a log line, while the one
    // due in 50 s leaves in the same pass without one. The block also holds the other two locks
    // and releases them together before the loop starts.
    auto queue = test::locked(a.manager->peers->reconnect_queue);
    (**queue)[exhausted] = sync::ReconnectEntry{now + 1s, keys[0], 10};
    (**queue)[exhausted_later] = sync::ReconnectEntry{now + 50s, keys[1], 10};
    (**queue)[connected_meanwhile] = sync::ReconnectEntry{now + 1s, keys[2], 3};
    (**queue)[disconnected] = sync::ReconnectEntry{now + 1s, keys[3], 0};
    auto connections = test::locked(a.manager->peers->connections);
    (**connections)[connected_meanwhile] = sync::ConnectionEntry{connected_meanwhile, std::nullopt, 1, {}};
    auto set = test::locked(a.manager->peers->explicitly_disconnected);
    (*set)->insert(disconnected);
  }
  log::Capture capture;
  auto loop = rt->handle().spawn(sync::reconnect_loop(a.manager));
  // The loop must be asleep on its timer before the clock moves, so that the 1 s step wakes it
  // with three of the entries due.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] {
    auto queue = test::locked(a.manager->peers->reconnect_queue);
    // If the lock could not be had, the condition counts as not yet met and is tried again.
    return queue && (*queue)->empty();
  }));
  ASSERT_TRUE(
      logged(capture, "reconnect_loop: " + disconnected + " was explicitly disconnected; dropping it from the queue"));
  loop.abort();
  (void)loop.join_blocking();
  std::vector<std::string> lines;
  for (const auto& e : capture.entries()) {
    if (e.message.starts_with("Reconnect")) lines.push_back(e.message);
  }
  // Exactly one line is expected. The entry that is not yet due, the connected peer and the
  // disconnected peer add no line that starts with "Reconnect".
  EXPECT_EQ(lines, std::vector<std::string>{"Reconnect gave up on " + exhausted + " after 10 attempts"});
  EXPECT_FALSE(has_line(capture, "Reconnect attempt"));
}

// A redial that reaches the peer: the loop announces and registers the connection, and the
// session it starts runs to the exchange of files.
TEST_F(Reconnecting, ASuccessfulRedialRegistersTheConnectionAndStartsTheSession) {
  workspace::SyncConfig a_sync, b_sync;
  a_sync.paired_at = b_sync.paired_at = "1700000000";
  make_space(a.space.path(), "space-1", "Notes", a_sync);
  make_space(b.space.path(), "space-1", "Notes", b_sync);
  write_all(a.space.path() / "from-a.md", "a\n");
  start(a, 1, true, "space-1", "Notes");
  start(b, 2, true, "space-1", "Notes");
  sync::record_space_member(a.root(), b.id());
  sync::record_space_member(b.root(), a.id());
  discover(a, b);
  trust(a, b);
  trust(b, a);
  {
    // Two attempts are already counted, so the log speaks of attempt 3 when this entry is dialled.
    auto queue = test::locked(a.manager->peers->reconnect_queue);
    (**queue)[b.id()] = sync::ReconnectEntry{clock->now() + 1s, b.endpoint->key(), 2};
  }
  log::Capture capture;
  auto loop = rt->handle().spawn(sync::reconnect_loop(a.manager));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(1s);
  ASSERT_TRUE(a.events.wait_for("sync-peer-connected"));
  EXPECT_TRUE(logged(capture, "Reconnect attempt 3 for " + b.id()));
  EXPECT_TRUE(logged(capture, "Reconnected to " + b.id()));
  EXPECT_EQ(a.events.of("sync-peer-connected")[0], (util::Json{{"peer_id", b.id()}}));
  EXPECT_TRUE(connected(a, b));
  EXPECT_FALSE(queued(a, b));
  // The arrival of the file on b shows that the session really runs and that the connection was
  // not just registered. The exchange goes on in the background, hence the polling.
  ASSERT_TRUE(eventually([&] { return read_all(b.space.path() / "from-a.md") == "a\n"; }));
  {
    auto connections = test::locked(a.manager->peers->connections);
    ASSERT_TRUE(connections.has_value());
    // The registered entry holds the task of the session that the redial started.
    EXPECT_TRUE((**connections).at(b.id()).task.has_value());
  }
  // Looked at again after the exchange, because registering the connection and starting its
  // session must not announce the peer twice.
  EXPECT_EQ(a.events.count("sync-peer-connected"), 1u);
  loop.abort();
  (void)loop.join_blocking();
}

// A device that starts queues a redial of every trusted member of its space that is neither
// connected nor disconnected: due at once where its own id sorts first, after the yield where
// the member's does (that member dials first).
TEST_F(Reconnecting, AStartingDeviceQueuesItsTrustedMembers) {
  make_space(a.space.path(), "space-1", "Notes");
  start(a, 1, true, "space-1", "Notes");
  const std::string own = a.manager->endpoint->id();
  std::vector<peernet::EndpointKey> keys;
  std::optional<peernet::EndpointKey> above, below;
  // How a key sorts cannot be told from its seed. The first four keys are taken as they come, for
  // cases in which the order plays no part; further seeds are tried until one key sorts above our
  // own id and one below it.
  for (std::uint8_t seed = 120; keys.size() < 4 || !above || !below; ++seed) {
    peernet::SecretKey secret;
    secret.seed.fill(seed);
    const peernet::EndpointKey key = peernet::public_key_of(secret);
    if (keys.size() >= 4) {
      (key.to_hex() > own ? above : below) = key;
    } else {
      keys.push_back(key);
    }
  }
  const std::string untrusted = keys[0].to_hex(), disconnected = keys[1].to_hex(), connected = keys[2].to_hex(),
                    queued = keys[3].to_hex(), after_us = above->to_hex(), before_us = below->to_hex();
  // All six become members of the space, so the differences between them lie in trust, connection
  // state and queue alone.
  for (const auto& peer : {after_us, before_us, untrusted, disconnected, connected, queued}) {
    sync::record_space_member(a.root(), peer);
  }
  {
    auto trusted = test::locked(a.manager->peers->trusted);
    // The untrusted peer is the one left out of this list.
    for (const auto& peer : {after_us, before_us, disconnected, connected, queued}) (*trusted)->insert(peer);
    auto set = test::locked(a.manager->peers->explicitly_disconnected);
    (*set)->insert(disconnected);
    auto connections = test::locked(a.manager->peers->connections);
    (**connections)[connected] = sync::ConnectionEntry{connected, std::nullopt, 1, {}};
    auto queue = test::locked(a.manager->peers->reconnect_queue);
    (**queue)[queued] = sync::ReconnectEntry{clock->now() + 30s, keys[3], 4};
  }
  // Off (members that stand for offline devices): nothing is queued.
  a.manager->settings.redial_members_at_start = false;
  // With the setting off, the call must leave the queue as it is, holding just the entry put there
  // by hand.
  ASSERT_TRUE(rt->handle().spawn(sync::queue_known_members(*a.manager)).join_blocking().has_value());
  {
    auto queue = test::locked(a.manager->peers->reconnect_queue);
    ASSERT_TRUE(queue.has_value());
    EXPECT_EQ((**queue).size(), 1u);
  }
  a.manager->settings.redial_members_at_start = true;
  const runtime::Instant now = clock->now();
  ASSERT_TRUE(rt->handle().spawn(sync::queue_known_members(*a.manager)).join_blocking().has_value());
  auto queue = test::locked(a.manager->peers->reconnect_queue);
  ASSERT_TRUE(queue.has_value());
  // The three are the entry that was there before and the two new ones. The untrusted,
  // disconnected and connected members are passed over.
  ASSERT_EQ((**queue).size(), 3u);
  ASSERT_TRUE((**queue).contains(after_us) && (**queue).contains(before_us));
  EXPECT_EQ((**queue).at(after_us).next_attempt, now);
  EXPECT_EQ((**queue).at(before_us).next_attempt, now + a.manager->settings.start_redial_yield);
  EXPECT_EQ((**queue).at(after_us).attempts, 0u);
  EXPECT_EQ((**queue).at(after_us).endpoint_key, *above);
  EXPECT_EQ((**queue).at(queued).attempts, 4u);  // left as it was
}

// Two sessions of one peer (both devices dialled at once): the peer stays connected, and counts
// once, until the last of them ends, whichever ends first.
TEST_F(Reconnecting, APeerStaysConnectedUntilItsLastSessionEnds) {
  start(a, 1, false);
  // A made-up id is enough, as registering does not dial.
  const std::string peer = std::string(64, 'b');
  // Both orders run on the same device. Each round has to end with an empty map, or the next would
  // start with sessions left over.
  for (bool newest_first : {true, false}) {
    // The number returned identifies the session, and releasing needs it to tell two sessions of
    // one peer apart.
    const std::uint64_t first = rt->block_on(sync::register_connection(*a.manager->peers, peer)).value();
    const std::uint64_t second = rt->block_on(sync::register_connection(*a.manager->peers, peer)).value();
    {
      auto connections = test::locked(a.manager->peers->connections);
      ASSERT_TRUE(connections.has_value());
      EXPECT_EQ((**connections).size(), 1u);
    }
    const std::uint64_t ends_first = newest_first ? second : first;
    const std::uint64_t ends_last = newest_first ? first : second;
    // False means that the peer is still connected through another session; true, further down,
    // means that its last one has ended.
    EXPECT_FALSE(rt->block_on(sync::release_connected_peer(*a.manager->peers, peer, ends_first)).value());
    {
      // The lock sits in its own block because the next release works on the same connections.
      // Held across block_on, it would keep that call waiting on this very thread.
      auto connections = test::locked(a.manager->peers->connections);
      ASSERT_TRUE(connections.has_value());
      ASSERT_TRUE((**connections).contains(peer));
      // The entry names the surviving session. If the newer one ends first, the entry goes back to
      // the older number; otherwise it keeps the newer one.
      EXPECT_EQ((**connections).at(peer).generation, ends_last);
    }
    EXPECT_TRUE(rt->block_on(sync::release_connected_peer(*a.manager->peers, peer, ends_last)).value());
    auto connections = test::locked(a.manager->peers->connections);
    ASSERT_TRUE(connections.has_value());
    EXPECT_TRUE((**connections).empty());
  }
}

// A scripted discovery feed.
class ScriptedDiscovery final : public peernet::DiscoverySubscription {
 public:
  explicit ScriptedDiscovery(runtime::mpsc::Receiver<peernet::DiscoveryEvent> events) : events_(std::move(events)) {}
  // Passes on what the channel gives, so the test decides when the loop sees an event, and an
  // empty result from the channel reaches the loop as it is.
  asio::awaitable<std::optional<peernet::DiscoveryEvent>> next() override { co_return co_await events_.recv(); }

 private:
  runtime::mpsc::Receiver<peernet::DiscoveryEvent> events_;
};

// Feeds one device's discovery loop by hand. A test has to call run_discovery before seen or gone,
// since these send through a channel that does not exist until then.
class Discovering : public TwoDevices {
 protected:
  std::optional<runtime::mpsc::UnboundedSender<peernet::DiscoveryEvent>> feed;
  runtime::JoinHandle<void> loop;

  void run_discovery(Device& d) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<peernet::DiscoveryEvent>();
    // The sender is kept in the fixture so that the channel stays open while the loop waits
    // between events.
    feed.emplace(std::move(tx));
    loop = rt->handle().spawn(sync::discovery_loop(d.manager, std::make_unique<ScriptedDiscovery>(std::move(rx))));
  }
  void seen(const peernet::EndpointKey& key) {
    const peernet::PeerAddress somewhere{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9)};
    ASSERT_TRUE(feed->send(peernet::DiscoveryEvent{peernet::DiscoveryKind::Discovered, key, {somewhere}}).has_value());
  }
  void gone(const peernet::EndpointKey& key) {
    ASSERT_TRUE(feed->send(peernet::DiscoveryEvent{peernet::DiscoveryKind::Expired, key, {}}).has_value());
  }
  // This body runs before the base class is torn down, so the loop has stopped using its device by
  // then. A test that never started the loop leaves the handle invalid.
  ~Discovering() override {
    if (loop.valid()) {
      loop.abort();
      (void)loop.join_blocking();
    }
  }
};

TEST_F(Discovering, APeerIsAnnouncedOnceAndProbedAndItsExpiryForgetsItsName) {
  start(a, 1, false);
  start(b, 2, false);
  run_discovery(a);
  log::Capture capture;
  // This must be ignored; the last check of the test looks for our own id among the announced
  // peers.
  seen(a.endpoint->key());  // our own announcement
  seen(b.endpoint->key());
  ASSERT_TRUE(a.events.wait_for("sync-peer-updated"));
  const std::string short_b = b.id().substr(0, 8);
  // The names are null because the peer is announced before its probe has run; the short name
  // arrives with the later update.
  EXPECT_EQ(util::write_json_compact(a.events.of("sync-peer-discovered").at(0)),
            R"({"peer_id":")" + b.id() + R"(","short_name":")" + short_b +
                R"(","device_name":null,"user_label":null,"user_handle":null,"user_name":null})");
  EXPECT_TRUE(logged(capture, "discovery_loop: emitted sync-peer-discovered for " + b.id() + ", spawning probe"));
  EXPECT_EQ(a.events.of("sync-peer-updated")[0]["device_name"], short_b);

  // Seen again while known: nothing new.
  seen(b.endpoint->key());
  // Events are handled in the order they are fed. Once the expiry shows, the repeated sighting
  // before it has been dealt with, so a discovery count of 1 is final.
  gone(b.endpoint->key());
  ASSERT_TRUE(a.events.wait_for("sync-peer-expired"));
  EXPECT_EQ(a.events.count("sync-peer-discovered"), 1u);
  EXPECT_EQ(a.events.of("sync-peer-expired")[0], (util::Json{{"peer_id", b.id()}}));
  {
    // The expiry removes the peer and its device name, but the label learned from the probe stays.
    auto discovered = test::locked(a.manager->peers->discovered);
    auto names = test::locked(a.manager->peers->device_names);
    auto labels = test::locked(a.manager->peers->user_labels);
    EXPECT_FALSE((**discovered).contains(b.id()));
    EXPECT_FALSE((**names).contains(b.id()));
    EXPECT_EQ((**labels).at(b.id()), short_b);
  }
  // Found again after the expiry: announced again. An expiry of a peer never seen is announced too.
  seen(b.endpoint->key());
  // The wait is for two events in total, counting the one from the first sighting.
  ASSERT_TRUE(a.events.wait_for("sync-peer-discovered", 2));
  peernet::SecretKey stranger;
  stranger.seed.fill(99);
  gone(peernet::public_key_of(stranger));
  ASSERT_TRUE(a.events.wait_for("sync-peer-expired", 2));
  EXPECT_EQ(a.events.of("sync-peer-expired")[1]["peer_id"], peernet::public_key_of(stranger).to_hex());
  for (const auto& e : a.events.of("sync-peer-discovered")) EXPECT_NE(e["peer_id"], a.id());
}

// Only a trusted member of the space that is neither disconnected nor connected, and whose id
// sorts after ours, is redialled; its queued entry goes in every case.
TEST_F(Discovering, ADiscoveredPeerIsRedialledOnlyWhenAllFiveConditionsHold) {
  make_space(a.space.path(), "space-1", "Notes");
  start(a, 1, true, "space-1", "Notes");
  run_discovery(a);
  const std::string own = a.id();
  std::vector<peernet::EndpointKey> after, before;
  // Seeds are tried in turn until there are enough keys that sort after our id and at least one
  // that sorts before it.
  for (std::uint8_t seed = 100; after.size() < 6 || before.empty(); ++seed) {
    peernet::SecretKey secret;
    secret.seed.fill(seed);
    const peernet::EndpointKey key = peernet::public_key_of(secret);
    (key.to_hex() > own ? after : before).push_back(key);
  }
  struct Case {
    std::string name;
    peernet::EndpointKey key;
    bool member, trusted, disconnected, connected;
    bool redial;
  };
  // The first case meets all the conditions, and each of the others breaks exactly one, so a wrong
  // redial points to the condition that was missed.
  const std::vector<Case> cases = {
      {"all five", after[0], true, true, false, false, true},
      {"not a member", after[1], false, true, false, false, false},
      {"not trusted", after[2], true, false, false, false, false},
      {"disconnected", after[3], true, true, true, false, false},
      {"connected", after[4], true, true, false, true, false},
      {"id sorts before ours", before[0], true, true, false, false, false},
  };
  // Every peer starts with a queued entry of 4 attempts due in 30 s, whatever its case. That makes
  // it visible below whether discovery removed the old entry or put a fresh one in its place. The
  // locks taken here end with each round.
  for (const Case& c : cases) {
    const std::string peer = c.key.to_hex();
    if (c.member) sync::record_space_member(a.root(), peer);
    auto trusted = test::locked(a.manager->peers->trusted);
    if (c.trusted) (*trusted)->insert(peer);
    auto disconnected = test::locked(a.manager->peers->explicitly_disconnected);
    if (c.disconnected) (*disconnected)->insert(peer);
    auto connections = test::locked(a.manager->peers->connections);
    if (c.connected) (**connections)[peer] = sync::ConnectionEntry{peer, std::nullopt, 1, {}};
    auto queue = test::locked(a.manager->peers->reconnect_queue);
    (**queue)[peer] = sync::ReconnectEntry{clock->now() + 30s, c.key, 4};
  }
  log::Capture capture;
  const runtime::Instant seen_at = clock->now();
  for (const Case& c : cases) seen(c.key);
  // Announcing does not depend on the conditions, so six events are awaited, one for each case.
  ASSERT_TRUE(a.events.wait_for("sync-peer-discovered", cases.size()));
  auto queue = test::locked(a.manager->peers->reconnect_queue);
  ASSERT_TRUE(queue.has_value());
  for (const Case& c : cases) {
    const std::string peer = c.key.to_hex();
    EXPECT_EQ(has_line(capture, "discovery_loop: " + peer + " shares this space with us; reconnecting"), c.redial)
        << c.name;
    if (c.redial) {
      ASSERT_TRUE((**queue).contains(peer)) << c.name;
      EXPECT_EQ((**queue).at(peer).attempts, 0u);
      // The new entry is due between 1 s and 1.5 s after the sighting. The old one, at 30 s with 4
      // attempts, would fail both this range and the attempt count.
      const auto ahead = (**queue).at(peer).next_attempt - seen_at;
      EXPECT_GE(ahead, 1s);
      EXPECT_LE(ahead, 1500ms);
    } else {
      EXPECT_FALSE((**queue).contains(peer)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::sessions_test
