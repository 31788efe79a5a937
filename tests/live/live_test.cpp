// Devices started by `SpaceSyncManager::start`, changing one space at once: every message kind in
// both directions, concurrent changes of one file, relays through a middle device, and seeded
// random rounds, each ending with the oracle equal on every device and no local bytes lost.

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <set>

#include "live_harness.hpp"
#include "support/pipe_file.hpp"
#include "sync/service/status.hpp"
#include "sync/wire/awareness.hpp"
#include "util/crypto.hpp"

namespace vorn::live_test {
namespace {

std::size_t trash_count(LiveDevice& d) { return trash::list_trash_entries(d.root()).size(); }

class TwoLive : public ::testing::TestWithParam<Transport> {
 protected:
  LiveNet net{GetParam()};
  LiveDevice& a = net.add_device();
  LiveDevice& b = net.add_device();
  void SetUp() override {
    test::write_all(a.root() / "shared.md", "one\ntwo\n");
    test::write_all(b.root() / "shared.md", "one\ntwo\n");
    net.start_all();
    net.connect(a, b);
    ASSERT_TRUE(net.converge());
  }
};

TEST_P(TwoLive, EveryMessageKindLandsWithItsEventsInBothDirections) {
  // Both at once: an edit, a creation, a folder on each side.
  net.local_edit(a, "shared.md", "one\ntwo\nfrom a\n");
  net.local_create(b, "notes/b.md", "made on b\n");
  net.local_folder_create(a, "empty-a");
  net.local_create(a, "docs/x.md", "x on a\n");
  ASSERT_TRUE(net.converge());
  EXPECT_EQ(test::read_all(b.root() / "shared.md"), "one\ntwo\nfrom a\n");
  EXPECT_EQ(test::read_all(a.root() / "notes/b.md"), "made on b\n");
  EXPECT_TRUE(b.events.wait_for("sync-crdt-update"));
  EXPECT_TRUE(a.events.wait_for("sync-file-created"));
  EXPECT_TRUE(b.events.wait_for("sync-folder-created"));
  // Renames, a folder rename, deletions.
  net.local_rename(b, "notes/b.md", "notes/b2.md");
  net.local_folder_rename(a, "docs", "papers");
  ASSERT_TRUE(net.converge());
  EXPECT_TRUE(a.events.wait_for("sync-file-renamed"));
  EXPECT_TRUE(b.events.wait_for("sync-folder-renamed"));
  auto renamed = b.events.of("sync-folder-renamed").front();
  EXPECT_EQ(renamed.dump(), R"({"space_id":"space-live","old_relative_path":"docs","new_relative_path":"papers"})");
  EXPECT_TRUE(fs::exists(b.root() / "papers/x.md"));
  net.local_delete(a, "notes/b2.md");
  net.local_folder_delete(b, "empty-a");
  ASSERT_TRUE(net.converge());
  EXPECT_TRUE(b.events.wait_for("sync-file-deleted"));
  EXPECT_TRUE(a.events.wait_for("sync-folder-deleted"));
  EXPECT_FALSE(fs::exists(b.root() / "notes/b2.md"));
  EXPECT_GE(trash_count(b), 1u);  // the peer's deletion went to the trash
  // Awareness reaches the front-end and is not relayed.
  const auto presence = [](std::uint64_t client, std::uint64_t clock, std::string state) {
    return sync::encode_awareness_update({{client, clock, std::move(state)}});
  };
  const auto first_update = presence(5, 1, R"({"user":"a"})");
  auto job = [&]() -> asio::awaitable<void> {
    sync::broadcast_local_delta(a.m().delta_tx, *a.m().delta_log, "__awareness__shared.md", first_update, std::nullopt);
    co_return;
  };
  (void)net.rt->block_on(job());
  ASSERT_TRUE(b.events.wait_for("sync-crdt-awareness"));
  // The bytes come as one base64 string, and nothing else carries them.
  const auto first = b.events.of("sync-crdt-awareness").front();
  EXPECT_EQ(first["update_base64"], util::base64_encode(util::ByteView(first_update.data(), first_update.size())));
  EXPECT_FALSE(first.contains("update"));
  // An awareness frame over the cap is dropped, and so is one that does not decode; the ones
  // after them still arrive, in order.
  const std::string long_state = "\"" + std::string(sync::kMaxAwarenessUpdate - 7, 'x') + "\"";
  const auto at_cap_update = presence(5, 2, long_state);
  ASSERT_EQ(at_cap_update.size(), sync::kMaxAwarenessUpdate);
  auto big = [&]() -> asio::awaitable<void> {
    sync::broadcast_local_delta(a.m().delta_tx, *a.m().delta_log, "__awareness__shared.md",
                                presence(5, 2, long_state + " "), std::nullopt);
    sync::broadcast_local_delta(a.m().delta_tx, *a.m().delta_log, "__awareness__shared.md", at_cap_update,
                                std::nullopt);
    sync::broadcast_local_delta(a.m().delta_tx, *a.m().delta_log, "__awareness__shared.md", {1, 2}, std::nullopt);
    sync::broadcast_local_delta(a.m().delta_tx, *a.m().delta_log, "__awareness__shared.md", presence(5, 3, "null"),
                                std::nullopt);
    co_return;
  };
  (void)net.rt->block_on(big());
  ASSERT_TRUE(eventually([&] { return b.events.of("sync-crdt-awareness").size() >= 3; }));
  const auto seen = b.events.of("sync-crdt-awareness");
  ASSERT_EQ(seen.size(), 3u);
  const auto at_cap = util::base64_decode(seen[1]["update_base64"].get<std::string>());
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(*at_cap, util::Bytes(at_cap_update.begin(), at_cap_update.end()));
  const auto goodbye = presence(5, 3, "null");
  EXPECT_EQ(seen[2]["update_base64"], util::base64_encode(util::ByteView(goodbye.data(), goodbye.size())));
}

// A folder renamed here takes its files' actors and manifest entries along (with their rename
// records), so edits under the new name flow both ways; a folder deleted here ends its files'
// actors and records their deletions, so a late edit of the peer is not written back.
TEST_P(TwoLive, AFolderRenameOrDeletionHereBringsItsActorsAndRecordsAlong) {
  net.local_create(a, "docs/x.md", "x\n");
  ASSERT_TRUE(net.converge());
  const std::string id = sync::manifest_file_id(a.root(), "docs/x.md").value_or("");
  ASSERT_FALSE(id.empty());
  auto actors_of = [&](LiveDevice& d) {
    auto job = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> keys;
      auto guard = co_await d.m().crdt_actors->lock();
      for (const auto& [key, handle] : guard->actors) keys.push_back(key);
      co_return keys;
    };
    return net.rt->block_on(job()).value_or(std::vector<std::string>{});
  };
  auto manifest_of = [](LiveDevice& d) { return workspace::SpaceManifest::load(d.root())->value(); };

