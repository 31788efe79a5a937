// PIN pairing (numeric comparison with a committed nonce) and dialling a discovered peer.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/locked.hpp"
#include "sync/session/file_io.hpp"
#include "sync/session/helpers.hpp"
#include "sync/wire/protocol.hpp"
#include "util/log.hpp"

namespace vorn::sessions_test {
namespace {

using sync::PinNonce;

// The bytes count up from `from` and wrap at 256 through the cast. Two different starting values
// therefore give nonces that differ in every byte: counting_nonce(1) begins 1, 2, 3 and
// counting_nonce(2) begins 2, 3, 4.
PinNonce counting_nonce(std::uint8_t from) {
  PinNonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(from + i);
  return n;
}

// Fixed ids and nonces make the PIN a constant, so a change to the hashed text, its order or the
// reduction to digits shows up here. Swapping the ids must keep 839631, since each device names
// itself and the other from its own side.
TEST(PairingPin, MatchesAnIndependentHmacAndIgnoresIdOrder) {
  const std::string one(64, '1'), two(64, '2');
  const PinNonce ni = counting_nonce(0), nr = counting_nonce(32);
  // Reference values computed with Python's hmac module over "1…1:2…2" + initiator + responder nonce.
  EXPECT_EQ(sync::compute_pairing_pin(one, two, ni, nr), "839631");
  EXPECT_EQ(sync::compute_pairing_pin(two, one, ni, nr), "839631");
  EXPECT_EQ(sync::compute_pairing_pin(one, two, nr, ni), "454571");  // the nonces keep their roles
  // The optional last argument takes part in the result: with the same ids and nonces, another
  // label turns 839631 into 320250.
  EXPECT_EQ(sync::compute_pairing_pin(one, two, ni, nr, "other-label"), "320250");
  // This nonce gives a value below 100000. The PIN must stay six characters with its zeros,
  // "002573" and not "2573", because both persons compare it as text.
  PinNonce leading{};
  leading[0] = 33;
  EXPECT_EQ(sync::compute_pairing_pin(one, two, leading, nr), "002573");
  // The shorter of two ids that agree on their common length is the lesser.
  EXPECT_EQ(sync::compute_pairing_pin("ab", "abc", ni, nr), sync::compute_pairing_pin("abc", "ab", ni, nr));
  // Unlike the PIN, the commitment depends on the order of the ids as well as on the nonce, so
  // callers must pass the ids in one agreed order.
  EXPECT_NE(sync::pin_commitment(one, two, ni), sync::pin_commitment(two, one, ni));
  EXPECT_NE(sync::pin_commitment(one, two, ni), sync::pin_commitment(one, two, nr));
  // A name of up to eight characters comes back whole, and a longer id is cut to its first eight.
  EXPECT_EQ(sync::short_peer_name("abc"), "abc");
  EXPECT_EQ(sync::short_peer_name(one), "11111111");
}

// Runs over both transports. Neither device has a space, so a session that pairs successfully has
// nothing to sync and ends by itself. Only a learns of b, which makes a the dialling side in each
// test.
class Pairing : public TwoDevices, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    start(a, 1, false, "", "", GetParam());
    start(b, 2, false, "", "", GetParam());
    discover(a, b);
  }
};

// Tests that steer the in-memory network (unreachable keys, stale records).
class Dialling : public TwoDevices {
 protected:
  // Both devices must be started before discover, which reads the managers and endpoints that
  // start creates.
  void SetUp() override {
    start(a, 1, false);
    start(b, 2, false);
    discover(a, b);
  }
};

