// Putting a pulled file in place: every way a landing ends, on real files and a local store.

#include <sys/stat.h>

#include "sync/session/opaque.hpp"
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
    LandingContext ctx{root.path(),      "space-1", rel,           std::move(manifest),
                       store.blob.store, anti_loop, events.sink(), {}};
    ctx.device_label = "here";
    return ctx;
  }
};

struct Expect {
  LandingOutcome outcome;
  std::string error_prefix;  // of "sync-file-error"; empty: none
  bool lands_incoming;       // the target holds the incoming bytes afterwards
  // Ours and theirs were made apart (from a sender that sends no lineage): whichever keeps the
  // name, the other is a conflict copy beside it, and `ours_suffix` was added to ours meanwhile.
  bool settled_apart = false;
  std::string ours_suffix{};
};

HashList chunks_of(const std::vector<std::uint8_t>& bytes) {
  TempDir dir;
  write_file(dir.path() / "f", bytes);
  return hash_file_chunks(dir.path() / "f").value();
}

// The conflict copies beside `target`.
std::vector<fs::path> copies_beside(const fs::path& target) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find("(conflict from ") != std::string::npos) out.push_back(it->path());
  return out;
}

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
       {LandingOutcome::KeptOurs, "", false, true}},
      {"no record",
       [&](Space& s, auto&, HashList&, LandingContext&) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), ours);
       },
       {LandingOutcome::KeptOurs, "", false, true}},
      {"a record of 33 bytes",
       [&](Space& s, auto&, HashList&, LandingContext&) {
         fs::create_directories(s.file(rel).parent_path());
         write_file(s.file(rel), ours);
         auto path = chunk_manifest_path(s.root.path(), rel).value();
         fs::create_directories(path.parent_path());
         write_file(path, random_bytes(33, 5));
       },
       {LandingOutcome::KeptOurs, "", false, true}},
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
       {LandingOutcome::KeptOurs, "", false, true, "x"}},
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
      // Chunks the pull itself fetched and checked are copied as they are, without a second read.
      {"every chunk fetched by the pull",
       [](Space&, auto&, HashList& manifest, LandingContext& ctx) {
         ctx.fresh.insert(manifest.begin(), manifest.end());
       },
       {LandingOutcome::Created, "", true}},
      {"a fetched chunk gone from the store",
       [](Space& s, auto&, HashList& manifest, LandingContext& ctx) {
         manifest.clear();
         for (int i = 0; i < 5; ++i) manifest.push_back(s.store.put(to_bytes(random_bytes(100, 60 + i))));
         ASSERT_TRUE(s.store.blob.store.remove(chunk_key(manifest[2])));
         ctx.manifest = manifest;
         ctx.fresh.insert(manifest.begin(), manifest.end());
       },
       {LandingOutcome::Failed, "piece 3 of 5 is not here (", false}},
      // One the store held before the pull is still checked, though the others were fetched.
      {"a damaged chunk held before the pull",
       [](Space& s, auto&, HashList& manifest, LandingContext& ctx) {
         manifest.clear();
         for (int i = 0; i < 5; ++i) manifest.push_back(s.store.put(to_bytes(random_bytes(100, 70 + i))));
         auto raw = open_local_store(LocalStoreConfig{s.store.dir.path() / "blobs"}).value();
         ASSERT_TRUE(raw.write(chunk_key(manifest[2]), to_bytes(random_bytes(100, 98))));
         ctx.manifest = manifest;
         for (int i : {0, 1, 3, 4}) ctx.fresh.insert(manifest[static_cast<std::size_t>(i)]);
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
    auto errors = s.events.of("sync-file-error");
    if (c.expect.settled_apart) {
      // Nothing is lost: one version under the name, the other in the one copy beside it.
      const auto copies = copies_beside(s.file(rel));
      ASSERT_EQ(copies.size(), 1u);
      std::vector<std::uint8_t> our_bytes = bytes_before;
      our_bytes.insert(our_bytes.end(), c.expect.ours_suffix.begin(), c.expect.ours_suffix.end());
      const std::set<std::vector<std::uint8_t>> held{read_file(s.file(rel)), read_file(copies[0])};
      EXPECT_EQ(held, (std::set<std::vector<std::uint8_t>>{our_bytes, incoming}));
      const bool theirs_won = read_file(s.file(rel)) == incoming;
      EXPECT_EQ(outcome, theirs_won ? LandingOutcome::Replaced : LandingOutcome::KeptOurs);
      // Ours, set aside, is named after this device; theirs, kept here for a sender that would
      // lose it, after no device in particular.
      EXPECT_NE(
          copies[0].filename().string().find(theirs_won ? "(conflict from here)" : "(conflict from another device)"),
          std::string::npos)
          << copies[0];
      EXPECT_EQ(errors.size(), theirs_won ? 0u : 1u);
      EXPECT_EQ(s.anti_loop->expected_count(s.file(rel).string()).value_or(0), theirs_won ? 1u : 0u);
      EXPECT_TRUE(temp_files_in(s.root.path()).empty());
      continue;
    }
    EXPECT_EQ(outcome, c.expect.outcome);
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

// With the lineage a sender sends: a version that came after ours replaces it without a copy,
// however many steps later; two versions made apart from a common one end the same on both
// devices, the name holding the one whose version id sorts last and the device that held the
// other keeping it as a conflict copy.
TEST(Landing, TheLineageSettlesVersionsAlikeOnBothDevices) {
  const std::string rel = "art/photo.raw";
  const auto base = random_bytes(250000, 60);
  // Each device: the base version recorded, then (optionally) its own edit stored and recorded.
  auto device_with = [&](Space& s, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(s.file(rel).parent_path());
    const HashList base_chunks = s.stored(base);
    write_file(s.file(rel), bytes);
    const HashList chunks = s.stored(bytes);
    ASSERT_TRUE(write_chunk_manifest(s.root.path(), rel, chunks));
    sync::record_lineage(s.root.path(), chunks, base_chunks);
  };
  auto lineage_of = [](std::initializer_list<const std::vector<std::uint8_t>*> versions) {
    std::vector<ChunkHash> ids;
    for (const auto* v : versions) ids.push_back(sync::version_id(chunks_of(*v)));
    return ids;
  };

  {
    SCOPED_TRACE("a version two steps after ours");
    Space s;
    device_with(s, base);
    const auto step = random_bytes(250000, 61), later = random_bytes(250000, 62);
    LandingContext ctx = s.context(rel, s.stored(later));
    ctx.lineage = lineage_of({&step, &base});
    EXPECT_EQ(run(sync::land_pulled_file(ctx)), LandingOutcome::Replaced);
    EXPECT_EQ(read_file(s.file(rel)), later);
    EXPECT_TRUE(copies_beside(s.file(rel)).empty());
    // The chain it came with is noted, and goes with its next announcement.
    EXPECT_EQ(sync::recorded_lineage(s.root.path(), ctx.manifest), *ctx.lineage);
    EXPECT_EQ(sync::opaque_update(s.root.path(), rel, ctx.manifest).lineage, ctx.lineage);
  }

  const auto on_p = random_bytes(250000, 63), on_q = random_bytes(250000, 64);
  Space p, q;
  device_with(p, on_p);
  device_with(q, on_q);
  LandingContext onto_p = p.context(rel, p.stored(on_q));
  onto_p.lineage = lineage_of({&base});
  onto_p.device_label = "p";
  LandingContext onto_q = q.context(rel, q.stored(on_p));
  onto_q.lineage = lineage_of({&base});
  onto_q.device_label = "q";
  const LandingOutcome at_p = run(sync::land_pulled_file(onto_p));
  const LandingOutcome at_q = run(sync::land_pulled_file(onto_q));

  const bool q_wins = sync::version_id(chunks_of(on_q)) > sync::version_id(chunks_of(on_p));
  const auto& winner = q_wins ? on_q : on_p;
  EXPECT_EQ(read_file(p.file(rel)), winner);
  EXPECT_EQ(read_file(q.file(rel)), winner);
  EXPECT_EQ(at_p, q_wins ? LandingOutcome::Replaced : LandingOutcome::KeptOurs);
  EXPECT_EQ(at_q, q_wins ? LandingOutcome::KeptOurs : LandingOutcome::Replaced);
  Space& loser = q_wins ? p : q;
  Space& kept = q_wins ? q : p;
  const auto copies = copies_beside(loser.file(rel));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename(), std::string("photo (conflict from ") + (q_wins ? "p" : "q") + ").raw");
  EXPECT_EQ(read_file(copies[0]), q_wins ? on_p : on_q);
  EXPECT_TRUE(copies_beside(kept.file(rel)).empty());
  // Settled without an error on either side; the copy is the watcher's to announce (no credit).
  EXPECT_TRUE(p.events.of("sync-file-error").empty());
  EXPECT_TRUE(q.events.of("sync-file-error").empty());
  EXPECT_EQ(loser.anti_loop->expected_count(copies[0].string()).value_or(0), 0u);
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
