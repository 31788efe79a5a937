// Whole sessions between two devices: offers, acquiring a space, members reconnecting, redials.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/locked.hpp"
#include "sync/session/helpers.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"
#include "workspace/registry.hpp"

namespace vorn::sessions_test {
namespace {

using workspace::SyncConfig;
using workspace::WorkspaceConfig;

// Matches the whole message text, not a part of it, so a message built with a peer id also pins
// which peer it names. It looks once at what the capture holds now and does not wait; messages
// written by another thread need eventually() around the call.
bool logged(const log::Capture& capture, const std::string& message) {
  for (const auto& e : capture.entries()) {
    if (e.message == message) return true;
  }
  return false;
}

// The Documents folder of the test, set before the runtime's threads start and restored after
// they stopped.
struct DocumentsFolder {
  // Declared before docs_env, whose initialiser reads documents.str(). Members are built in this
  // order and destroyed in reverse, so the variable is restored before the folder object goes
  // away.
  TempDir documents;
  ScopedEnv docs_env{"XDG_DOCUMENTS_DIR", documents.str()};
};

// DocumentsFolder stands first among the bases because bases are built left to right and destroyed
// in reverse; placed after TwoDevices, it would change the environment while that base is alive.
// The parameter picks the transport each test hands to start().
class Sessions : public DocumentsFolder, public TwoDevices, public ::testing::WithParamInterface<Transport> {
 protected:
  // A has the space "Notes" with one file; B has no space. They trust each other already.
  void start_offer_pair() {
    make_space(a.space.path(), "space-1", "Notes");
    write_all(a.space.path() / "notes" / "a.md", "hello from a\n");
    start(a, 1, true, "space-1", "Notes", GetParam());
    start(b, 2, false, "", "", GetParam());
    // Discovery and trust are made once per direction: what A knows or trusts says nothing about
    // B's view of A.
    discover(a, b);
    discover(b, a);
    trust(a, b);
    trust(b, a);
  }
};

TEST_P(Sessions, AnOfferedSpaceIsAcquiredIntoTheDefaultFolderAndBothHoldTheSameFiles) {
  // What the manifest names when the acquisition is announced: the files the first exchange brought.
  std::mutex seen_mutex;
  // Tells three outcomes apart: no value means the event never came, an empty string means it came
  // while the manifest could not be loaded or did not name the file, and other text is the id the
  // manifest held at that moment.
  std::optional<std::string> id_at_event;
  // Installed before start_offer_pair() starts the devices, so the hook is in place for the first
  // event. It shares id_at_event with the test body through seen_mutex.
  b.on_event = [&](const std::string& name, const util::Json& payload) {
    if (name != "sync-space-acquired") return;
    auto manifest = workspace::SpaceManifest::load(payload["space_path"].get<std::string>());
    std::lock_guard lock(seen_mutex);
    id_at_event = "";
    // The outer result and the value inside it are tested separately before files is reached; if
    // either is empty, id_at_event keeps the "" set just above.
    if (manifest && *manifest)
      if (auto it = (*manifest)->files.find("notes/a.md"); it != (*manifest)->files.end())
        id_at_event = it->second.crdt_id;
  };
  start_offer_pair();
  // A dials and holds the space, so the question appears on B. The dial returns while the offer is
  // still open: the answer is given further down by this same thread.
  auto dial = run(sync::connect_to_peer(a.manager, b.id()));
  ASSERT_TRUE(dial.has_value()) << dial.error();
  ASSERT_TRUE(b.events.wait_for("sync-space-offer"));
  const auto offer = b.events.of("sync-space-offer")[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : offer.items()) keys.push_back(k);
  // Compared as an ordered list, so a field that is added, dropped or merely moved in the payload
  // fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"peer_id", "short_name", "space_id", "space_name", "file_count", "total_size"}));
  EXPECT_EQ(offer["peer_id"], a.id());
  EXPECT_EQ(offer["short_name"], a.id().substr(0, 8));
  EXPECT_EQ(offer["space_id"], "space-1");
  EXPECT_EQ(offer["space_name"], "Notes");
  EXPECT_EQ(offer["file_count"], 1);
  // "hello from a" has 12 characters and the line feed makes 13 bytes.
  EXPECT_EQ(offer["total_size"], 13);
  // One sum covers both devices: trust was granted on each side beforehand, so neither may ask for
  // a PIN.
  EXPECT_EQ(a.events.count("sync-pin-verify") + b.events.count("sync-pin-verify"), 0u);

  // Six leading characters of the peer id are enough to find the pending offer. Without a target
  // the space goes to "Vorn/<space name>" under the Documents folder, which is why the fixture
  // redirects that folder.
  ASSERT_TRUE(respond_offer(b, a.id().substr(0, 6), true, std::string()).has_value());  // empty text: no target
  ASSERT_TRUE(b.events.wait_for("sync-space-acquired"));
  const std::filesystem::path target = documents.path() / "Vorn" / "Notes";
  EXPECT_EQ(b.events.of("sync-space-acquired")[0], (util::Json{{"space_path", target.string()}}));
  EXPECT_EQ(read_all(target / "notes" / "a.md"), "hello from a\n");
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(id_at_event.has_value());
    EXPECT_FALSE(id_at_event->empty()) << "the manifest did not name the received file yet";
  }