TEST_P(Pairing, BothSidesShowTheSamePinAndAcceptingTrustsBoth) {
  // A ten-character prefix is enough to dial, because b is the only peer in a's discovered table.
  auto dial = connect(a, b.id().substr(0, 10));
  ASSERT_TRUE(a.events.wait_for("sync-pin-verify"));
  ASSERT_TRUE(b.events.wait_for("sync-pin-verify"));
  const auto shown_a = a.events.of("sync-pin-verify")[0];
  const auto shown_b = b.events.of("sync-pin-verify")[0];
  EXPECT_EQ(shown_a["pin"], shown_b["pin"]);
  EXPECT_EQ(shown_a["pin"].get<std::string>().size(), 6u);
  EXPECT_EQ(shown_a["peer_id"], b.id());
  EXPECT_EQ(shown_a["short_name"], b.id().substr(0, 8));
  EXPECT_EQ(shown_b["peer_id"], a.id());
  // The keys are compared in order as well as by name: sorted alphabetically, "pin" would come
  // before "short_name" and this would fail.
  EXPECT_EQ(std::vector<std::string>({"peer_id", "short_name", "pin"}), [&] {
    std::vector<std::string> k;
    for (auto& [key, v] : shown_a.items()) k.push_back(key);
    return k;
  }());

  // An answer may name the peer by a prefix too. Both answers must be given before the join below:
  // the dial waits for them, and the pump does not advance the clock to a limit as far off as the
  // PIN's.
  EXPECT_EQ(respond_pin(a, b.id().substr(0, 4), true), (std::expected<void, std::string>{}));
  EXPECT_EQ(respond_pin(b, a.id(), true), (std::expected<void, std::string>{}));
  auto outcome = dial.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error();
  EXPECT_EQ(sync::load_trusted_peers(a.data.path()), std::set<std::string>{b.id()});
  // a's file can be read at once because its dial task has finished. b saves its trust in its own
  // accept task, so its file is polled.
  ASSERT_TRUE(eventually([&] { return sync::load_trusted_peers(b.data.path()).contains(a.id()); }));
  // Both without a space: the accepting side ends the session, and both report the end.
  EXPECT_TRUE(b.events.wait_for("sync-peer-connected"));
  EXPECT_TRUE(a.events.wait_for("sync-peer-connected"));
  EXPECT_TRUE(a.events.wait_for("sync-peer-disconnected"));
  EXPECT_TRUE(b.events.wait_for("sync-peer-disconnected"));
  // The entry was answered: a second answer finds nothing.
  EXPECT_EQ(respond_pin(a, b.id(), true).error(), "No pending PIN request for peer " + b.id());
  // A null manager is answered with an error and is not dereferenced.
  EXPECT_EQ(run(sync::respond_to_pin(nullptr, b.id(), true)).error(), "No active sync session");
}

// Trust needs both persons' acceptance: a device in the middle would show the two sides different
// PINs, so one side's acceptance alone proves nothing.
TEST_P(Pairing, ARejectionOnEitherSideRejectsBothAndTrustsNeither) {
  auto dial = connect(a, b.id());
  ASSERT_TRUE(a.events.wait_for("sync-pin-verify") && b.events.wait_for("sync-pin-verify"));
  // Capturing starts before either answer, so the line b logs on the rejection cannot be missed.
  log::Capture capture;
  ASSERT_TRUE(respond_pin(b, a.id(), false).has_value());
  ASSERT_TRUE(respond_pin(a, b.id(), true).has_value());
  auto outcome = dial.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), "PIN verification rejected");
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : capture.entries()) {
      if (e.message == "accept_loop: PIN rejected for " + a.id()) return true;
    }
    return false;
  }));
  EXPECT_FALSE(sync::load_trusted_peers(a.data.path()).contains(b.id()));
  EXPECT_FALSE(sync::load_trusted_peers(b.data.path()).contains(a.id()));
  {
    // Trust lives both in the saved file and in this table in memory, and a rejection must leave
    // both without the peer.
    auto trusted = test::locked(a.manager->peers->trusted);
    EXPECT_FALSE((*trusted)->contains(b.id()));
  }
  EXPECT_EQ(b.events.count("sync-peer-connected"), 0u);
  EXPECT_FALSE(connected(a, b));
}

