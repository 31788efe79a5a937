// Two members that synced once directly over QUIC on 127.0.0.1, then lost the direct path (their
// address lookups name for each other a UDP socket that drops every datagram): an edit on A
// reaches B through the relay.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "relay_harness.hpp"
#include "support/locked.hpp"

namespace vorn::relay_test {
namespace {

// True only when the connection table can be read and holds the other device's id; no table from
// test::locked counts as not connected.
bool connected(Device& d, const Device& other) {
  auto table = test::locked(d.manager->peers->connections);
  return table && (*table)->contains(other.id);
}

// The address source is made on the first call and kept in the device, so the test's second round
// of addresses goes through the same source as the first.
void publish(Device& from, const Device& to, const asio::ip::udp::endpoint& at) {
  if (!from.addresses) from.addresses = from.manager->endpoint->address_lookup()->add_source("static");
  from.addresses->publish(peernet::EndpointKey(to.key.public_key), {peernet::PeerAddress{at}});
}

// Ends the device's session with `other` and forgets it.
asio::awaitable<void> drop_session(Device& d, const Device& other) {
  // The lock is held from the lookup to the erase, so the iterator stays valid. The task is
  // aborted first because erasing the entry destroys the handle to it. A peer without an entry is
  // left alone.
  auto table = co_await d.manager->peers->connections.lock();
  auto it = table->find(other.id);
  if (it == table->end()) co_return;
  if (it->second.task) it->second.task->abort();
  table->erase(it);
}

TEST(RelayFlow, AnEditCrossesABlockedDirectPathThroughTheRelay) {
  VORN_NEED_RELAY_PEERS();
  test::TempDir store{"vorn-relay-store"};
  RelayServer server;
  std::string why;
  ASSERT_TRUE(server.start(store.path(), 0, why)) << why;
  RelayNet net(Transport::Quic);
  Device& a = net.add_device();
  Device& b = net.add_device();
  fs::create_directories(a.root() / "notes");
  // Only A gets the note on disk, so finding it at B proves that the first sync carried it.
  test::write_all(a.root() / "notes/a.md", "start\n");
  RelayNet::set_members(a, {b.id});
  RelayNet::set_members(b, {a.id});
  net.start(a, server.url());
  net.start(b, server.url());

  // One direct sync.
  {
    // The guard lives only in this block, so the table is unlocked again before connect_to_peer
    // runs.
    auto table = test::locked(a.manager->peers->discovered);
    ASSERT_TRUE(table);
    (**table)[b.id] = peernet::EndpointKey(b.key.public_key);
  }
  publish(a, b, *peernet::local_address(*b.manager->endpoint));
  auto dialled = net.rt->block_on(sync::connect_to_peer(a.manager, b.id));
  // The outer result tells whether the coroutine ran, the inner one whether the dial worked.
  ASSERT_TRUE(dialled && *dialled) << (dialled && !*dialled ? dialled->error() : "");
  ASSERT_TRUE(RelayServer::wait_until(
      [&] {
        std::error_code ec;
        if (!fs::exists(b.root() / "notes/a.md", ec) || b.text("notes/a.md") != "start\n") return false;
        // A busy table counts as "not yet" rather than blocking the check.
        auto table = b.manager->crdt_actors->try_lock();
        return table && (*table)->actors.contains("notes/a.md");
      },
      60s))
      << "the first direct sync did not happen";

  // The direct path goes: each side's lookup names a socket that never answers.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The socket stays bound but is never read, so
  // datagrams vanish without an answer; it has to live until the test ends.
  asio::ip::udp::socket dead(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Both lookups change before the sessions are dropped, so a redial in between cannot find the
  // working address.
  publish(a, b, dead.local_endpoint());
  publish(b, a, dead.local_endpoint());
  (void)net.rt->block_on(drop_session(a, b));
  (void)net.rt->block_on(drop_session(b, a));
  ASSERT_FALSE(connected(a, b));
  ASSERT_FALSE(connected(b, a));

  net.edit(a, "notes/a.md", "start\nedited on a\n");
  std::this_thread::sleep_for(1s);
  // This edit comes inside the quiet period and starts it anew. Counted from the first edit, a 3 s
  // wait would end about 2 s after this one and miss the lower bound below.
  net.edit(a, "notes/a.md", "start\nedited on a\nand again\n");
  const auto last_enqueue = std::chrono::steady_clock::now();
  EXPECT_EQ(net.count_line("Detected 1 offline trusted peers. Enqueuing notes/a.md for relay debouncing."), 2u);
  ASSERT_TRUE(server.wait_for("REQ POST /relay/blob"));
  const auto waited = server.requests("REQ POST /relay/blob").front().at - last_enqueue;
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 4500ms) << "the flush comes on the first tick after the quiet period";
  ASSERT_TRUE(net.wait_line("Successfully secured offline backup for notes/a.md"));
  EXPECT_EQ(server.requests("REQ POST /relay/blob").size(), 1u);

  // The first sync may already have raised such events, so the check after the fetch is for
  // growth, not for a total.
  const std::size_t updates_before = b.events.count("sync-crdt-update");
  auto report = net.fetch(b, server.url());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(net.count_line("Successfully consumed 1 offline updates."), 1u);
  EXPECT_EQ(b.text("notes/a.md"), a.text("notes/a.md"));
  EXPECT_EQ(b.text("notes/a.md"), "start\nedited on a\nand again\n");
  EXPECT_GT(b.events.count("sync-crdt-update"), updates_before);
  // Nothing echoes back: B queues nothing and uploads nothing.
  std::this_thread::sleep_for(500ms);
  // The two lines are those of A's own edits; the log capture is shared, so a third would come
  // from B.
  EXPECT_EQ(net.count_line("Detected 1 offline trusted peers."), 2u);
  EXPECT_EQ(server.requests("REQ POST /relay/blob").size(), 1u);
}

}  // namespace
}  // namespace vorn::relay_test
