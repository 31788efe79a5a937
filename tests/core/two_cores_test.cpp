// Two cores in one process, each with its own data directory and QUIC endpoint on 127.0.0.1:
// A syncs a space, B none but knows A's address. Pairing, the space offer, the download,
// disconnecting, revoking trust and stopping, all through the executor's requests.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/codec.hpp"
#include "core/sync_service.hpp"
#include "core/transport.hpp"
#include "peernet/quic.hpp"
#include "runtime/runtime.hpp"
#include "support/events.hpp"
#include "support/locked.hpp"
#include "support/test_support.hpp"
#include "sync/session/peer_session.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Req = CommandRequest;
using Resp = CommandResponse;
using test::read_all;
using test::TempDir;
using test::eventually;
using test::write_all;

// Collects emitted events under one mutex, since the sink can run on the runtime's threads while
// the test thread polls for what has arrived.
class Events {
 public:
  // The sink captures `this`, so the Events object has to outlive the core that calls it.
  sync::EventSink sink() {
    return [this](const std::string& name, const util::Json& payload) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(name, payload);
    };
  }
  // Gives copies in order of arrival, so callers may index them after the lock is gone. A name
  // never seen gives an empty vector.
  std::vector<util::Json> of(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<util::Json> out;
    for (const auto& [n, p] : seen_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, util::Json>> seen_;
};

// Member order matters: destruction runs backwards, so the transport and core references go before
// the events that the sink writes to and before the data directory.
struct Node {
  TempDir data{"vorn-core-node"};
  Events events;
  std::shared_ptr<VornCore> core;
  std::shared_ptr<CommandTransport> transport;
};

class TwoCores : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last, after both nodes. `options()` is static because
  // this initializer runs before the constructor body.
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create(options()).value();
  Node a, b;
  TempDir space{"vorn-core-shared"};
  TempDir landing{"vorn-core-landing"};
  // Kept in the fixture so that the published address stays available through the whole test body;
  // the destructor releases it while the runtime still runs.
  std::unique_ptr<peernet::AddressSource> addresses;

  static runtime::RuntimeOptions options() {
    runtime::RuntimeOptions o;
    o.worker_threads = 4;
    o.blocking_threads = 8;
    return o;
  }

  TwoCores() {
    peernet::QuicConfig quic;
    // Port 0 makes the system choose a free port, so the two endpoints cannot collide. The tests
    // read the real port back with `local_address`.
    quic.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    for (Node* n : {&a, &b}) {
      n->core = make_vorn_core(n->data.path(), {}, n->events.sink());
      n->core->start_sync = make_quic_sync_starter(quic);
      n->transport = make_local_transport(n->core);
    }
  }
  // Also runs after a failed ASSERT or after a test that stopped its own nodes, so the answers to
  // these stops are ignored. `block_on` needs a live runtime, which is why the shutdown comes
  // last.
  ~TwoCores() override {
    for (Node* n : {&a, &b}) (void)rt->block_on(n->transport->execute(Req::StopSync{}));
    addresses.reset();
    rt->shutdown();
  }

  // There are two layers of result: the outer one is from `block_on` and must hold a value, the
  // inner one is the command's own. A refused command therefore passes here, and `ok` or `error`
  // judges it.
  CommandResult run(Node& n, CommandRequest req) {
    auto r = rt->block_on(n.transport->execute(std::move(req)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // Gives the message of a plain Success, or the JSON of any other response, so that statuses and
  // lists can be compared as strings. A refused command records a failure and gives an empty
  // string.
  std::string ok(Node& n, CommandRequest req) {
    auto r = run(n, std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (!r) return {};
    if (auto* s = std::get_if<Resp::Success>(&r->value)) return s->message;
    return command_response_json(*r);
  }
  std::string error(Node& n, CommandRequest req) {
    auto r = run(n, std::move(req));
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().display();
  }
  // Never waits: the result is null when the slot cannot be read at once or holds no running sync.
  // The shared pointer keeps the manager alive after the read guard is dropped on return.
  std::shared_ptr<sync::SpaceSyncManager> manager(Node& n) {
    auto slot = n.core->sync_slot.try_read();
    return slot && **slot ? (**slot)->manager() : nullptr;
  }
};

// One long scenario in which the order is fixed: each step relies on the pairing, files or trust
// left by the steps before it.
TEST_F(TwoCores, PairOfferDownloadDisconnectRevokeStop) {
  workspace::WorkspaceConfig config;
  config.id = "shared-space-id";
  config.name = "Shared";
  ASSERT_TRUE(workspace::WorkspaceConfig::save(space.path(), config));
  write_all(space.path() / "a.txt", "alpha\n");
  write_all(space.path() / "docs" / "b.md", "# bravo\n");

  const std::string started_a = ok(a, Req::StartSync{space.str(), std::nullopt});
  // `rfind` with position 0 is a starts-with check. The endpoint id is known only once the manager
  // can be read, so the full text is compared further down.
  ASSERT_EQ(started_a.rfind("Sync started for 'Shared' — endpoint: ", 0), 0u) << started_a;
  const std::string started_b = ok(b, Req::StartSync{"", std::nullopt});
  ASSERT_EQ(started_b.rfind("Sync started for '' — endpoint: ", 0), 0u) << started_b;
  auto ma = manager(a);
  auto mb = manager(b);
  ASSERT_TRUE(ma && mb);
  const std::string id_a = ma->endpoint->id();
  const std::string id_b = mb->endpoint->id();
  EXPECT_EQ(started_a, "Sync started for 'Shared' — endpoint: " + id_a);
  EXPECT_EQ(ok(a, Req::GetSyncStatus{}),
            R"J({"SyncStatus":{"status":"active — space: Shared (shared-space-id)","peers":0}})J");

  // B knows where A is, as discovery would have told it.
  {
    // The inner scope drops the table's lock before the next request needs to read the table.
    auto table = test::locked(mb->peers->discovered);
    ASSERT_TRUE(table);
    (**table)[id_a] = ma->endpoint->key();
  }
  // The table entry gives B only A's key. Dialling also needs an address, which this source
  // supplies from the port A was actually given.
  addresses = mb->endpoint->address_lookup()->add_source("static");
  addresses->publish(ma->endpoint->key(), {peernet::PeerAddress{*peernet::local_address(*ma->endpoint)}});
  EXPECT_EQ(ok(b, Req::DiscoverPeers{}), R"({"DiscoveredPeersList":{"peers":[{"peer_id":")" + id_a +
                                             R"(","short_name":")" + id_a.substr(0, 8) + R"(","device_name":null}]}})");

  // The command answers before pairing is settled; the PIN itself arrives later as an event on
  // each side.
  const std::string connecting = ok(b, Req::ConnectToPeer{id_a});
  EXPECT_EQ(connecting,
            "Connecting… PIN code will appear shortly. Then type:\n  pin <peer-id> accept\n  pin <peer-id> reject");
  // The size is in bytes: the ellipsis is one character but three bytes in UTF-8, so the text up
  // to "type:" takes 54 and the two pin lines take 23 each, 100 in all.
  EXPECT_EQ(connecting.size(), 100u);
  ASSERT_TRUE(
      eventually([&] { return !a.events.of("sync-pin-verify").empty() && !b.events.of("sync-pin-verify").empty(); }));
  EXPECT_EQ(a.events.of("sync-pin-verify")[0]["pin"], b.events.of("sync-pin-verify")[0]["pin"]);

  // Two more pending requests that share a prefix make that prefix ambiguous.
  {
    // Only the sending halves are stored and the receivers vanish at once. That is enough here,
    // because the lookup is by the keys.
    auto pins = test::locked(mb->peers->pending_pins);
    ASSERT_TRUE(pins);
    (**pins)["ffff0001"] = runtime::oneshot::channel<bool>().first;
    (**pins)["ffff0002"] = runtime::oneshot::channel<bool>().first;
  }
  EXPECT_EQ(error(b, Req::RespondToPin{"ffff", true}),
            "Sync error: Ambiguous peer ID 'ffff' matches 2 pending requests. Use the full endpoint ID.");
  EXPECT_EQ(error(b, Req::RespondToPin{"0000nope", true}), "Sync error: No pending PIN request for peer 0000nope");
  // A prefix that matches one pending request is enough, so B answers with 12 characters and A
  // with the whole id. Both sides have to accept.
  EXPECT_EQ(ok(b, Req::RespondToPin{id_a.substr(0, 12), true}), "PIN accepted.");
  EXPECT_EQ(ok(a, Req::RespondToPin{id_b, true}), "PIN accepted.");

  ASSERT_TRUE(eventually([&] { return !b.events.of("sync-space-offer").empty(); }));
  const fs::path target = landing.path() / "from-a";
  // The target directory does not exist yet; the download has to create it along with the `docs`
  // folder.
  EXPECT_EQ(ok(b, Req::RespondToSpaceOffer{id_a.substr(0, 10), true, target.string()}),
            "Space offer accepted. Downloading space…");
  // Existence is tested before each read, and the contents are compared too, since a file may be
  // visible before all its bytes are written.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(target / "docs" / "b.md") && read_all(target / "docs" / "b.md") == "# bravo\n" &&
           fs::exists(target / "a.txt") && read_all(target / "a.txt") == "alpha\n";
  }));
  // The peer list is polled because the files landing does not prove that the connection is
  // already listed.
  ASSERT_TRUE(eventually([&] {
    auto r = run(b, Req::GetConnectedPeers{});
    return r && command_response_json(*r).find(id_a) != std::string::npos;
  }));

  EXPECT_EQ(ok(b, Req::DisconnectPeer{id_a}), "Disconnected from " + id_a + ".");
  // Checked without waiting, so the event has to be emitted before the disconnect command answers.
  EXPECT_FALSE(b.events.of("sync-peer-disconnected").empty());
  EXPECT_EQ(b.events.of("sync-peer-disconnected").back()["peer_id"], id_a);

  // Disconnecting leaves trust alone: both files still name the other peer, and only the
  // revocations below remove the ids.
  EXPECT_NE(read_all(b.data.path() / "trusted-peers.json").find(id_a), std::string::npos);
  EXPECT_NE(read_all(a.data.path() / "trusted-peers.json").find(id_b), std::string::npos);
  EXPECT_EQ(ok(b, Req::RevokeTrustedPeer{id_a}), "Trust withdrawn from " + id_a + "; it must pair again.");
  EXPECT_EQ(ok(a, Req::RevokeTrustedPeer{id_b}), "Trust withdrawn from " + id_b + "; it must pair again.");
  EXPECT_EQ(read_all(b.data.path() / "trusted-peers.json").find(id_a), std::string::npos);
  EXPECT_EQ(read_all(a.data.path() / "trusted-peers.json").find(id_b), std::string::npos);
  auto shared = workspace::WorkspaceConfig::load(space.path());
  ASSERT_TRUE(shared);
  // The space's own config can list trusted peers as well. With no sync section there is no list
  // that could still hold B.
  if (shared->sync) {
    EXPECT_EQ(std::count(shared->sync->trusted_peers.begin(), shared->sync->trusted_peers.end(), id_b), 0);
  }

  EXPECT_EQ(ok(a, Req::StopSync{}), "Sync stopped.");
  EXPECT_EQ(ok(b, Req::StopSync{}), "Sync stopped.");
  EXPECT_EQ(ok(a, Req::GetSyncStatus{}), R"({"SyncStatus":{"status":"not started","peers":0}})");
}