TEST_P(Pairing, NoAnswerWithinSixtySecondsEndsTheFlowAndALateAnswerTrustsNothing) {
  auto dial = connect(a, b.id());
  ASSERT_TRUE(a.events.wait_for("sync-pin-verify") && b.events.wait_for("sync-pin-verify"));
  // Both sides' limits must be on the clock before it moves. A timer armed after the advance would
  // count from the later time and would not run out.
  ASSERT_TRUE(clock->wait_for_timers(2));
  log::Capture capture;
  clock->advance(std::chrono::seconds(59));
  // After 59 seconds about 1,000 ms remain, more than the 150 ms the pump will skip, so it takes
  // this step to reach the limit.
  clock->advance(std::chrono::seconds(1));
  auto outcome = dial.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), "PIN verification timed out");
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : capture.entries()) {
      if (e.message == "accept_loop: PIN flow error for " + a.id() + ": PIN verification timed out") return true;
    }
    return false;
  }));
  // The pending entry went with the wait: a late acceptance is told so and trusts nobody.
  auto refused = [](std::string text) { return std::expected<void, std::string>(std::unexpected(std::move(text))); };
  EXPECT_EQ(respond_pin(a, b.id().substr(0, 6), true), refused("PIN verification timed out"));
  // The first late answer used up the record of the timeout, so repeating it finds no entry at
  // all.
  EXPECT_EQ(respond_pin(a, b.id(), true), refused("No pending PIN request for peer " + b.id()));
  EXPECT_EQ(respond_pin(b, a.id(), true), refused("PIN verification timed out"));  // its flow has ended too
  EXPECT_FALSE(sync::load_trusted_peers(a.data.path()).contains(b.id()));
  EXPECT_FALSE(sync::load_trusted_peers(b.data.path()).contains(a.id()));
}

TEST_P(Pairing, ThePinDiffersBetweenTwoPairingsOfTheSameKeys) {
  std::vector<std::string> pins;
  for (int round = 0; round < 2; ++round) {
    auto dial = connect(a, b.id());
    // The event logs keep growing across rounds: round 0 waits for one event and round 1 for two,
    // and back() is then the PIN of the current round.
    ASSERT_TRUE(a.events.wait_for("sync-pin-verify", round + 1) && b.events.wait_for("sync-pin-verify", round + 1));
    pins.push_back(a.events.of("sync-pin-verify").back()["pin"]);
    EXPECT_EQ(pins.back(), b.events.of("sync-pin-verify").back()["pin"]);
    // Both sides refuse, so neither becomes trusted and the second round has to ask for a PIN
    // again.
    ASSERT_TRUE(respond_pin(a, b.id(), false).has_value());
    ASSERT_TRUE(respond_pin(b, a.id(), false).has_value());
    auto outcome = dial.join_blocking();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error(), "PIN verification rejected");
    // The answering side's flow may still be ending: the next pairing would find it busy.
    ASSERT_TRUE(eventually([&] { return b.manager->peers->pin_flows.load() == 0; }));
  }
  // The keys come from fixed seeds, so the ids are the same in both rounds and only new nonces can
  // change the PIN.
  EXPECT_NE(pins[0], pins[1]);
}

// A device that commits to one nonce and reveals another is refused before its person is asked.
TEST_P(Pairing, ARevealThatDoesNotMatchTheCommitmentIsRefused) {
  log::Capture capture;
  // Plays the dialling side by hand on a's endpoint, bypassing a's manager: commitment, b's nonce,
  // reveal, then one more read. Each early return names its step, so a transport failure is not
  // mistaken for the expected "closed".
  auto fake = [this]() -> asio::awaitable<std::string> {
    auto conn = co_await a.endpoint->dial(b.endpoint->key(), peernet::kSyncProtocol);
    if (!conn) co_return "dial: " + conn.error().message;
    auto stream = co_await (*conn)->open_bi();
    if (!stream) co_return "open: " + stream.error().message;
    const PinNonce committed = counting_nonce(1), revealed = counting_nonce(2);
    // The same message type carries the commitment first and the bare nonce later, so its meaning
    // depends on its place in the exchange.
    auto first = sync::encode_message(sync::SyncMessage::PinChallenge{sync::pin_commitment(a.id(), b.id(), committed)});
    (void)co_await sync::write_frame(*stream->send, first);
    auto nonce = co_await sync::read_frame(*stream->recv);
    if (!nonce) co_return "read: " + nonce.error();
    auto reveal = sync::encode_message(sync::SyncMessage::PinChallenge{revealed});
    (void)co_await sync::write_frame(*stream->send, reveal);
    // A failed read is the wanted outcome here: b has ended the flow instead of sending another
    // frame.
    auto after = co_await sync::read_frame(*stream->recv);
    co_return after ? std::string("answered") : std::string("closed");
  };
  EXPECT_EQ(run(fake()), "closed");
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : capture.entries()) {
      if (e.message ==
          "accept_loop: PIN flow error for " + a.id() + ": PIN hash mismatch — peer computed a different PIN")
        return true;
    }
    return false;
  }));
  EXPECT_EQ(b.events.count("sync-pin-verify"), 0u);
}

