// Putting a pulled file in place: every way a landing ends, on real files and a local store.

#include <sys/stat.h>

#include "sync/manager/file_sync/opaque.hpp"
#include "transfer_fixture.hpp"

namespace tier2_test {
namespace {

using sync::LandingContext;
using sync::LandingOutcome;

struct Space {
  TempDir root;
  DeviceStore store;
  EventLog events;
  std::shared_ptr<workspace::AntiLoop> anti_loop = std::make_shared<workspace::AntiLoop>();

  fs::path file(const std::string& rel) const { return root.path() / rel; }
  // Writes `bytes` as a file outside the space and stores its chunks; gives the chunk list.
  HashList stored(const std::vector<std::uint8_t>& bytes) {
    TempDir src;
    write_file(src.path() / "f", bytes);
    auto chunks = run(store_file_chunks(store.blob, src.path() / "f"));
    EXPECT_TRUE(chunks);
    return chunks.value_or(HashList{});
  }
  HashList hashes_of(const fs::path& p) { return hash_file_chunks(p).value(); }
  LandingContext context(const std::string& rel, HashList manifest) {
    return LandingContext{root.path(),      "space-1", rel,           std::move(manifest),
                          store.blob.store, anti_loop, events.sink(), {}};
  }
};

struct Expect {
  LandingOutcome outcome;
  std::string error_prefix;  // of "sync-file-error"; empty: none
  bool lands_incoming;       // the target holds the incoming bytes afterwards
};

struct Case {
  const char* name;
  std::function<void(Space&, const std::vector<std::uint8_t>& incoming, HashList& manifest, LandingContext& ctx)> setup;
  Expect expect;
};

TEST(Landing, EveryOutcome) {
  const std::vector<std::uint8_t> incoming = random_bytes(300000, 11);
  const std::vector<std::uint8_t> ours = random_bytes(200000, 12);
  const std::string rel = "sub/dir/big.bin";

  std::vector<Case> cases = {
      {"no local file", [](Space&, auto&, HashList&, LandingContext&) {}, {LandingOutcome::Created, "", true}},
      {"the same content",
       [&](Space& s, auto& in, HashList&, LandingContext&) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), in);
       },
       {LandingOutcome::AlreadyHere, "", true}},
      {"unchanged since its record",
       [&](Space& s, auto&, HashList&, LandingContext&) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), ours);
         ASSERT_TRUE(write_chunk_manifest(s.root.path(), rel, s.hashes_of(s.file(rel))));
       },
       {LandingOutcome::Replaced, "", true}},
      // A peer that was away announces the version this device replaced since: ours stays, quietly.
      {"an older version than ours",
       [&](Space& s, auto&, HashList& manifest, LandingContext&) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), ours);
         const HashList here = s.hashes_of(s.file(rel));
         ASSERT_TRUE(write_chunk_manifest(s.root.path(), rel, here));
         sync::record_lineage(s.root.path(), here, manifest);
         ASSERT_TRUE(sync::is_older_version(s.root.path(), here, manifest));
         ASSERT_FALSE(sync::is_older_version(s.root.path(), manifest, here));
       },
       {LandingOutcome::KeptOurs, "", false}},
      {"changed since its record",
       [&](Space& s, auto&, HashList&, LandingContext&) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), ours);
         ChunkHash other{};
         other.fill(9);
         ASSERT_TRUE(write_chunk_manifest(s.root.path(), rel, HashList{other}));
       },
       {LandingOutcome::KeptOurs, std::string(sync::kChangedSinceRecord), false}},
      {"no record",
       [&](Space& s, auto&, HashList&, LandingContext&) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), ours);
       },
       {LandingOutcome::KeptOurs, std::string(sync::kNoRecord), false}},
      {"a record of 33 bytes",
       [&](Space& s, auto&, HashList&, LandingContext&) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), ours);
         auto path = chunk_manifest_path(s.root.path(), rel).value();
         fs::create_directories(path.parent_path());
         write_file(path, random_bytes(33, 5));
       },
       {LandingOutcome::KeptOurs, std::string(sync::kNoRecord), false}},
      {"touched while arriving",
       [&](Space& s, auto&, HashList&, LandingContext& ctx) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), ours);
         ASSERT_TRUE(write_chunk_manifest(s.root.path(), rel, s.hashes_of(s.file(rel))));
         fs::path target = s.file(rel);
         ctx.after_assembly = [target] {
           std::ofstream f(target, std::ios::app | std::ios::binary);
           f << 'x';
         };
       },
       {LandingOutcome::KeptOurs, std::string(sync::kChangedWhileArriving), false}},
      {"a chunk gone from the store",
       [](Space& s, auto&, HashList& manifest, LandingContext& ctx) {
         manifest.clear();
         for (int i = 0; i < 5; ++i) manifest.push_back(s.store.put(to_bytes(random_bytes(100, 40 + i))));
         ASSERT_TRUE(s.store.blob.store.remove(chunk_key(manifest[2])));
         ctx.manifest = manifest;
       },
       {LandingOutcome::Failed, "piece 3 of 5 is not here (", false}},
      {"a damaged chunk",
       [](Space& s, auto&, HashList& manifest, LandingContext& ctx) {
         manifest.clear();
         for (int i = 0; i < 5; ++i) manifest.push_back(s.store.put(to_bytes(random_bytes(100, 50 + i))));
         // Under the chunk's key, other bytes (written past the checking wrapper).
         auto raw = open_local_store(LocalStoreConfig{s.store.dir.path() / "blobs"}).value();
         ASSERT_TRUE(raw.write(chunk_key(manifest[2]), to_bytes(random_bytes(100, 99))));
         ctx.manifest = manifest;
       },
       {LandingOutcome::Failed, "piece 3 of 5 is damaged", false}},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space s;
    HashList manifest = s.stored(incoming);
    LandingContext ctx = s.context(rel, manifest);
    const bool existed_before_setup = fs::exists(s.file(rel));
    ASSERT_FALSE(existed_before_setup);
    c.setup(s, incoming, manifest, ctx);
    const bool existed = fs::exists(s.file(rel));
    const auto record_before = read_chunk_manifest(s.root.path(), rel);
    const auto bytes_before = existed ? read_file(s.file(rel)) : std::vector<std::uint8_t>{};

    const LandingOutcome outcome = run(sync::land_pulled_file(ctx));
    EXPECT_EQ(outcome, c.expect.outcome);

    auto errors = s.events.of("sync-file-error");
    if (c.expect.error_prefix.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0]["error"].get<std::string>().starts_with(c.expect.error_prefix))
          << errors[0]["error"].get<std::string>();
      EXPECT_EQ(errors[0]["op"], "write");
      EXPECT_EQ(errors[0]["relative_path"], rel);
      EXPECT_EQ(errors[0]["space_id"], "space-1");
    }
    // A replaced version is noted as the predecessor of the one that landed.
    if (outcome == LandingOutcome::Replaced && record_before) {
      EXPECT_TRUE(sync::is_older_version(s.root.path(), manifest, *record_before));
    }
    const bool created = c.expect.outcome == LandingOutcome::Created;
    EXPECT_EQ(s.events.count("sync-file-created"), created ? 1u : 0u);
    if (created) {
      EXPECT_EQ(s.events.of("sync-file-created")[0]["filename"], "big.bin");
    }
    if (c.expect.lands_incoming) {
      EXPECT_EQ(read_file(s.file(rel)), incoming);
      EXPECT_EQ(read_chunk_manifest(s.root.path(), rel).value(), manifest);
    } else if (existed) {
      EXPECT_EQ(read_file(s.file(rel)).size(),
                bytes_before.size() + (c.expect.error_prefix == sync::kChangedWhileArriving ? 1 : 0));
      // A refused landing keeps the old record.
      EXPECT_EQ(read_chunk_manifest(s.root.path(), rel).has_value(), record_before.has_value());
    } else {
      EXPECT_FALSE(fs::exists(s.file(rel)));
    }
    // The watcher's credit: one for a write that happened, none otherwise.
    const auto credits = s.anti_loop->expected_count(s.file(rel).string());
    const bool wrote = created || c.expect.outcome == LandingOutcome::Replaced;
    EXPECT_EQ(credits.value_or(0), wrote ? 1u : 0u);
    EXPECT_TRUE(temp_files_in(s.root.path()).empty());
  }
}

TEST(Landing, RefusesPathsThatLeaveTheSpace) {
  Space s;
  TempDir outside;
  HashList manifest = s.stored(random_bytes(1000, 7));
  fs::create_directory_symlink(outside.path(), s.file("link"));
  struct Row {
    std::string rel;
    std::string error;
  };
  for (const Row& r :
       {Row{"link/big.bin", "the peer sent a path that leaves the space: a symbolic link leads out of the space"},
        Row{"../big.bin", "the peer sent a path that leaves the space: parent-directory (`..`) component"}}) {
    SCOPED_TRACE(r.rel);
    EventLog events;
    LandingContext ctx = s.context(r.rel, manifest);
    ctx.events = events.sink();
    EXPECT_EQ(run(sync::land_pulled_file(ctx)), LandingOutcome::Failed);
    auto errors = events.of("sync-file-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"], r.error);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(s.root.path().parent_path() / "big.bin"));
}

}  // namespace
}  // namespace tier2_test