// A stop issued in the middle of pairing must stay pending until the connect attempt ends, and
// then succeed.
TEST_F(TwoCores, AStopWaitsForTheConnectAttempt) {
  ok(a, Req::StartSync{"", std::nullopt});
  ok(b, Req::StartSync{"", std::nullopt});
  auto ma = manager(a);
  auto mb = manager(b);
  const std::string id_a = ma->endpoint->id();
  const std::string id_b = mb->endpoint->id();
  {
    auto table = test::locked(mb->peers->discovered);
    (**table)[id_a] = ma->endpoint->key();
  }
  addresses = mb->endpoint->address_lookup()->add_source("static");
  addresses->publish(ma->endpoint->key(), {peernet::PeerAddress{*peernet::local_address(*ma->endpoint)}});
  ok(b, Req::ConnectToPeer{id_a});
  ASSERT_TRUE(
      eventually([&] { return !a.events.of("sync-pin-verify").empty() && !b.events.of("sync-pin-verify").empty(); }));
  // The attempt holds B's sync slot for reading while it waits for the PINs.
  auto stop = rt->handle().spawn(b.transport->execute(Req::StopSync{}));
  // Gives the stop ample time to finish wrongly; without the pause, `is_finished` could be false
  // merely because the task had not started.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stop.is_finished());
  // The persons answer (B's answer cannot go through B's executor now: the stop queues first).
  auto answer = [](std::shared_ptr<sync::SpaceSyncManager> m, std::string peer) -> asio::awaitable<bool> {
    // Goes straight to the manager, past the executor. `false` rejects the pairing, and the
    // returned value says that the answer reached a pending request, not that the peer was
    // accepted.
    auto r = co_await sync::respond_to_pin(m, peer, false);
    co_return r.has_value();
  };
  EXPECT_TRUE(*rt->block_on(answer(mb, id_a)));
  EXPECT_TRUE(*rt->block_on(answer(ma, id_b)));
  // Joins only after both answers; joined earlier, it would block the test on an attempt still
  // waiting for them.
  auto stopped = stop.join_blocking();
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(std::get<Resp::Success>((*stopped)->value).message, "Sync stopped.");
}

// A peer that was never discovered cannot be dialled: the connect fails at once, naming it,
// rather than promising a PIN.
TEST_F(TwoCores, AConnectToAnUndiscoveredPeerFailsAtOnce) {
  std::mutex mu;
  std::vector<std::string> notices;
  // Locked because a notice may come from a runtime thread while the test thread reads the list.
  b.core->notice = [&](const std::string& text) {
    std::lock_guard lock(mu);
    notices.push_back(text);
  };
  ok(b, Req::StartSync{"", std::nullopt});
  EXPECT_EQ(error(b, Req::ConnectToPeer{"0123456789abcdef"}),
            "Sync error: Peer 0123456789abcdef not found in discovered list; run 'discover' to see the peers this "
            "device can reach");
  std::lock_guard lock(mu);
  // The failure is reported once, as the command's error, and not a second time as a notice.
  EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace vorn::core
