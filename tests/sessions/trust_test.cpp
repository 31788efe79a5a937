// The trusted-peer store, trust and consent, space membership and the connection bookkeeping.

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support.hpp"
#include "support/locked.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "util/log.hpp"

namespace vorn::sync {
namespace {

using sessions_test::make_space;
using sessions_test::read_all;
using sessions_test::TempDir;
using sessions_test::write_all;
using workspace::SyncConfig;
using workspace::WorkspaceConfig;

// Sixty-four hex digits, the form EndpointKey::from_hex() accepts in the tests below, so these ids
// can serve as real keys too.
const std::string kPeerA(64, 'a');
const std::string kPeerB(64, 'b');

TEST(TrustedPeersStore, LoadsTheFileByItsReadingRules) {
  struct Case {
    const char* text;
    std::set<std::string> trusted;
    const char* logged;  // the code logged, or ""
    bool moved;          // moved aside as a file of the older kind
  };
  // The rows form three groups. Accepted: repeated peers collapse, key order does not matter, an
  // unknown key is ignored and a schema number of 7 is fine. Unparseable: no peers, a repeated
  // key, text after the object or a negative schema. Older kind: the schema is absent or null, and
  // its peers are not taken over.
  const Case cases[] = {
      {R"({"schema": 1, "peers": ["a", "b", "a"]})", {"a", "b"}, "", false},
      {R"({"peers": ["x"], "schema": 7})", {"x"}, "", false},
      {R"({"schema": 1, "peers": ["a"], "extra": true})", {"a"}, "", false},
      {R"({"schema": 1})", {}, "trusted_peers_unparseable", false},
      {R"({"schema": 1, "peers": ["a"], "peers": ["b"]})", {}, "trusted_peers_unparseable", false},
      {R"({"schema": 1, "peers": []} x)", {}, "trusted_peers_unparseable", false},
      {R"({"schema": -1, "peers": []})", {}, "trusted_peers_unparseable", false},
      {R"({"peers": ["a", "b"]})", {}, "trusted_peers_wiped_for_migration", true},
      {R"({"schema": null, "peers": []})", {}, "trusted_peers_wiped_for_migration", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    write_all(dir.path() / "trusted-peers.json", c.text);
    log::Capture capture;
    EXPECT_EQ(load_trusted_peers(dir.path()), c.trusted);
    // An empty code skips the check; such a row does not claim that nothing was logged.
    if (*c.logged) {
      EXPECT_TRUE(capture.has_code(c.logged));
    }
    // Just the older kind is renamed. An unparseable file also yields no peers but stays where it
    // is, so its content is not lost.
    EXPECT_EQ(std::filesystem::exists(dir.path() / "trusted-peers.pre-0.8.json"), c.moved);
    EXPECT_EQ(std::filesystem::exists(dir.path() / "trusted-peers.json"), !c.moved);
    if (c.moved) {
      for (const auto& e : capture.entries()) {
        if (e.code != "trusted_peers_wiped_for_migration") continue;
        // The entry must carry saved=true, so the log itself tells that the old file was kept
        // under its new name.
        EXPECT_NE(
            std::find(e.fields.begin(), e.fields.end(), std::make_pair(std::string("saved"), std::string("true"))),
            e.fields.end());
      }
    }
  }
}

TEST(TrustedPeersStore, MissingFileIsEmptyAndSaveWritesThePrettyLayout) {
  TempDir dir;
  log::Capture capture;
  // "sub" does not exist yet. Loading treats that as an ordinary first start, empty and without a
  // log entry, and the save that follows creates the folder.
  EXPECT_TRUE(load_trusted_peers(dir.path() / "sub").empty());
  EXPECT_TRUE(capture.entries().empty());
  save_trusted_peers(dir.path() / "sub", {});
  // The text is compared byte for byte, so indentation, key order and the missing final line feed
  // are all fixed. An empty list stays on one line as [].
  EXPECT_EQ(read_all(dir.path() / "sub" / "trusted-peers.json"), "{\n  \"schema\": 1,\n  \"peers\": []\n}");
  save_trusted_peers(dir.path() / "sub", {kPeerA});
  EXPECT_EQ(read_all(dir.path() / "sub" / "trusted-peers.json"),
            "{\n  \"schema\": 1,\n  \"peers\": [\n    \"" + kPeerA + "\"\n  ]\n}");
  EXPECT_EQ(load_trusted_peers(dir.path() / "sub"), std::set<std::string>{kPeerA});
  // The mask keeps the permission bits and drops special ones such as setuid. What remains must be
  // 0600: the owner reads and writes, nobody else has access.
  auto perms = std::filesystem::status(dir.path() / "sub" / "trusted-peers.json").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Consent, PersistConsentAndPendingMembership) {
  TempDir dir;
  const std::string root = dir.str();
  // No "workspace.json": nothing recorded, the failure logged.
  {
    log::Capture capture;
    EXPECT_FALSE(persist_consent(root, kPeerA));
    EXPECT_TRUE(capture.has_code("consent_persist_failed"));
  }
  // An empty root counts as success, since there is no space to record consent in, while an empty
  // peer id is a failure even with a valid root.
  EXPECT_TRUE(persist_consent("", kPeerA));
  EXPECT_FALSE(persist_consent(root, ""));

  make_space(dir.path(), "space-1", "Notes");
  EXPECT_FALSE(is_trusted_space_member(root, kPeerA));
  // Called twice to show that consent is idempotent: the list checked below holds the peer once.
  EXPECT_TRUE(persist_consent(root, kPeerA));
  EXPECT_TRUE(persist_consent(root, kPeerA));
  auto config = WorkspaceConfig::load(dir.path()).value();
  ASSERT_TRUE(config.sync.has_value());
  EXPECT_TRUE(config.sync->enabled);
  // Consent creates the missing sync part with an empty origin, unlike an acquired space, whose
  // origin is the host's id.
  EXPECT_EQ(config.sync->origin_device_id, "");
  EXPECT_FALSE(config.sync->paired_at.empty());
  EXPECT_TRUE(config.sync->trusted_peers.empty());
  EXPECT_EQ(config.sync->pending_consent, std::vector<std::string>{kPeerA});
  // True while the peer waits in pending_consent. After record_space_member() has moved it to
  // trusted_peers the same call gives false, so despite its name it does not answer for recorded
  // members.
  EXPECT_TRUE(is_trusted_space_member(root, kPeerA));
  EXPECT_FALSE(is_trusted_space_member(root, kPeerB));
  EXPECT_FALSE(is_trusted_space_member("", kPeerA));

  // Recording the member moves it from pending to members; consent for a member writes nothing.
  record_space_member(root, kPeerA);
  record_space_member(root, kPeerA);
  config = WorkspaceConfig::load(dir.path()).value();
  EXPECT_EQ(config.sync->trusted_peers, std::vector<std::string>{kPeerA});
  EXPECT_TRUE(config.sync->pending_consent.empty());
  EXPECT_FALSE(is_trusted_space_member(root, kPeerA));
  // The whole text is kept for comparison, so a new pending entry or a changed pairing time would
  // show up as a difference.
  const auto before = read_all(dir.path() / ".vorn" / "workspace.json");
  std::filesystem::remove(dir.path() / ".vorn" / "workspace.json");
  write_all(dir.path() / ".vorn" / "workspace.json", before);
  EXPECT_TRUE(persist_consent(root, kPeerA));
  EXPECT_EQ(read_all(dir.path() / ".vorn" / "workspace.json"), before);

  // Broken file: not a member, nothing recorded.
  write_all(dir.path() / ".vorn" / "workspace.json", "{broken");
  EXPECT_FALSE(is_trusted_space_member(root, kPeerA));
  log::Capture capture;
  // The file cannot be parsed, so there is no config to add the member to; the failure is seen
  // through the log code.
  record_space_member(root, kPeerB);
  EXPECT_TRUE(capture.has_code("space_member_add_failed"));
}

TEST(Membership, AnnouncementRulesAndIdentity) {
  TempDir dir;
  const std::string root = dir.str();
  {
    log::Capture capture;
    // With no config in the folder, the last argument alone decides: false refuses and logs, true
    // allows, as the check after this block shows.
    EXPECT_EQ(may_announce_space(root, kPeerA, false), Announcement::Refused);
    EXPECT_TRUE(capture.has_code("space_announce_refused"));
  }
  EXPECT_EQ(may_announce_space(root, kPeerA, true), Announcement::Allowed);
  EXPECT_FALSE(read_space_identity(root).has_value());

  SyncConfig sync;
  sync.paired_at = "1";
  sync.trusted_peers = {kPeerA};
  // A stands in both lists and B in the pending one alone. The checks below show that membership
  // wins over a pending entry, giving Member for A, and that pending consent is enough to allow B.
  sync.pending_consent = {kPeerA, kPeerB};
  make_space(dir.path(), "space-1", "Notes", sync);
  EXPECT_EQ(may_announce_space(root, kPeerA, false), Announcement::Member);
  EXPECT_EQ(may_announce_space(root, kPeerB, false), Announcement::Allowed);
  EXPECT_EQ(read_space_identity(root), std::make_pair(std::string("space-1"), std::string("Notes")));
  EXPECT_FALSE(read_space_identity("").has_value());
  {
    log::Capture capture;
    report_incomplete_pairing(root, kPeerA);  // a member still pending is reported
    EXPECT_TRUE(capture.has_code("pairing_incomplete"));
  }

  // Writes over the config of the same folder. An empty id means no identity, even though a name
  // is present.
  make_space(dir.path(), "", "Nameless");
  EXPECT_FALSE(read_space_identity(root).has_value());

  // A config without a sync part gets one with the member as the only entry.
  TempDir other;
  make_space(other.path(), "space-2", "Other");
  record_space_member(other.str(), kPeerB);
  auto config = WorkspaceConfig::load(other.path()).value();
  ASSERT_TRUE(config.sync.has_value());
  EXPECT_TRUE(config.sync->enabled);
  EXPECT_EQ(config.sync->origin_device_id, "");
  EXPECT_FALSE(config.sync->paired_at.empty());
  EXPECT_EQ(config.sync->trusted_peers, std::vector<std::string>{kPeerB});
  record_space_member("", kPeerB);  // nothing to do
}

// Works on the manager's tables directly, with a manual clock and no devices or network. The order
// of the members matters: the runtime takes the clock and the manager takes the data folder, so
// each must be built after what it uses.
class ManagerTables : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::unique_ptr<runtime::Runtime> rt =
      runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock})
          .value();
  TempDir data;
  std::shared_ptr<SpaceSyncManager> manager = make_manager(data.path());