TEST_F(Dialling, TypedIdsResolveByUniquePrefixOnly) {
  // Ten shared characters plus 54 make a full 64-character hex id. It collides with b at ten
  // characters, while twelve already tell the two apart.
  const std::string other = b.id().substr(0, 10) + std::string(54, 'f');
  {
    // The inner block releases the table's lock before connect_to_peer has to look the peer up in
    // the same table.
    auto table = test::locked(a.manager->peers->discovered);
    (**table)[other] = *peernet::EndpointKey::from_hex(other);
  }
  auto ambiguous = run(sync::connect_to_peer(a.manager, b.id().substr(0, 10)));
  EXPECT_EQ(ambiguous.error(),
            "Ambiguous peer ID '" + b.id().substr(0, 10) + "' matches 2 peers. Use the full endpoint ID.");
  EXPECT_EQ(run(sync::connect_to_peer(a.manager, "zz")).error(), "Peer zz not found in discovered list");
  // A unique prefix of the peer nobody runs: dialled under its full id, which then expires.
  auto unreachable = run(sync::connect_to_peer(a.manager, other.substr(0, 12)));
  EXPECT_EQ(unreachable.error(), "Peer is unreachable (they may have closed the app).");
  ASSERT_EQ(a.events.count("sync-peer-expired"), 1u);
  EXPECT_EQ(a.events.of("sync-peer-expired")[0], (util::Json{{"peer_id", other}}));
  auto table = test::locked(a.manager->peers->discovered);
  // Only the id that failed to answer is dropped; b shares its prefix and must stay.
  EXPECT_FALSE((*table)->contains(other));
  EXPECT_TRUE((*table)->contains(b.id()));
}

TEST_F(Dialling, ADialThatTakesLongerThanSevenSecondsExpiresThePeer) {
  {
    auto set = test::locked(a.manager->peers->explicitly_disconnected);
    (*set)->insert(b.id());
  }
  // With b's key unreachable the dial stays pending instead of failing at once, so the time limit
  // is what ends it.
  net->set_reachable(b.endpoint->key(), false);
  auto dial = connect(a, b.id());
  // The dial runs in its own task, so the clock may move only once its timer is set. Seven seconds
  // is beyond the pump's reach, which leaves the advance to the test.
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() >= 1; }));
  clock->advance(std::chrono::seconds(7));
  auto outcome = dial.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(),
            "Connection timed out (stale network record). Wait for them to click 'Scan' and reappear on your list.");
  EXPECT_EQ(a.events.count("sync-peer-expired"), 1u);
  auto discovered = test::locked(a.manager->peers->discovered);
  EXPECT_FALSE((*discovered)->contains(b.id()));
  auto disconnected = test::locked(a.manager->peers->explicitly_disconnected);
  EXPECT_FALSE((*disconnected)->contains(b.id()));  // the person's dial lifted the mark
}

// Each Pairing test runs twice, and the suffix "Memory" or "Quic" in its name tells which
// transport failed.
INSTANTIATE_TEST_SUITE_P(Transports, Pairing, ::testing::Values(Transport::Memory, Transport::Quic),
                         [](const auto& info) { return info.param == Transport::Memory ? "Memory" : "Quic"; });

}  // namespace
}  // namespace vorn::sessions_test
