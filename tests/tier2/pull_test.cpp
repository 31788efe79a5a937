// Whole pulls against chunk servers that misbehave: damaged bytes once or always, chunks the
// peer does not have, a peer that cannot be reached, and a newer version arriving mid-pull.

#include <initializer_list>
#include <map>

#include "sync/session/opaque.hpp"
#include "transfer_fixture.hpp"

namespace tier2_test {
namespace {

struct Source {
  DeviceStore store;
  std::vector<std::uint8_t> bytes;
  HashList manifest;

  explicit Source(std::size_t size, std::uint64_t seed) : bytes(random_bytes(size, seed)) {
    TempDir src;
    write_file(src.path() / "f", bytes);
    manifest = run(store_file_chunks(store.blob, src.path() / "f")).value();
  }
};

// Puts the chunks of every source in `into`, as a device that held each version would.
void hold_versions(DeviceStore& into, std::initializer_list<const Source*> sources) {
  for (const Source* s : sources)
    for (const auto& h : s->manifest) into.put(s->store.blob.store.read(chunk_key(h)).value());
}

struct Receiver {
  TempDir root;
  DeviceStore store;
  EventLog events;
  std::shared_ptr<workspace::AntiLoop> anti_loop = std::make_shared<workspace::AntiLoop>();

  OpaquePull pull(Peers& p, const std::string& rel, HashList manifest, std::vector<runtime::Duration> retries) {
    return OpaquePull{
        p.client,  p.server->key(), store.blob,          events.sink(), root.path(),
        "space-1", anti_loop,       std::move(manifest), rel,           PullSettings{2s, std::move(retries)}};
  }
};

// A server that answers from `store`, flipping a byte of the payload of `bad` for its first
// `bad_times` requests (every time with -1).
StreamHandler corrupting(StoreHandle store, ChunkHash bad, int bad_times, std::shared_ptr<std::atomic<int>> asked) {
  return [=](peernet::BiStream s, std::uint64_t) -> asio::awaitable<void> {
    auto h = co_await read_request(*s.recv);
    if (!h) co_return;
    auto v = store.read(chunk_key(*h));
    if (!v) {
      co_await answer(*s.send, 1, 0, {});
      co_return;
    }
    if (*h == bad) {
      const int n = asked->fetch_add(1);
      if (bad_times < 0 || n < bad_times) (*v)[0] ^= 0xFF;
    }
    co_await answer(*s.send, 0, static_cast<std::uint32_t>(v->size()), *v);
  };
}

// A server that answers from `store` and counts the requests for each hash.
StreamHandler counting(StoreHandle store, std::shared_ptr<std::map<ChunkHash, int>> asked,
                       std::shared_ptr<std::mutex> mu) {
  return [=](peernet::BiStream s, std::uint64_t) -> asio::awaitable<void> {
    auto h = co_await read_request(*s.recv);
    if (!h) co_return;
    {
      std::lock_guard lk(*mu);
      ++(*asked)[*h];
    }
    auto v = store.read(chunk_key(*h));
    if (!v) {
      co_await answer(*s.send, 1, 0, {});
      co_return;
    }
    co_await answer(*s.send, 0, static_cast<std::uint32_t>(v->size()), *v);
  };
}

// A chunk list is only hashes: one chunk named many times is fetched once, and a list that
// describes a file over the bound is refused (before any fetch when it has more hashes than such
// a file can have, at the landing when its pieces add up to more).
TEST(Pull, RepeatedChunksAreFetchedOnceAndAFileOverTheBoundIsRefused) {
  Source a(400000, 31);
  const std::uint64_t first = a.store.blob.store.stat(chunk_key(a.manifest[0])).value();
  ASSERT_GE(first, 16384u);
  auto asked = std::make_shared<std::map<ChunkHash, int>>();
  auto mu = std::make_shared<std::mutex>();
  Peers p;
  p.serve_with(counting(a.store.blob.store, asked, mu));

  // 300 times the first chunk, then the file: every distinct chunk asked for once.
  HashList repeated(300, a.manifest[0]);
  repeated.insert(repeated.end(), a.manifest.begin(), a.manifest.end());
  {
    Receiver b;
    run(pull_opaque_file(b.pull(p, "many.bin", repeated, {})));
    EXPECT_EQ(fs::file_size(b.root.path() / "many.bin"), 300 * first + a.bytes.size());
    std::lock_guard lk(*mu);
    EXPECT_EQ(asked->size(), a.manifest.size());
    for (const auto& [hash, n] : *asked) EXPECT_EQ(n, 1) << chunk_key(hash);
    asked->clear();
  }
  struct Case {
    std::size_t copies;
    bool fetched;
    std::string error;
  };
  const std::uint64_t bound = 1u << 20;  // a 1 MiB file has at most 65 chunks
  ASSERT_EQ(max_manifest_chunks(bound), 65u);
  const std::vector<Case> cases = {
      {66, false, "refused: its chunk list names 66 pieces, more than a file of at most 1048576 bytes has (65)"},
      {65, true, "its pieces add up to more than 1048576 bytes, the largest file a peer's chunk list may describe"},
  };
  for (const Case& c : cases) {
    Receiver b;
    OpaquePull pull = b.pull(p, "over.bin", HashList(c.copies, a.manifest[0]), {});
    pull.settings.max_file_bytes = bound;
    run(pull_opaque_file(std::move(pull)));
    EXPECT_FALSE(fs::exists(b.root.path() / "over.bin"));
    EXPECT_TRUE(temp_files_in(b.root.path()).empty());
    auto errors = b.events.of("sync-file-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"], c.error);
    std::lock_guard lk(*mu);
    EXPECT_EQ(asked->size(), c.fetched ? 1u : 0u);
    asked->clear();
    EXPECT_EQ(run(b.store.blob.in_flight->holders(a.manifest[0])), 0u);
  }
  // The default bound and the longest list it admits.
  EXPECT_EQ(PullSettings{}.max_file_bytes, 64ull << 30);
  EXPECT_EQ(max_manifest_chunks(64ull << 30), 65537u);
}

TEST(Pull, DamagedBytesAreFetchedAgainAndNeverStored) {
  Source a(400000, 21);
  ASSERT_GE(a.manifest.size(), 3u);
  auto asked = std::make_shared<std::atomic<int>>(0);
  Peers p;
  p.serve_with(corrupting(a.store.blob.store, a.manifest[1], 1, asked));
  Receiver b;
  log::Capture logs;
  run(pull_opaque_file(b.pull(p, "big.bin", a.manifest, {10ms})));

  EXPECT_EQ(read_file(b.root.path() / "big.bin"), a.bytes);
  EXPECT_EQ(asked->load(), 2);
  EXPECT_EQ(p.connections.load(), 2);
  EXPECT_EQ(b.store.backend->bad_writes.load(), 0);
  // The second attempt fetched only the chunk that was missing.
  EXPECT_EQ(b.store.backend->writes.load(), static_cast<int>(a.manifest.size()));
  EXPECT_EQ(logs.count_code("tier2_landed"), 1u);
  EXPECT_EQ(b.events.count("sync-file-created"), 1u);
  EXPECT_EQ(b.events.count("sync-file-error"), 0u);
  for (const auto& h : a.manifest) EXPECT_EQ(run(b.store.blob.in_flight->holders(h)), 0u);
}

TEST(Pull, AlwaysDamagedIsReportedOnceAfterTheLastAttempt) {
  Source a(400000, 22);
  auto asked = std::make_shared<std::atomic<int>>(0);
  Peers p;
  p.serve_with(corrupting(a.store.blob.store, a.manifest[0], -1, asked));
  Receiver b;
  const std::vector<std::uint8_t> old = random_bytes(1234, 5);
  write_file(b.root.path() / "big.bin", old);
  ASSERT_TRUE(write_chunk_manifest(b.root.path(), "big.bin", hash_file_chunks(b.root.path() / "big.bin").value()));
  log::Capture logs;
  run(pull_opaque_file(b.pull(p, "big.bin", a.manifest, {5ms, 5ms})));

  EXPECT_EQ(asked->load(), 3);
  auto errors = b.events.of("sync-file-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"],
            "1 of its " + std::to_string(a.manifest.size()) + " pieces did not arrive from the peer");
  EXPECT_EQ(read_file(b.root.path() / "big.bin"), old);
  EXPECT_TRUE(temp_files_in(b.root.path()).empty());
  EXPECT_FALSE(b.store.has(a.manifest[0]));
  EXPECT_FALSE(logs.has_code("tier2_landed"));
  for (const auto& h : a.manifest) EXPECT_EQ(run(b.store.blob.in_flight->holders(h)), 0u);
}