  static std::shared_ptr<SpaceSyncManager> make_manager(const std::filesystem::path& dir) {
    ManagerConfig config;
    config.data_dir = dir;
    return make_space_sync_manager(std::move(config));
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto r = rt->block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    // A void task has no value to move out, so the return is compiled just for tasks that yield
    // one.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
};

TEST_F(ManagerTables, GrantTrustSavesAndRegistrationsCarryFreshGenerations) {
  // At this point no probe hook is set and the peer has not been discovered, so this grant shows
  // the saving on its own.
  run(grant_trust(*manager, kPeerA));
  EXPECT_EQ(load_trusted_peers(data.path()), std::set<std::string>{kPeerA});
  int probes = 0;
  // Counts probes for B alone. The hook captures a local by reference, so it may be called only
  // while this test runs.
  manager->start_probe = [&](const std::string& id, const peernet::EndpointKey&) { probes += id == kPeerB; };
  {
    // The guard lives in a block of its own because grant_trust() needs the tables next.
    auto discovered = test::locked(manager->peers->discovered);
    (**discovered)[kPeerB] = peernet::EndpointKey{};
  }
  run(grant_trust(*manager, kPeerB));
  run(grant_trust(*manager, kPeerB));
  // Granting trust a second time probes the discovered peer again, while the saved set still holds
  // it once.
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(load_trusted_peers(data.path()), (std::set<std::string>{kPeerA, kPeerB}));

  const auto first = run(register_connection(*manager->peers, kPeerA));
  EXPECT_GE(first, 1u);
  // Registering the same peer again replaces its entry and raises the generation by one: if the
  // first was 1, the entry now carries 2, and a caller still holding 1 no longer matches it.
  const auto second = run(register_connection(*manager->peers, kPeerA));
  EXPECT_EQ(second, first + 1);
  // The older registration neither attaches nor releases the newer entry.
  run(attach_connection_task(*manager->peers, kPeerA, first, runtime::AbortHandle{}));
  // False tells the ending session that the entry is not its own. Without the generation check, a
  // late end of the old session would remove the newer connection.
  EXPECT_FALSE(run(release_connected_peer(*manager->peers, kPeerA, first)));
  {
    auto connections = test::locked(manager->peers->connections);
    ASSERT_EQ((*connections)->count(kPeerA), 1u);
    EXPECT_EQ((*connections)->at(kPeerA).generation, second);
    EXPECT_FALSE((*connections)->at(kPeerA).task.has_value());
  }
  run(attach_connection_task(*manager->peers, kPeerA, second, runtime::AbortHandle{}));
  {
    auto connections = test::locked(manager->peers->connections);
    EXPECT_TRUE((*connections)->at(kPeerA).task.has_value());
  }
  EXPECT_TRUE(run(release_connected_peer(*manager->peers, kPeerA, second)));
  // The entry is already gone, so a repeated release reports false and does no harm.
  EXPECT_FALSE(run(release_connected_peer(*manager->peers, kPeerA, second)));
}

TEST_F(ManagerTables, MarkPeerDisconnectedQueuesOnlyTrustedPeersWithAKey) {
  const std::string untrusted(64, 'c');
  {
    // Sets up three situations: kPeerA is trusted and has a key, kPeerB is trusted without a key,
    // and the third peer has a key but no trust. Of these, just kPeerA may be queued.
    auto trusted = test::locked(manager->peers->trusted);
    (*trusted)->insert(kPeerA);
    (*trusted)->insert(kPeerB);
    auto discovered = test::locked(manager->peers->discovered);
    (**discovered)[kPeerA] = *peernet::EndpointKey::from_hex(kPeerA);
    (**discovered)[untrusted] = *peernet::EndpointKey::from_hex(untrusted);
  }
  run(mark_peer_disconnected(*manager, untrusted, std::nullopt));
  run(mark_peer_disconnected(*manager, kPeerB, std::nullopt));  // trusted, but no key known
  const auto t0 = clock->now();
  run(mark_peer_disconnected(*manager, kPeerA, std::nullopt));
  {
    auto queue = test::locked(manager->peers->reconnect_queue);
    ASSERT_EQ((*queue)->size(), 1u);
    auto& entry = (*queue)->at(kPeerA);
    EXPECT_EQ(entry.next_attempt, t0 + std::chrono::seconds(1));
    EXPECT_EQ(entry.endpoint_key.to_hex(), kPeerA);
    // Plants a used-up count so that the next disconnection has something to reset.
    entry.attempts = 4;
  }
  // Moves time on so that a renewed entry can be told from the old one: the redial was due at t0 +
  // 1 s and must now be due at t0 + 6 s.
  clock->advance(std::chrono::seconds(5));
  const auto key_b = *peernet::EndpointKey::from_hex(kPeerB);
  run(mark_peer_disconnected(*manager, kPeerA, std::nullopt));
  // The same peer was left out above for lack of a key. A key passed in by the caller makes up for
  // the missing discovery, and that key is the one stored.
  run(mark_peer_disconnected(*manager, kPeerB, key_b));
  auto queue = test::locked(manager->peers->reconnect_queue);
  EXPECT_EQ((*queue)->at(kPeerA).attempts, 0u);
  EXPECT_EQ((*queue)->at(kPeerA).next_attempt, clock->now() + std::chrono::seconds(1));
  EXPECT_EQ((*queue)->at(kPeerB).endpoint_key, key_b);
}

}  // namespace
}  // namespace vorn::sync
