// The chunk collector: which keys a sweep deletes, when it refuses to delete anything, its
// ordering against stores that finish mid-sweep, and its schedule on a manual clock.

#include "sync/blobs/collector.hpp"
#include "runtime/clock.hpp"
#include "transfer_fixture.hpp"
#include "workspace/registry.hpp"

namespace tier2_test {
namespace {

struct Registry {
  TempDir data;
  TempDir space;
  Registry() { EXPECT_TRUE(workspace::SpacesRegistry::save(data.path(), {{space.str(), "2026-01-01T00:00:00Z"}})); }
  fs::path states() const { return space.path() / ".vorn" / "states"; }
};

std::string hashes_text(std::initializer_list<ChunkHash> hs) {
  std::string out;
  for (const auto& h : hs) out.append(reinterpret_cast<const char*>(h.data()), 32);
  return out;
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string message_of(const log::Capture& logs, std::string_view code) {
  for (const auto& e : logs.entries())
    if (e.code == code) return e.message;
  return {};
}

TEST(Collector, DeletesOnlyOrphanedHexKeys) {
  Registry reg;
  DeviceStore store;
  auto live1 = store.put(to_bytes(random_bytes(100, 1)));
  auto live2 = store.put(to_bytes(random_bytes(100, 2)));
  auto live3 = store.put(to_bytes(random_bytes(100, 3)));
  auto orphan = store.put(to_bytes(random_bytes(1000, 4)));
  auto held = store.put(to_bytes(random_bytes(100, 5)));
  const util::Bytes upper_bytes = to_bytes(random_bytes(2000, 6));
  std::string upper = chunk_key(util::blake3(upper_bytes));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(store.blob.store.write(upper, upper_bytes));
  ASSERT_TRUE(store.blob.store.write(std::string(63, 'a'), util::Bytes{1}));
  ASSERT_TRUE(store.blob.store.write("notes.txt", util::Bytes{1}));
  // A manifest of 100 bytes in a sub-folder: three hashes and 4 bytes that name nothing.
  write_text(reg.states() / "docs" / "film.mkv.manifest", hashes_text({live1, live2, live3}) + "tail");
  // A state file that is not a manifest names nothing.
  write_text(reg.states() / "orphan.crdt", hashes_text({orphan}));
  run(store.blob.in_flight->add(held));

  log::Capture logs;
  run(sweep_orphaned_chunks(store.blob.store, store.blob.in_flight, reg.data.path()));
  EXPECT_TRUE(store.has(live1) && store.has(live2) && store.has(live3) && store.has(held));
  EXPECT_FALSE(store.has(orphan));
  EXPECT_FALSE(store.blob.store.exists(upper).value());
  EXPECT_TRUE(store.blob.store.exists(std::string(63, 'a')).value());
  EXPECT_TRUE(store.blob.store.exists("notes.txt").value());
  EXPECT_EQ(message_of(logs, "tier2_gc_complete"), "Sweep complete: scanned 8, deleted 2, recovered 3000 bytes");
  EXPECT_EQ(logs.count_code("tier2_gc_skip_non_hex"), 2u);
  EXPECT_EQ(logs.count_code("tier2_gc_skip_in_flight"), 1u);
}

TEST(Collector, DeletesNothingWhenTheLiveSetIsUncertain) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> setup;
    const char* failsafe;  // the start of the failsafe's reason; null: the sweep runs
  };
  const std::vector<Case> cases = {
      {"a manifest that cannot be read",
       [](Registry& r) {
         fs::create_directories(r.states() / "a-folder");
         fs::create_directory_symlink(r.states() / "a-folder", r.states() / "x.manifest");
       },
       "Failed to read manifest file "},
      {"a registry that cannot be read",
       [](Registry& r) {
         fs::remove(r.data.path() / "spaces-registry.json");
         fs::create_directory(r.data.path() / "spaces-registry.json");
       },
       "Failed to read the spaces registry "},
      {"a registry that cannot be parsed",
       [](Registry& r) { write_text(r.data.path() / "spaces-registry.json", "{\"mounted\": ["); },
       "Failed to parse the spaces registry "},
      {"a states folder that cannot be listed", [](Registry& r) { write_text(r.states(), "not a folder"); },
       "Failed to read states dir "},
      // A link whose file is gone names no chunk a file needs, nor does a loop of links.
      {"a manifest link that names nothing",
       [](Registry& r) {
         fs::create_directories(r.states() / "docs");
         fs::create_symlink(r.states() / "deleted.bin.manifest", r.states() / "docs" / "gone.manifest");
         fs::create_symlink(r.states() / "loop.manifest", r.states() / "loop.manifest");
       },
       nullptr},
      {"no states folder", [](Registry&) {}, nullptr},
      {"no registry", [](Registry& r) { fs::remove(r.data.path() / "spaces-registry.json"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    c.setup(reg);
    DeviceStore store;
    auto orphan = store.put(to_bytes(random_bytes(100, 9)));
    log::Capture logs;
    run(sweep_orphaned_chunks(store.blob.store, store.blob.in_flight, reg.data.path()));
    if (c.failsafe) {
      EXPECT_TRUE(store.has(orphan));
      const std::string line = message_of(logs, "tier2_gc_failsafe");
      EXPECT_TRUE(
          line.starts_with(std::string("Skipping sweep to prevent data loss. Failsafe activated: ") + c.failsafe))
          << line;
      EXPECT_FALSE(logs.has_code("tier2_gc_complete"));
    } else {
      EXPECT_FALSE(store.has(orphan));
      EXPECT_FALSE(logs.has_code("tier2_gc_failsafe"));
    }
  }
}

// A store that writes its chunks and manifest and withdraws its hashes between the live set and
// the listing must not lose its chunks: the sweep holds the in-flight lock before it reads the
// manifests, so the store waits until the sweep is done.
TEST(Collector, AStoreFinishingBetweenLiveSetAndListingKeepsItsChunks) {
  Registry reg;
  DeviceStore store;
  TempDir src;
  const auto bytes = random_bytes(200000, 31);
  write_file(src.path() / "f", bytes);
  runtime::JoinHandle<void> storing;
  CollectorSettings settings;
  settings.after_live_set = [&]() -> asio::awaitable<void> {
    auto job = [](BlobStore blob, fs::path file, fs::path space) -> asio::awaitable<void> {
      auto hashes = co_await store_file_chunks(blob, file);
      if (!hashes) co_return;
      (void)write_chunk_manifest(space, "f.bin", *hashes);
      co_await release_in_flight(blob, *hashes);
    };
    storing = runtime::spawn(job(store.blob, src.path() / "f", reg.space.path()));
    // Time for the store to run to its end if nothing held it back.
    co_await runtime::sleep(300ms);
  };
  run(sweep_orphaned_chunks(store.blob.store, store.blob.in_flight, reg.data.path(), settings));
  ASSERT_TRUE(storing.join_blocking());
  auto manifest = read_chunk_manifest(reg.space.path(), "f.bin");
  ASSERT_TRUE(manifest);
  for (const auto& h : *manifest) EXPECT_TRUE(store.has(h));
}

// Sweeps in a tight loop while stores and pulls of many small chunks run: afterwards every chunk
// a manifest names is there and only the seeded orphans are gone.
TEST(Collector, SweepsRacingStoresAndPullsLoseNothing) {
  Registry reg;
  DeviceStore store;
  std::vector<ChunkHash> orphans;
  for (int i = 0; i < 20; ++i) orphans.push_back(store.put(to_bytes(random_bytes(500, 200 + i))));
  // The peer that pulls come from.
  DeviceStore peer_store;
  std::vector<HashList> remote;
  std::vector<std::vector<std::uint8_t>> remote_bytes;
  for (int i = 0; i < 4; ++i) {
    TempDir src;
    remote_bytes.push_back(random_bytes(600000, 300 + i));
    write_file(src.path() / "f", remote_bytes.back());
    remote.push_back(run(store_file_chunks(peer_store.blob, src.path() / "f")).value());
  }
  Peers p;
  p.serve(peer_store.blob.store);

  std::atomic<bool> stop{false};
  std::atomic<int> sweeps{0};
  auto sweeper = std::thread([&] {
    while (!stop) {
      run(sweep_orphaned_chunks(store.blob.store, store.blob.in_flight, reg.data.path()));
      sweeps.fetch_add(1);
    }
  });
  std::vector<std::thread> workers;
  TempDir src;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      const fs::path file = src.path() / ("local" + std::to_string(i));
      write_file(file, random_bytes(600000, 400 + i));
      auto hashes = run(store_file_chunks(store.blob, file));
      ASSERT_TRUE(hashes);
      ASSERT_TRUE(write_chunk_manifest(reg.space.path(), "local" + std::to_string(i), *hashes));
      run(release_in_flight(store.blob, *hashes));
    });
    workers.emplace_back([&, i] {
      EventLog events;
      OpaquePull pull{p.client,
                      p.server->key(),
                      store.blob,
                      events.sink(),
                      reg.space.path(),
                      "space-1",
                      std::make_shared<workspace::AntiLoop>(),
                      remote[i],
                      "remote" + std::to_string(i),
                      PullSettings{5s, {}}};
      run(pull_opaque_file(std::move(pull)));
      EXPECT_EQ(read_file(reg.space.path() / ("remote" + std::to_string(i))), remote_bytes[i]);
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  sweeper.join();
  run(sweep_orphaned_chunks(store.blob.store, store.blob.in_flight, reg.data.path()));
  EXPECT_GE(sweeps.load(), 1);
  for (int i = 0; i < 4; ++i) {
    for (const auto& name : {"local" + std::to_string(i), "remote" + std::to_string(i)}) {
      auto m = read_chunk_manifest(reg.space.path(), name);
      ASSERT_TRUE(m) << name;
      for (const auto& h : *m) EXPECT_TRUE(store.has(h)) << name;
    }
  }
  for (const auto& h : orphans) EXPECT_FALSE(store.has(h));
}

TEST(Collector, RunsAtStartEverySixHoursAndThirtySecondsAfterATrigger) {
  auto clock = runtime::ManualClock::create();
  auto manual = runtime::Runtime::create(runtime::RuntimeOptions{2, 2, clock}).value();
  Registry reg;
  DeviceStore store;
  log::Capture logs;
  auto [tx, rx] = runtime::mpsc::channel<CollectorSignal>(1);
  auto daemon = manual->handle().spawn(
      run_tier2_gc_daemon(store.blob.store, store.blob.in_flight, reg.data.path(), std::move(rx)));
  auto completed = [&] { return logs.count_code("tier2_gc_complete"); };
  ASSERT_TRUE(test::eventually([&] { return completed() == 1; }));
  ASSERT_TRUE(clock->wait_for_timers(1));

  // Three deletes in a row: one run, 30 s after the first.
  for (int i = 0; i < 3; ++i) (void)tx.try_send(CollectorSignal{});
  // The daemon is in its 30 s pause once the next timer is that near.
  ASSERT_TRUE(test::eventually([&] {
    auto next = clock->next_timer();
    return next && *next <= clock->now() + 30s;
  }));
  clock->advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(completed(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(test::eventually([&] { return completed() == 2; }));
  EXPECT_EQ(logs.count_code("tier2_gc_triggered"), 1u);
  ASSERT_TRUE(clock->wait_for_timers(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(completed(), 2u);

  // The timed run comes six hours after the start, not right after the first run.
  clock->advance(6h - 30s - 1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(completed(), 2u);
  clock->advance(1s);
  ASSERT_TRUE(test::eventually([&] { return completed() == 3; }));
  EXPECT_EQ(logs.count_code("tier2_gc_timer"), 1u);

  // Without a trigger sender the collector ends.
  { auto gone = std::move(tx); }
  EXPECT_TRUE(daemon.join_blocking());
  manual->shutdown();
}

}  // namespace
}  // namespace tier2_test