  auto config = WorkspaceConfig::load(target).value();
  EXPECT_EQ(config.id, "space-1");
  EXPECT_EQ(config.name, "Notes");
  // The offer's fields listed above carry no owner, so the acquired folder holds these
  // placeholders, while the origin and the first trusted peer are the host's id.
  EXPECT_EQ(config.owner_user_id, "unknown");
  EXPECT_EQ(config.owner_label, "Unknown");
  ASSERT_TRUE(config.sync.has_value());
  EXPECT_EQ(config.sync->origin_device_id, a.id());
  EXPECT_EQ(config.sync->trusted_peers, std::vector<std::string>{a.id()});
  {
    // The block gives the guard back before the waiting below; a session that needed this record
    // could not go on while the test held it. The lock itself and then the stored record are
    // checked before anything is read through them.
    auto record = test::locked(b.manager->peers->acquired_space);
    ASSERT_TRUE(record && (*record)->has_value());
    EXPECT_EQ((**record)->space_id, "space-1");
    EXPECT_EQ((**record)->folder, target.string());
  }
  // The host recorded the guest as a member once it accepted.
  ASSERT_TRUE(eventually([&] {
    // The file is loaded afresh in each round, and a failed load just means another round. Both
    // lists are judged on one loaded copy, so B standing in both of them does not pass.
    auto c = WorkspaceConfig::load(a.space.path());
    return c && c->sync && c->sync->trusted_peers == std::vector<std::string>{b.id()} &&
           c->sync->pending_consent.empty();
  }));
  EXPECT_TRUE(connected(a, b));
  EXPECT_TRUE(eventually([&] { return connected(b, a); }));
}

TEST_P(Sessions, ADeclinedOfferIsNotRedialledAndARepeatOfferIsSuppressed) {
  start_offer_pair();
  log::Capture capture;
  ASSERT_TRUE(run(sync::connect_to_peer(a.manager, b.id())).has_value());
  ASSERT_TRUE(b.events.wait_for("sync-space-offer"));
  // An id that matches no pending offer is refused and leaves the real offer open: the next line
  // still answers it.
  EXPECT_EQ(respond_offer(b, "zz", false).error(), "No pending space offer from peer zz");
  ASSERT_TRUE(respond_offer(b, a.id(), false).has_value());
  ASSERT_TRUE(a.events.wait_for("sync-peer-disconnected") && b.events.wait_for("sync-peer-disconnected"));
  // Each side words its message by its own role, outgoing for the dialling A and incoming for B.
  // Polled because the disconnection event may be seen before the message is.
  EXPECT_TRUE(eventually([&] {
    return logged(capture, "outgoing peer " + b.id() + ": offer declined/suppressed — skipping reconnect") &&
           logged(capture, "incoming peer " + a.id() + ": offer declined/suppressed — skipping reconnect");
  }));
  // Checked after both skip messages were seen. Asked earlier, an empty queue could simply mean
  // that the decision had not been reached yet.
  EXPECT_FALSE(queued(a, b));
  EXPECT_FALSE(queued(b, a));
  {
    // The decline is kept in B's tables under the peer's id, not under the space or the
    // connection, so a new connection from A still meets it.
    auto declined = test::locked(b.manager->peers->declined_offers);
    EXPECT_TRUE((*declined)->contains(a.id()));
  }
  // The same peer offers again in this run: no question, no reply; the dialling side's read then
  // fails when the accepting session ends, which is an ordinary end and queues a redial.
  ASSERT_TRUE(run(sync::connect_to_peer(a.manager, b.id())).has_value());
  // Event counts run on over the whole test: the first session gave one disconnection, so the
  // second session's end is number 2.
  ASSERT_TRUE(b.events.wait_for("sync-peer-disconnected", 2));
  ASSERT_TRUE(a.events.wait_for("sync-peer-disconnected", 2));
  EXPECT_EQ(b.events.count("sync-space-offer"), 1u);
  EXPECT_TRUE(logged(capture, "handle_incoming_peer: suppressing repeat offer from " + a.id() +
                                  " (already declined this session)"));
  EXPECT_FALSE(queued(b, a));
  // The redial is queued just after the disconnection is announced.
  EXPECT_TRUE(eventually([&] { return queued(a, b); }));
}

// B holds a copy of A's space in a folder of its registry and has no space active: whichever side
// dials, A's space is not offered to B again, and no second copy is made.
class HeldSpace : public Sessions {
 protected:
  // Sets up the held copy, dials from each chosen side in turn, and counts what B reports. The
  // checks on folders come after the last session has ended on B, so a late copy would not be
  // missed.
  void expect_no_offer(bool other_active) {
    make_space(held.path(), "space-1", "Notes");
    // Mounting is what makes the folder known to B. It is not passed to start() as B's space, so
    // the registry is the link between B and "space-1".
    ASSERT_TRUE(workspace::mount_space_in_registry(b.data.path(), held.path()).has_value());
    make_space(a.space.path(), "space-1", "Notes");
    write_all(a.space.path() / "a.md", "hello from a\n");
    if (other_active) make_space(b.space.path(), "space-2", "Other");
    start(a, 1, true, "space-1", "Notes", GetParam());
    start(b, 2, other_active, other_active ? "space-2" : "", other_active ? "Other" : "", GetParam());
    discover(a, b);
    discover(b, a);
    trust(a, b);
    trust(b, a);
    log::Capture capture;
    // With a space of its own active, B meets A's space as a guest only when B dials.
    const std::vector<Device*> diallers = other_active ? std::vector<Device*>{&b} : std::vector<Device*>{&a, &b};
    for (Device* dialler : diallers) {
      Device& other = dialler == &a ? b : a;
      // Read before the dial, so the wait is for the end of this session and not an earlier one:
      // with two diallers the first round sees 0 and waits for 1, the second sees 1 and waits for
      // 2. The dial's own result is ignored; the end on B shows that the exchange is over.
      const std::size_t ended = b.events.count("sync-peer-disconnected");
      (void)run(sync::connect_to_peer(dialler->manager, other.id()));
      ASSERT_TRUE(b.events.wait_for("sync-peer-disconnected", ended + 1));
    }
    EXPECT_EQ(b.events.count("sync-space-offer"), 0u);
    std::size_t noted = 0;
    for (const auto& e : capture.entries()) noted += e.code == "offer_of_held_space" ? 1 : 0;
    // One note per dial, so 2 when both sides dialled. Together with zero offers this shows that
    // the question was held back for the expected reason and not because the sessions failed
    // early.
    EXPECT_EQ(noted, diallers.size());
    EXPECT_FALSE(std::filesystem::exists(documents.path() / "Vorn" / "Notes"));
    EXPECT_FALSE(std::filesystem::exists(b.data.path() / "Notes"));
    // The held copy receives nothing either: these sessions end without bringing A's file across.
    EXPECT_FALSE(std::filesystem::exists(held.path() / "a.md"));
  }
  TempDir held;
};

TEST_P(HeldSpace, WithNoSpaceActive) { expect_no_offer(false); }

// Each side starts with one file the other lacks, so a single dial has to carry files both ways
// for the test to pass.
TEST_P(Sessions, MembersReconnectWithoutPinOrOfferAndALostSessionIsRedialledOneSecondLater) {
  SyncConfig a_sync, b_sync;
  a_sync.paired_at = b_sync.paired_at = "1700000000";
  make_space(a.space.path(), "space-1", "Notes", a_sync);
  make_space(b.space.path(), "space-1", "Notes", b_sync);
  write_all(a.space.path() / "from-a.md", "a\n");
  write_all(b.space.path() / "from-b.md", "b\n");
  start(a, 1, true, "space-1", "Notes", GetParam());
  start(b, 2, true, "space-1", "Notes", GetParam());
  // Members of each other's space.
  sync::record_space_member(a.root(), b.id());
  sync::record_space_member(b.root(), a.id());
  discover(a, b);
  discover(b, a);
  trust(a, b);
  trust(b, a);

  ASSERT_TRUE(run(sync::connect_to_peer(a.manager, b.id())).has_value());
  ASSERT_TRUE(eventually([&] {
    return read_all(b.space.path() / "from-a.md") == "a\n" && read_all(a.space.path() / "from-b.md") == "b\n";
  }));
  EXPECT_EQ(a.events.count("sync-pin-verify") + b.events.count("sync-pin-verify"), 0u);
  EXPECT_EQ(a.events.count("sync-space-offer") + b.events.count("sync-space-offer"), 0u);
  // Both tables must hold the session before the connection is cut; otherwise the ends checked
  // below could belong to a session that was still being set up.
  ASSERT_TRUE(eventually([&] { return connected(a, b) && connected(b, a); }));

  // The connection goes away: both sessions end without a decline, and each side queues a redial.
  if (GetParam() == Transport::Memory) {
    net->sever(b.endpoint->key());
  } else {
    run(close_endpoint(b.endpoint));  // B's program stops its endpoint: every connection ends
  }
  ASSERT_TRUE(eventually([&] { return queued(a, b) && queued(b, a); }));
  for (Device* d : {&a, &b}) {
    auto queue = test::locked(d->manager->peers->reconnect_queue);
    ASSERT_TRUE(queue.has_value());
    const auto& entry = (*queue)->at(d == &a ? b.id() : a.id());
    // Zero attempts marks a fresh entry, not one carried on from a failed redial.
    EXPECT_EQ(entry.attempts, 0u);
    const auto ahead = entry.next_attempt - clock->now();
    // The redial is due one second after the end was noted. Read with no time passed, the entry is
    // exactly 1000 ms ahead, hence the inclusive upper bound; the lower bound allows just under
    // 200 ms of clock time between queueing and this check.
    EXPECT_GT(ahead, std::chrono::milliseconds(800));
    EXPECT_LE(ahead, std::chrono::seconds(1));
  }
}

// Plays the reconnect loop's part by hand: dial, register, run the session. Trusting B as a device
// is not consent to share this space with it, and A's folder records no consent, so the session
// ends as a suppressed offer.
TEST_P(Sessions, ARedialledSessionThatMayNotAnnounceItsSpaceIsNotRedialledAgain) {
  make_space(a.space.path(), "space-1", "Notes");
  start(a, 1, true, "space-1", "Notes", GetParam());
  start(b, 2, false, "", "", GetParam());
  discover(a, b);
  trust(a, b);
  trust(b, a);
  log::Capture capture;
  // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so the
  // closure must live until the coroutine ends. The named variable and the blocking run() ensure
  // that.
  auto redial = [this]() -> asio::awaitable<bool> {
    auto connection = co_await a.endpoint->dial(b.endpoint->key(), peernet::kSyncProtocol);
    if (!connection) co_return false;
    const std::string peer = b.id();
    // Registered before the session runs, because the session is handed the generation that
    // identifies its own entry in the connection table.
    const auto generation = co_await sync::register_connection(*a.manager->peers, peer);
    co_await sync::run_reconnected_peer_session(a.manager, *connection, peer, generation);
    co_return true;
  };
  EXPECT_TRUE(run(redial()));
  // No polling is needed: the session was awaited inside redial(), so its message and events are
  // already there.
  EXPECT_TRUE(logged(capture, "reconnect peer " + b.id() + ": offer declined/suppressed — skipping reconnect"));
  EXPECT_EQ(a.events.count("sync-peer-disconnected"), 1u);
  EXPECT_EQ(a.events.count("sync-peer-connected"), 0u);  // the reconnect loop announces it, not the task
  EXPECT_FALSE(queued(a, b));
}

TEST_P(Sessions, TheDiallingHostAnnouncesItsFoldersIdentityOverAStaleCachedOne) {
  make_space(a.space.path(), "folder-id", "Folder Name");
  // The id and name given to start() become the manager's cached identity and here differ from
  // what the folder's config says, so the offer shows which source was used.
  start(a, 1, true, "stale-id", "Stale", GetParam());
  start(b, 2, false, "", "", GetParam());
  discover(a, b);
  trust(a, b);
  trust(b, a);
  log::Capture capture;
  ASSERT_TRUE(run(sync::connect_to_peer(a.manager, b.id())).has_value());
  ASSERT_TRUE(b.events.wait_for("sync-space-offer"));
  EXPECT_EQ(b.events.of("sync-space-offer")[0]["space_id"], "folder-id");
  EXPECT_EQ(b.events.of("sync-space-offer")[0]["space_name"], "Folder Name");
  EXPECT_EQ(b.events.of("sync-space-offer")[0]["file_count"], 0);
  bool refreshed = false;
  for (const auto& e : capture.entries()) {
    if (e.code != "space_identity_refreshed") continue;
    // The fields must match in full and in order. A later entry with this code overwrites the
    // verdict, so the last one decides.
    refreshed =
        e.fields == std::vector<std::pair<std::string, std::string>>{{"stale", "stale-id"}, {"actual", "folder-id"}};
  }
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(a.manager->space_id, "stale-id");  // the cache itself is left alone
  ASSERT_TRUE(respond_offer(b, a.id(), false).has_value());
}

// The counterpart of the test above: here the host is dialled, and the cached identity goes out
// although the folder says otherwise.
TEST_P(Sessions, TheAcceptingHostAnnouncesTheManagersCachedIdentity) {
  make_space(b.space.path(), "folder-id", "Folder Name");
  start(a, 1, false, "", "", GetParam());
  start(b, 2, true, "cached-id", "Cached", GetParam());
  discover(a, b);
  discover(b, a);
  trust(a, b);
  trust(b, a);
  // Written to B's folder before A dials, since the pending entry there is what allows the
  // announcement to a peer that is not yet a member.
  ASSERT_TRUE(sync::persist_consent(b.root(), a.id()));  // a person authorised the share on B
  ASSERT_TRUE(run(sync::connect_to_peer(a.manager, b.id())).has_value());
  ASSERT_TRUE(a.events.wait_for("sync-space-offer"));
  EXPECT_EQ(a.events.of("sync-space-offer")[0]["space_id"], "cached-id");
  EXPECT_EQ(a.events.of("sync-space-offer")[0]["space_name"], "Cached");
  // Declined on the dialling guest: "OFFER_DECLINED" there, "Guest rejected space offer" on the
  // host, which is an ordinary end and queues a redial of the trusted peer.
  ASSERT_TRUE(respond_offer(a, b.id(), false).has_value());
  ASSERT_TRUE(a.events.wait_for("sync-peer-disconnected") && b.events.wait_for("sync-peer-disconnected"));
  EXPECT_FALSE(queued(a, b));
  EXPECT_TRUE(eventually([&] { return queued(b, a); }));
}

TEST_P(Sessions, AnAcceptedConnectionThatOpensNoStreamEndsAfterTenSeconds) {
  start(a, 1, false, "", "", GetParam());
  start(b, 2, false, "", "", GetParam());
  discover(a, b);
  trust(b, a);
  log::Capture capture;
  // Dials on the endpoint directly, below the session code, so nothing on A opens a stream on this
  // connection.
  auto silent = [this]() -> asio::awaitable<std::shared_ptr<peernet::Connection>> {
    auto connection = co_await a.endpoint->dial(b.endpoint->key(), peernet::kSyncProtocol);
    co_return connection ? *connection : nullptr;
  };
  // Held until the test ends, so that B's session runs into its time limit and does not end
  // because A let go of the connection.
  auto connection = run(silent());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(b.events.wait_for("sync-peer-connected"));
  // Waits until the long timer is armed and no timer within five seconds stands before it. If the
  // clock were advanced too early, the limit would be counted from the later time, and the ten
  // seconds below would not reach it.
  ASSERT_TRUE(eventually([&] {
    auto next = clock->next_timer();
    return next && *next - clock->now() > std::chrono::seconds(5);
  }));
  clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(b.events.wait_for("sync-peer-disconnected"));
  EXPECT_TRUE(
      logged(capture, "incoming peer " + a.id() + " session error: Timed out waiting for space handshake stream"));
}

// HeldSpace inherits the parameter from Sessions but is a suite of its own to GoogleTest, so the
// instantiation of Sessions does not cover it.
INSTANTIATE_TEST_SUITE_P(Transports, HeldSpace, ::testing::Values(Transport::Memory));
// The last argument names each instance, giving "Transports/Sessions.<test>/Quic" instead of a
// bare index. GoogleTest requires these suffixes to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Transports, Sessions, ::testing::Values(Transport::Memory, Transport::Quic),
                         [](const auto& info) { return info.param == Transport::Memory ? "Memory" : "Quic"; });

}  // namespace
}  // namespace vorn::sessions_test
