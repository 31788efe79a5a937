// Storing a file by content from the running session: the announcement, the manifest and the
// in-flight marks on every path.

#include "sync/session/store_tier2.hpp"
#include "sync/wire/protocol.hpp"
#include "transfer_fixture.hpp"

namespace tier2_test {
namespace {

// Calls the store command as a running session would and looks at what it leaves behind. Session
// builds a sync manager over a temporary space and a device store, and subscribes to the manager's
// deltas. store_file() runs the command to its end, after which a test reads the queued delta, the
// manifest on disk and the in-flight marks. The tests cover a normal store, a manifest that cannot
// be written, and calls that are refused.
struct Session {
  TempDir data, space;
  Peers peers;
  DeviceStore store;
  std::shared_ptr<sync::SpaceSyncManager> manager;
  std::optional<sync::DeltaReceiver> deltas;

  Session() {
    sync::ManagerConfig config;
    config.data_dir = data.path();
    config.space_id = "space-1";
    config.space_path = space.str();
    config.endpoint = peers.server;
    config.blob_store = store.blob;
    manager = sync::make_space_sync_manager(std::move(config));
    // Subscribed before anything is stored, so that no announcement is missed.
    deltas = manager->delta_tx.subscribe();
  }
  std::expected<void, std::string> store_file(const std::string& rel, const fs::path& abs,
                                              std::optional<std::string> trace = std::nullopt) {
    return run(sync::store_tier_2_file(manager, store.blob, rel, abs.string(), std::move(trace)));
  }
  // Sums the holders over the list, so 0 means that every mark has been released; a hash listed
  // twice is counted twice.
  std::size_t marks(const HashList& hs) {
    std::size_t n = 0;
    for (const auto& h : hs) n += run(store.blob.in_flight->holders(h));
    return n;
  }
};

TEST(StoreCommand, StoresRecordsAndAnnounces) {
  Session s;
  const auto bytes = random_bytes(500000, 61);
  write_file(s.space.path() / "film.bin", bytes);
  // Hashed straight from the file, apart from the command, to give the manifest and the
  // announcement something independent to match.
  const HashList expected = hash_file_chunks(s.space.path() / "film.bin").value();
  log::Capture logs;

  // The second pass stores the same unchanged file without a trace id and must announce it again.
  for (std::optional<std::string> trace : {std::optional<std::string>("trace-7"), std::optional<std::string>()}) {
    SCOPED_TRACE(trace.value_or("no trace"));
    ASSERT_TRUE(s.store_file("film.bin", s.space.path() / "film.bin", trace));
    // try_recv does not wait, so the delta has to be queued by the time the command returns.
    auto delta = s.deltas->try_recv();
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->key, "__opaque_update__film.bin");
    EXPECT_EQ(delta->trace_id, trace);
    auto decoded = sync::decode_message(*delta->message);
    ASSERT_TRUE(decoded);
    // The trace id travels twice, beside the delta and inside the encoded message, and both must
    // agree, also when there is none.
    EXPECT_EQ(decoded->trace_id, trace);
    auto* update = decoded->message.get_if<sync::SyncMessage::SyncOpaqueUpdate>();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->relative_path, "film.bin");
    EXPECT_EQ(HashList(update->manifest.begin(), update->manifest.end()), expected);
  }
  EXPECT_EQ(read_chunk_manifest(s.space.path(), "film.bin").value(), expected);
  for (const auto& h : expected) EXPECT_TRUE(s.store.has(h));
  EXPECT_EQ(s.marks(expected), 0u);
  EXPECT_EQ(logs.count_code("tier2_broadcast"), 2u);
}

TEST(StoreCommand, AManifestThatCannotBeWrittenIsAnnouncedAnyway) {
  Session s;
  write_file(s.space.path() / "film.bin", random_bytes(100000, 62));
  fs::create_directories(s.space.path() / ".vorn");
  // A plain file sits where the manifests' folder would go, so creating that folder fails whatever
  // rights the test runs with.
  write_file(s.space.path() / ".vorn" / "states", {1});  // no folder can be made there
  log::Capture logs;
  ASSERT_TRUE(s.store_file("film.bin", s.space.path() / "film.bin"));
  EXPECT_TRUE(s.deltas->try_recv());
  EXPECT_TRUE(logs.has_code("tier2_manifest_not_stored"));
  // The marks must be released on this path too, since a mark left behind would keep counting as a
  // holder of the chunk.
  EXPECT_EQ(s.marks(hash_file_chunks(s.space.path() / "film.bin").value()), 0u);
}

TEST(StoreCommand, Rejections) {
  Session s;
  // a.bin does not exist either, yet the error is about the session: the missing manager is
  // reported ahead of the missing file.
  auto none = run(sync::store_tier_2_file(nullptr, s.store.blob, "a.bin", (s.space.path() / "a.bin").string(), {}));
  EXPECT_EQ(none.error(), "No active sync session");

  auto missing = s.store_file("gone.bin", s.space.path() / "gone.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to process tier 2 file: ")) << missing.error();
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  // A file that could not be read is neither announced nor given a manifest, so peers hear nothing
  // of it.
  EXPECT_FALSE(s.deltas->try_recv());
  EXPECT_FALSE(fs::exists(s.space.path() / ".vorn" / "states" / "gone.bin.manifest"));
}

}  // namespace
}  // namespace tier2_test