  net.local_folder_rename(a, "docs", "papers");
  EXPECT_EQ(actors_of(a), (std::vector<std::string>{"papers/x.md", "shared.md"}));
  {
    const auto m = manifest_of(a);
    EXPECT_EQ(m.files.at("papers/x.md").crdt_id, id);
    ASSERT_TRUE(m.renamed.contains(id));
    EXPECT_EQ(m.renamed.at(id).from, "docs/x.md");
    EXPECT_EQ(m.renamed.at(id).to, "papers/x.md");
  }
  ASSERT_TRUE(net.converge());
  ASSERT_TRUE(net.local_append(b, "papers/x.md", "from b\n"));
  ASSERT_TRUE(eventually([&] { return test::read_all(a.root() / "papers/x.md") == "x\nfrom b\n"; }));
  ASSERT_TRUE(net.local_append(a, "papers/x.md", "from a\n"));
  ASSERT_TRUE(net.converge());
  EXPECT_EQ(test::read_all(b.root() / "papers/x.md"), "x\nfrom b\nfrom a\n");
  EXPECT_EQ(net.capture.count_code("peer_edit_discarded"), 0u);

  net.local_folder_delete(a, "papers");
  EXPECT_EQ(actors_of(a), (std::vector<std::string>{"shared.md"}));
  {
    const auto m = manifest_of(a);
    EXPECT_FALSE(m.files.contains("papers/x.md"));
    ASSERT_TRUE(m.deleted.contains("papers/x.md"));
    EXPECT_EQ(m.deleted.at("papers/x.md").content_hash,
              workspace::hex_lower(crdt::compute_content_hash("x\nfrom b\nfrom a\n")));
  }
  ASSERT_TRUE(net.converge(60s, false));
  EXPECT_FALSE(fs::exists(b.root() / "papers"));
  EXPECT_FALSE(fs::exists(a.root() / "papers"));
}

// A peer's creation lands and the file is deleted here before any watcher pass has seen it: a
// pass that began after the creation reports the deletion, which is a change made here and not the
// creation's echo. A pass already under way when it landed may report the creation: its echo.
// Alone and in a run of creations read together.
TEST_P(TwoLive, ADeletionRightAfterAPeersCreationIsNotTakenForItsEcho) {
  workspace::AntiLoop& anti_loop = *b.m().anti_loop;
  const auto key = [&](const std::string& rel) { return (b.root() / rel).string(); };
  const std::uint64_t under_way = anti_loop.begin_pass();
  net.local_create(a, "early.md", "reported by the pass under way\n");
  net.local_create(a, "alone.md", "deleted at once\n");
  net.at_once([&] {
    net.local_create(a, "run-1.md", "in a run\n");
    net.local_create(a, "run-2.md", "in a run too\n");
  });
  ASSERT_TRUE(net.converge());
  EXPECT_TRUE(workspace::anti_loop_is_echo_of_pass(anti_loop, key("early.md"), under_way));
  const std::uint64_t later = anti_loop.begin_pass();
  anti_loop.pass_seen(later, b.root().string());
  for (const char* rel : {"alone.md", "run-1.md", "run-2.md"})
    EXPECT_FALSE(workspace::anti_loop_is_echo_of_pass(anti_loop, key(rel), later)) << rel;
}

// A peer's edit still being applied here holds up neither a local edit of another file nor the
// status: the actor table is not kept across the apply. B's copy of the edited file is a pipe, so
// B's actor waits in its reading of the file until the test feeds it.
TEST_P(TwoLive, APeerEditBeingAppliedHoldsUpNoLocalWork) {
  net.local_create(a, "slow.md", "slow\n");
  net.local_create(a, "other.md", "other\n");
  ASSERT_TRUE(net.converge());
  test::PipeFile pipe(b.root() / "slow.md");
  ASSERT_TRUE(pipe.made());
  ASSERT_TRUE(net.local_edit(a, "slow.md", "slow\nedited on a\n"));
  ASSERT_TRUE(eventually([&] { return pipe.reader_waiting(); })) << "B's actor never read the file";
  // B's apply of A's edit waits in the actor now. B's own work goes on meanwhile.
  auto local = std::async(std::launch::async, [&] { return net.local_edit(b, "other.md", "other\nedited on b\n"); });
  auto status = std::async(std::launch::async, [&] { return net.rt->block_on(sync::sync_status(b.m())).has_value(); });
  const auto deadline = std::chrono::steady_clock::now() + 20s * test::kSlowdown;
  EXPECT_EQ(local.wait_until(deadline), std::future_status::ready) << "a local edit waited for a peer's apply";
  EXPECT_EQ(status.wait_until(deadline), std::future_status::ready) << "the status waited for a peer's apply";
  // Every reading of the pipe gets the text B's document holds, until the merge replaced it.
  while (pipe.feed("slow\n")) {
  }
  EXPECT_FALSE(pipe.still_a_pipe());
  EXPECT_TRUE(local.get());
  EXPECT_TRUE(status.get());
  ASSERT_TRUE(net.converge());
  EXPECT_EQ(test::read_all(b.root() / "slow.md"), "slow\nedited on a\n");
  EXPECT_EQ(test::read_all(a.root() / "other.md"), "other\nedited on b\n");
}

// A peer renames a file that is not on this device's disk: deleted here a moment ago, before the
// watcher's pass recorded it (the pass waits for the manifest lock held here), or never held here
// (as when a rename comes twice). Nothing is renamed and no disk fault is reported.
TEST_P(TwoLive, ARenameOfAFileNotOnDiskHereIsNoDiskFault) {
  {
    auto lock = workspace::ManifestLock::acquire(b.root());
    ASSERT_TRUE(lock);
    fs::remove(b.root() / "shared.md");
    ASSERT_TRUE(net.local_rename(a, "shared.md", "moved.md"));
    ASSERT_TRUE(eventually([&] {
      return net.capture.has_code("rename_of_unreported_deletion") || net.capture.has_code("peer_change_not_applied");
    }));
  }
  EXPECT_TRUE(net.capture.has_code("rename_of_unreported_deletion"));
  test::write_all(a.root() / "only-a.md", "never sent\n");
  ASSERT_TRUE(net.local_rename(a, "only-a.md", "only-a2.md"));
  ASSERT_TRUE(eventually([&] {
    return net.capture.has_code("rename_source_missing") || net.capture.has_code("peer_change_not_applied");
  }));
  EXPECT_EQ(net.capture.count_code("peer_change_not_applied"), 0u);
  EXPECT_EQ(b.events.count("sync-file-error"), 0u);
  EXPECT_FALSE(fs::exists(b.root() / "moved.md"));
  EXPECT_FALSE(fs::exists(b.root() / "only-a2.md"));
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoLive, ::testing::Values(Transport::Memory, Transport::Quic),
                         [](const auto& info) { return std::string(transport_name(info.param)); });

// Concurrent changes of one file on both devices; each case ends with equal oracles, and the
// bytes that lost (if any) are in a trash or conflict copy.
struct ConcurrentCase {
  const char* name;
  void (*run)(LiveNet&, LiveDevice&, LiveDevice&);
  void (*check)(LiveDevice&, LiveDevice&);
};

// Every case makes both changes before either goes out (`at_once`).
const ConcurrentCase kConcurrent[] = {
    {"both edit one file",
     [](LiveNet& n, LiveDevice& a, LiveDevice& b) {
       n.local_edit(a, "shared.md", "A\none\ntwo\n");
       n.local_edit(b, "shared.md", "one\ntwo\nB\n");
     },
     [](LiveDevice& a, LiveDevice&) { EXPECT_EQ(test::read_all(a.root() / "shared.md"), "A\none\ntwo\nB\n"); }},
    {"both create one path with different bytes",
     [](LiveNet& n, LiveDevice& a, LiveDevice& b) {
       n.local_create(a, "new.md", "from a\n");
       n.local_create(b, "new.md", "from b\n");
     },
     [](LiveDevice& a, LiveDevice& b) {
       // One of the two contents is kept on both; the other is in its device's trash.
       const std::string kept = test::read_all(a.root() / "new.md");
       ASSERT_TRUE(kept == "from a\n" || kept == "from b\n") << kept;
       EXPECT_EQ(trash_count(kept == "from a\n" ? b : a), 1u);
     }},
    {"delete against edit: the edit survives",
     [](LiveNet& n, LiveDevice& a, LiveDevice& b) {
       ASSERT_TRUE(n.local_delete(a, "shared.md"));
       ASSERT_TRUE(n.local_edit(b, "shared.md", "one\ntwo\nkept\n"));
     },
     [](LiveDevice& a, LiveDevice&) { EXPECT_EQ(test::read_all(a.root() / "shared.md"), "one\ntwo\nkept\n"); }},
    {"delete against rename: the renamed file survives",
     [](LiveNet& n, LiveDevice& a, LiveDevice& b) {
       ASSERT_TRUE(n.local_delete(a, "shared.md"));
       ASSERT_TRUE(n.local_rename(b, "shared.md", "kept.md"));
     },
     [](LiveDevice& a, LiveDevice&) {
       EXPECT_FALSE(fs::exists(a.root() / "shared.md"));
       EXPECT_EQ(test::read_all(a.root() / "kept.md"), "one\ntwo\n");
     }},
    {"both rename one file to different names",
     [](LiveNet& n, LiveDevice& a, LiveDevice& b) {
       ASSERT_TRUE(n.local_rename(a, "shared.md", "alpha.md"));
       ASSERT_TRUE(n.local_rename(b, "shared.md", "beta.md"));
     },
     [](LiveDevice& a, LiveDevice&) {
       EXPECT_TRUE(fs::exists(a.root() / "beta.md"));  // the name that sorts last
       EXPECT_FALSE(fs::exists(a.root() / "alpha.md"));
     }},
    {"folder rename against an edit inside",
     [](LiveNet& n, LiveDevice& a, LiveDevice& b) {
       ASSERT_TRUE(n.local_edit(b, "dir/in.md", "inside\nedited\n"));
       n.local_folder_rename(a, "dir", "moved");
     },
     [](LiveDevice& a, LiveDevice&) { EXPECT_EQ(test::read_all(a.root() / "moved/in.md"), "inside\nedited\n"); }},
};

class Concurrent : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(Concurrent, EndsEqualWithNoBytesLost) {
  LiveNet net(Transport::Memory);
  LiveDevice& a = net.add_device();
  LiveDevice& b = net.add_device();
  for (LiveDevice* d : {&a, &b}) {
    test::write_all(d->root() / "shared.md", "one\ntwo\n");
    test::write_all(d->root() / "dir/in.md", "inside\n");
  }
  net.start_all();
  net.connect(a, b);
  ASSERT_TRUE(net.converge());
  net.at_once([&] { GetParam().run(net, a, b); });
  ASSERT_TRUE(net.converge());
  GetParam().check(a, b);
}

std::string case_name(const ::testing::TestParamInfo<ConcurrentCase>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Concurrent, ::testing::ValuesIn(kConcurrent), case_name);

// Three devices: changes relayed through the middle reach the far end and never return.
class ThreeLive : public ::testing::TestWithParam<bool> {};

TEST_P(ThreeLive, RelaysReachTheFarDeviceAndQuietDown) {
  const bool triangle = GetParam();
  LiveNet net(Transport::Memory);
  LiveDevice& a = net.add_device();
  LiveDevice& b = net.add_device();
  LiveDevice& c = net.add_device();
  net.start_all();
  net.connect(a, b);
  net.connect(b, c);
  if (triangle) net.connect(c, a);
  net.local_create(a, "shared.md", "base\n");
  ASSERT_TRUE(net.converge());
  net.local_edit(a, "shared.md", "base\nfrom a\n");
  net.local_create(c, "c.md", "from c\n");
  net.local_rename(a, "shared.md", "renamed.md");
  ASSERT_TRUE(net.converge());
  EXPECT_EQ(test::read_all(c.root() / "renamed.md"), "base\nfrom a\n");
  EXPECT_EQ(test::read_all(a.root() / "c.md"), "from c\n");
  // Quiescence: no further change is recorded on any broadcast.
  auto totals = [&] {
    std::vector<std::uint64_t> t;
    for (LiveDevice* d : {&a, &b, &c}) {
      std::lock_guard lock(d->m().delta_log->mutex);
      t.push_back(d->m().delta_log->log.total);
    }
    return t;
  };
  const auto settled = totals();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(totals(), settled);
}

// Three devices in a line: a and c each hold a session with b only.
class ThreeInALine : public ::testing::Test {
 protected:
  LiveNet net{Transport::Memory};
  LiveDevice& a = net.add_device();
  LiveDevice& b = net.add_device();
  LiveDevice& c = net.add_device();
  void SetUp() override {
    net.start_all();
    net.connect(a, b);
    net.connect(b, c);
  }
};

// A presence belongs to the device that showed it: the middle device of a line leaves out what one
// end says about the other end's client (a goodbye or a new state), and passes on what each end
// says about its own, the owner's goodbye included.
TEST_F(ThreeInALine, OnlyTheOwnerOfAPresenceChangesOrEndsIt) {
  using Entries = std::vector<sync::AwarenessEntry>;
  auto say = [&](LiveDevice& from, const Entries& entries) {
    auto job = [&]() -> asio::awaitable<void> {
      sync::broadcast_local_delta(from.m().delta_tx, *from.m().delta_log, "__awareness__shared.md",
                                  sync::encode_awareness_update(entries), std::nullopt);
      co_return;
    };
    (void)net.rt->block_on(job());
  };
  // What b's front-end is told, one update per event.
  auto told = [&] {
    std::vector<Entries> out;
    for (const auto& e : b.events.of("sync-crdt-awareness")) {
      auto bytes = util::base64_decode(e["update_base64"].get<std::string>());
      auto decoded = bytes ? sync::decode_awareness_update(*bytes) : std::nullopt;
      out.push_back(decoded.value_or(Entries{}));
    }
    return out;
  };
  const sync::AwarenessEntry a_here{7, 1, R"({"user":{"name":"a"}})"};
  say(a, {a_here});
  ASSERT_TRUE(eventually([&] { return told().size() == 1; }));
  EXPECT_EQ(told()[0], Entries{a_here});

  // c ends a's client and takes it over in one update beside its own client: only its own passes.
  const sync::AwarenessEntry c_here{9, 1, R"({"user":{"name":"c"}})"};
  say(c, {{7, 2, "null"}, c_here, {7, 3, R"({"user":{"name":"not a"}})"}});
  ASSERT_TRUE(eventually([&] { return told().size() == 2; }));
  EXPECT_EQ(told()[1], Entries{c_here});
  // An update of nothing but a forged goodbye sends no event: the next one told is c's own.
  say(c, {{7, 4, " null "}});
  const sync::AwarenessEntry c_again{9, 2, R"({"user":{"name":"c"},"cursor":null})"};
  say(c, {c_again});
  ASSERT_TRUE(eventually([&] { return told().size() >= 3; }));
  EXPECT_EQ(told()[2], Entries{c_again});
  // a's own goodbye ends its presence.
  const sync::AwarenessEntry a_leaves{7, 2, "null"};
  say(a, {a_leaves});
  ASSERT_TRUE(eventually([&] { return told().size() >= 4; }));
  EXPECT_EQ(told()[3], Entries{a_leaves});
  EXPECT_EQ(told().size(), 4u);
  EXPECT_EQ(b.m().awareness_owners->owner_of(7), a.id);
  EXPECT_EQ(b.m().awareness_owners->owner_of(9), c.id);
}

// The two ends of a line rename one file at once: the middle device meets both renames, one in
// each session, and all three settle on the name that sorts last with nothing left unapplied.
TEST_F(ThreeInALine, BothEndsRenameOneFileAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string base = "f" + std::to_string(round);
    net.local_create(a, base + ".md", "text " + std::to_string(round) + "\n");
    // An earlier round may have left a deletion record of its old name behind (see below).
    ASSERT_TRUE(net.converge(60s, round == 0));
    net.at_once([&] {
      ASSERT_TRUE(net.local_rename(a, base + ".md", base + "-a.md"));
      ASSERT_TRUE(net.local_rename(c, base + ".md", base + "-c.md"));
    });
    // The files are compared, not the whole oracle: a watcher pass that runs between the two
    // renames on a slow machine can leave a deletion record of the old name behind.
    for (LiveDevice* d : {&a, &b, &c}) {
      EXPECT_TRUE(eventually([&] {
        return fs::exists(d->root() / (base + "-c.md")) && !fs::exists(d->root() / (base + "-a.md")) &&
               !fs::exists(d->root() / (base + ".md"));
      }));
    }
  }
  EXPECT_EQ(net.capture.count_code("peer_change_not_applied"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreeLive, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Triangle" : "Line"); });

// Random rounds of changes on 2-3 devices, all of a round's changes made at once on every
// device before any goes out. The seed is fixed, so that a run is repeatable; VORN_CONVERGE_SEED
// replays another (a number) or draws one ("random").
TEST(RandomRounds, ConvergeAfterEachRound) {
  std::uint64_t seed = 11;
  if (const char* s = std::getenv("VORN_CONVERGE_SEED"))
    seed = std::string_view(s) == "random" ? std::random_device{}() : std::strtoull(s, nullptr, 10);
  std::cout << "VORN_CONVERGE_SEED=" << seed << std::endl;
  std::mt19937_64 rng(seed);
  LiveNet net(Transport::Memory);
  const int count = 2 + static_cast<int>(rng() % 2);
  for (int i = 0; i < count; ++i) net.add_device();
  net.start_all();
  for (int i = 1; i < count; ++i) net.connect(*net.devices[i - 1], *net.devices[i]);
  net.local_create(*net.devices.front(), "f0.md", "seed\n");
  ASSERT_TRUE(net.converge());
  int next_file = 1;
  auto files_of = [](LiveDevice& d) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(d.root()))
      if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
  };
  for (int round = 0; round < 8; ++round) {
    // A file is renamed by one device at most in a round, and deleted only when no other device
    // touches it in that round (the concurrent-case table covers a deletion meeting an edit or a
    // rename, and two renames); edits and creations go anywhere.
    std::set<std::string> renamed, deleted;
    std::map<std::string, std::set<std::size_t>> touched;
    net.at_once([&] {
      for (std::size_t di = 0; di < net.devices.size(); ++di) {
        LiveDevice& d = *net.devices[di];
        const int ops = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < ops; ++i) {
          const auto files = files_of(d);
          const int op = static_cast<int>(rng() % 8);
          const std::string fresh = "f" + std::to_string(next_file) + ".md";
          if (files.empty() || op == 0) {
            ++next_file;
            net.local_create(d, fresh, "new " + std::to_string(rng() % 100) + "\n");
            touched[fresh].insert(di);
            continue;
          }
          const std::string& f = files[rng() % files.size()];
          if (deleted.contains(f)) continue;
          auto& by = touched[f];
          const bool only_here = by.empty() || (by.size() == 1 && by.contains(di));
          if (op == 1 && files.size() > 1 && only_here && !renamed.contains(f)) {
            deleted.insert(f);
            (void)net.local_delete(d, f);
          } else if (op == 2 && !renamed.contains(f)) {
            ++next_file;
            renamed.insert(f);
            renamed.insert(fresh);
            by.insert(di);
            touched[fresh].insert(di);
            (void)net.local_rename(d, f, fresh);
          } else {
            by.insert(di);
            (void)net.local_append(d, f, "line " + std::to_string(rng() % 1000) + "\n");
          }
        }
      }
    });
    ASSERT_TRUE(net.converge()) << "round " << round << ", VORN_CONVERGE_SEED=" << seed;
  }
}

}  // namespace
}  // namespace vorn::live_test