TEST(Pull, MissingOnThePeerIsNotRetried) {
  Source a(400000, 23);
  ASSERT_TRUE(a.store.blob.store.remove(chunk_key(a.manifest[1])));
  Peers p;
  p.serve(a.store.blob.store);
  Receiver b;
  log::Capture logs;
  run(pull_opaque_file(b.pull(p, "big.bin", a.manifest, {5ms, 5ms})));

  EXPECT_EQ(p.connections.load(), 1);
  auto errors = b.events.of("sync-file-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"],
            "1 of its " + std::to_string(a.manifest.size()) + " pieces did not arrive from the peer");
  bool complete = false;
  for (const auto& e : logs.entries())
    if (e.code == "tier2_pull_complete")
      complete = e.message == "Pull complete for big.bin: " + std::to_string(a.manifest.size() - 1) +
                                  " received, 1 not found on peer";
  EXPECT_TRUE(complete);
  EXPECT_FALSE(fs::exists(b.root.path() / "big.bin"));
}

TEST(Pull, ChunksThatCannotBeMadeDurableDoNotCountAsArrived) {
  Source a(400000, 25);
  Peers p;
  p.serve(a.store.blob.store);
  Receiver b;
  b.store.backend->fail_commits = true;
  log::Capture logs;
  run(pull_opaque_file(b.pull(p, "big.bin", a.manifest, {5ms})));

  EXPECT_EQ(p.connections.load(), 1);  // a store failure is not retried
  auto errors = b.events.of("sync-file-error");
  ASSERT_EQ(errors.size(), 1u);
  const auto n = std::to_string(a.manifest.size());
  EXPECT_EQ(errors[0]["error"], n + " of its " + n + " pieces did not arrive from the peer");
  std::size_t lost = 0;
  for (const auto& e : logs.entries())
    if (e.code == "tier2_chunk_fetch_failed" && e.message.ends_with(": blob store write failed: the disk is full"))
      ++lost;
  EXPECT_EQ(lost, a.manifest.size());
  for (const auto& h : a.manifest) EXPECT_FALSE(b.store.has(h));
  EXPECT_TRUE(fs::is_empty(b.store.dir.path() / "blobs"));  // nothing staged is left behind
  EXPECT_FALSE(fs::exists(b.root.path() / "big.bin"));
}

TEST(Pull, CachedChunksNeedNoConnection) {
  Source a(200000, 24);
  Peers p;  // nobody serves
  Receiver b;
  for (const auto& h : a.manifest) b.store.put(a.store.blob.store.read(chunk_key(h)).value());
  log::Capture logs;
  run(pull_opaque_file(b.pull(p, "big.bin", a.manifest, {})));
  EXPECT_EQ(read_file(b.root.path() / "big.bin"), a.bytes);
  EXPECT_TRUE(logs.has_code("tier2_all_cached"));
  EXPECT_FALSE(logs.has_code("tier2_pull_started"));
}

TEST(Pull, UnreachablePeerIsReportedOnceAfterTheRetries) {
  Source a(100000, 25);
  Peers p;
  p.net->set_reachable(p.server->key(), false);
  Receiver b;
  OpaquePull pull = b.pull(p, "big.bin", a.manifest, {5ms});
  pull.settings.idle = 50ms;
  log::Capture logs;
  run(pull_opaque_file(std::move(pull)));
  auto errors = b.events.of("sync-file-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0]["error"].get<std::string>().starts_with("could not fetch it from the peer: Tier 2 connect failed: "))
      << errors[0]["error"];
  EXPECT_EQ(logs.count_code("tier2_pull_retry"), 1u);
  EXPECT_FALSE(logs.has_code("tier2_landed"));
}

// A server that answers from `store`, holding back the chunks of `slow` until `release` is set;
// with `asked`, it counts the requests for each hash.
StreamHandler holding_back(StoreHandle store, std::set<ChunkHash> slow, std::shared_ptr<std::atomic<bool>> release,
                           std::shared_ptr<std::map<ChunkHash, int>> asked = nullptr,
                           std::shared_ptr<std::mutex> mu = nullptr) {
  return [=](peernet::BiStream s, std::uint64_t) -> asio::awaitable<void> {
    auto h = co_await read_request(*s.recv);
    if (!h) co_return;
    if (asked) {
      std::lock_guard lk(*mu);
      ++(*asked)[*h];
    }
    while (slow.contains(*h) && !release->load()) co_await runtime::sleep(2ms);
    auto v = store.read(chunk_key(*h)).value();
    co_await answer(*s.send, 0, static_cast<std::uint32_t>(v.size()), v);
  };
}

TEST(Pull, ANewerVersionSupersedesTheRunningPull) {
  Source v1(300000, 26), v2(300000, 27);
  // The server knows both versions and answers v1's chunks slowly.
  DeviceStore both;
  hold_versions(both, {&v1, &v2});
  std::set<ChunkHash> slow(v1.manifest.begin(), v1.manifest.end());
  StoreHandle store = both.blob.store;
  Peers p;
  auto release = std::make_shared<std::atomic<bool>>(false);
  p.serve_with(holding_back(store, slow, release));
  Receiver b;
  log::Capture logs;
  auto first = rt().handle().spawn(pull_opaque_file(b.pull(p, "big.bin", v1.manifest, {})));
  ASSERT_TRUE(test::eventually([&] { return logs.has_code("tier2_pull_started"); }));
  run(pull_opaque_file(b.pull(p, "big.bin", v2.manifest, {})));
  release->store(true);
  ASSERT_TRUE(first.join_blocking());

  EXPECT_EQ(read_file(b.root.path() / "big.bin"), v2.bytes);
  EXPECT_EQ(read_chunk_manifest(b.root.path(), "big.bin").value(), v2.manifest);
  EXPECT_EQ(logs.count_code("tier2_pull_superseded"), 1u);
  EXPECT_EQ(logs.count_code("tier2_landed"), 1u);
}

// The same version announced twice while its pull runs (by the handshake and by the stream, or
// by two passes over one file on the sender): the running pull goes on, nothing is started over
// or fetched twice, and the file lands once. Once that pull is over, the version can be pulled
// again.
TEST(Pull, TheSameVersionAnnouncedTwiceIsPulledOnce) {
  Source v1(300000, 32);
  std::set<ChunkHash> slow(v1.manifest.begin(), v1.manifest.end());
  StoreHandle store = v1.store.blob.store;
  auto asked = std::make_shared<std::map<ChunkHash, int>>();
  auto mu = std::make_shared<std::mutex>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  Peers p;
  p.serve_with(holding_back(store, slow, release, asked, mu));
  Receiver b;
  log::Capture logs;
  auto first = rt().handle().spawn(pull_opaque_file(b.pull(p, "big.bin", v1.manifest, {})));
  ASSERT_TRUE(test::eventually([&] { return logs.has_code("tier2_pull_started"); }));
  run(pull_opaque_file(b.pull(p, "big.bin", v1.manifest, {})));
  EXPECT_EQ(logs.count_code("tier2_pull_already_running"), 1u);
  release->store(true);
  ASSERT_TRUE(first.join_blocking());

  EXPECT_EQ(read_file(b.root.path() / "big.bin"), v1.bytes);
  EXPECT_EQ(logs.count_code("tier2_pull_superseded"), 0u);
  EXPECT_EQ(logs.count_code("tier2_landed"), 1u);
  {
    std::lock_guard lk(*mu);
    for (const auto& [hash, times] : *asked) EXPECT_EQ(times, 1) << "a chunk was fetched " << times << " times";
  }
  run(pull_opaque_file(b.pull(p, "big.bin", v1.manifest, {})));
  EXPECT_EQ(logs.count_code("tier2_landed"), 2u) << "the version could not be pulled again after the first pull";
  EXPECT_EQ(logs.count_code("tier2_pull_already_running"), 1u);
}

// Two announcements handled one after the other, whose tasks then run in the other order (a
// busy runtime starts them on any worker): the later announcement's version is the one that
// lands, and the earlier one's pull lands nothing.
TEST(Pull, TheLaterAnnouncementWinsWhicheverTaskRunsFirst) {
  Source v1(300000, 28), v2(300000, 29);
  DeviceStore both;
  hold_versions(both, {&v1, &v2});
  Peers p;
  p.serve(both.blob.store);
  Receiver b;
  log::Capture logs;
  auto earlier = pull_opaque_file(b.pull(p, "big.bin", v1.manifest, {}));
  auto later = pull_opaque_file(b.pull(p, "big.bin", v2.manifest, {}));
  run(std::move(later));
  run(std::move(earlier));

  EXPECT_EQ(read_file(b.root.path() / "big.bin"), v2.bytes);
  EXPECT_EQ(read_chunk_manifest(b.root.path(), "big.bin").value(), v2.manifest);
  EXPECT_EQ(logs.count_code("tier2_pull_superseded"), 1u);
  EXPECT_EQ(logs.count_code("tier2_landed"), 1u);
}

// A session's handshake can announce a newer version before the stream delivers an older one
// that was queued for it: the older one, named in the newer one's lineage, is not pulled and does
// not supersede it.
TEST(Pull, AnOlderVersionAnnouncedLaterDoesNotSupersedeTheNewer) {
  Source v1(300000, 30), v2(300000, 31);
  DeviceStore both;
  hold_versions(both, {&v1, &v2});
  Peers p;
  p.serve(both.blob.store);
  Receiver b;
  log::Capture logs;
  OpaquePull newer = b.pull(p, "big.bin", v2.manifest, {});
  newer.lineage = std::vector<ChunkHash>{sync::version_id(v1.manifest)};
  auto first = pull_opaque_file(std::move(newer));
  auto older = pull_opaque_file(b.pull(p, "big.bin", v1.manifest, {}));
  run(std::move(older));
  run(std::move(first));

  EXPECT_EQ(read_file(b.root.path() / "big.bin"), v2.bytes);
  EXPECT_EQ(logs.count_code("tier2_pull_older"), 1u);
  EXPECT_EQ(logs.count_code("tier2_pull_superseded"), 0u);
}

}  // namespace
}  // namespace tier2_test
