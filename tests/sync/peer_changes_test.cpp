// Writing peer content, the actor round trips and applying peer deletions.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "crdt/content_hash.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/peer_content.hpp"
#include "sync/session/peer_delete.hpp"
#include "sync/session/stream_receive.hpp"
#include "sync_test_util.hpp"
#include "trash.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "watcher/reconciler.hpp"

namespace vorn::sync {
namespace {

using namespace test;

// ----- write_peer_content

TEST(PeerContent, CreditsEventsAndHashesFollowWhatTheWriteDid) {
  TempSpace space;
  AntiLoop anti_loop;
  EventLog events;
  const std::string existing = (space / "a.md").string();
  const std::string fresh = (space / "new.md").string();
  write_all(existing, "same");

  // The file already holds the text: no event, the credit is withdrawn, the hash is stored.
  ASSERT_TRUE(write_peer_content("s", "a.md", anti_loop, existing, "same", events.sink()));
  EXPECT_EQ(anti_loop.expected_count(existing), 0u);
  EXPECT_TRUE(anti_loop.has_written_hash(existing));
  EXPECT_TRUE(events.of("sync-file-updated").empty());

  // Changed over an existing file: event, credit kept, hash stored.
  anti_loop.take_written_hash(existing);
  ASSERT_TRUE(write_peer_content("s", "a.md", anti_loop, existing, "changed", events.sink()));
  EXPECT_EQ(anti_loop.expected_count(existing), 1u);
  EXPECT_TRUE(anti_loop.has_written_hash(existing));
  EXPECT_EQ(read_all(existing), "changed");

  // A new file: event, credit kept, no hash.
  ASSERT_TRUE(write_peer_content("s", "new.md", anti_loop, fresh, "hello", events.sink()));
  EXPECT_EQ(anti_loop.expected_count(fresh), 1u);
  EXPECT_FALSE(anti_loop.has_written_hash(fresh));
  auto updated = events.of("sync-file-updated");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[1], (util::Json{{"space_id", "s"}, {"relative_path", "new.md"}, {"content", "hello"}}));
}

TEST(PeerContent, AFailedWriteThatChangesNothingWithdrawsItsCredit) {
  TempSpace space;
  AntiLoop anti_loop;
  EventLog events;
  log::Capture capture;
  // Absent before and after: the parent folder does not exist.
  const std::string nowhere = (space / "missing/dir/a.md").string();
  auto r1 = write_peer_content("s", "missing/dir/a.md", anti_loop, nowhere, "x", events.sink());
  EXPECT_FALSE(r1);
  EXPECT_EQ(anti_loop.expected_count(nowhere), 0u);
  // Present before and after: a folder stands at the path.
  fs::create_directories(space / "folder.md");
  const std::string folder = (space / "folder.md").string();
  EXPECT_FALSE(write_peer_content("s", "folder.md", anti_loop, folder, "x", events.sink()));
  EXPECT_EQ(anti_loop.expected_count(folder), 0u);
  EXPECT_FALSE(capture.has_code("atomic_write_destroyed_target"));
  EXPECT_EQ(events.size(), 0u);
}

TEST(PeerContent, ReportsOfRefusedPathsAndFileErrors) {
  log::Capture capture;
  report_rejected_peer_path("peer-1", "../x", PathRefusal::ParentDir);
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].code, "peer_path_rejected");
  EXPECT_EQ(entries[0].message, "refused a peer-supplied path");
  EXPECT_EQ(entries[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"peer", "peer-1"}, {"path", "../x"}, {"reason", std::string(reason(PathRefusal::ParentDir))}}));
  EventLog events;
  emit_sync_file_error(events.sink(), {"s", "a.md", "send", "too big"});
  EXPECT_EQ(events.of("sync-file-error").at(0),
            (util::Json{{"space_id", "s"}, {"relative_path", "a.md"}, {"op", "send"}, {"error", "too big"}}));
}

// ----- actor round trips

CrdtActorHandle spawn() { return std::move(spawn_crdt_actor().value()); }

TEST(ActorCalls, AnActorWithoutADocumentAndAnEndedActor) {
  CrdtActorSender sender;
  {
    auto actor = spawn();
    sender = actor.sender();
    EXPECT_EQ(run(encode_crdt_history(sender, std::nullopt)).value(), Bytes{});
    EXPECT_EQ(run(get_crdt_state_vector(sender, std::nullopt)).value(), Bytes{});
    EXPECT_EQ(run(get_crdt_id(sender, std::nullopt)), std::nullopt);
  }  // the handle ends the actor
  EXPECT_EQ(run(encode_crdt_history(sender, std::nullopt)).error(), "CRDT actor shut down");
  EXPECT_EQ(run(get_crdt_state_vector(sender, std::nullopt)).error(), "CRDT actor shut down");
  EXPECT_EQ(run(apply_crdt_update(sender, {}, false, std::nullopt)).error(), "CRDT actor shut down");
  EXPECT_EQ(run(crdt_actor_request_1226(sender, "/x", std::nullopt)).error(), "CRDT actor thread has shut down");
  EXPECT_EQ(run(get_crdt_id(sender, std::nullopt)), std::nullopt);
}

TEST(ActorCalls, LoadThenAskForTheIdAndMoveTheActor) {
  TempSpace space;
  write_all(space / "a.md", "alpha");
  workspace::SpaceManifest m;
  m.files["a.md"].crdt_id = "aaaa0000-0000000001";
  save_manifest(space.path(), m);
  ManagerState state;
  state.actors.emplace("a.md", spawn());
  state.actors.emplace("b.md", spawn());
  auto sender = state.actors.at("a.md").sender();
  ASSERT_TRUE(run(crdt_actor_request_1226(sender, (space / "a.md").string(), std::nullopt)));
  EXPECT_EQ(run(get_crdt_id(sender, std::nullopt)), std::optional<std::string>("aaaa0000-0000000001"));
  auto replaced = state.actors.at("b.md").sender();

  move_crdt_actor(state, "nope.md", space.path(), "x.md");
  EXPECT_EQ(state.actors.size(), 2u);
  move_crdt_actor(state, "a.md", space.path(), "b.md");
  ASSERT_EQ(state.actors.size(), 1u);
  EXPECT_FALSE(state.actors.contains("a.md"));
  // The moved actor answers under its new key; the actor it replaced has ended.
  EXPECT_EQ(run(get_crdt_id(state.actors.at("b.md").sender(), std::nullopt)),
            std::optional<std::string>("aaaa0000-0000000001"));
  EXPECT_EQ(run(encode_crdt_history(replaced, std::nullopt)).error(), "CRDT actor shut down");
}

// ----- applying a peer's deletion

struct DeleteFixture : ::testing::Test {
  TempSpace space;
  AntiLoop anti_loop;
  SharedManagerState state;

  PeerDeleteOutcome remove(const std::string& rel, WireBytes hash = {}) {
    PeerDelete request{trash::DeletedBy{std::string("peer-1"), std::nullopt},
                       space.path(),
                       "s1",
                       rel,
                       (space / rel).string(),
                       std::move(hash)};
    return run(apply_peer_delete(std::move(request), anti_loop, state));
  }
  void with_actor(const std::string& rel) {
    auto guard = state.lock_blocking();
    guard->actors.emplace(rel, spawn_crdt_actor().value());
  }
  bool has_actor(const std::string& rel) {
    auto guard = state.lock_blocking();
    return guard->actors.contains(rel);
  }
};

WireBytes hash_of(std::string_view text) {
  auto d = crdt::compute_content_hash(text);
  return WireBytes(d.begin(), d.end());
}

TEST_F(DeleteFixture, AMatchingDeletionMovesTheFileToTheTrashAndRecordsIt) {
  write_all(space / "deep/er/a.md", "one\r\ntwo\r\n");
  write_all(space / "keep/b.md", "b");
  write_all(space.sidecar("aaaa0000-0000000001"), "state");
  workspace::SpaceManifest m;
  m.files["deep/er/a.md"].crdt_id = "aaaa0000-0000000001";
  save_manifest(space.path(), m);
  with_actor("deep/er/a.md");

  // The hash of the copy with its CR LF turned into LF matches.
  const WireBytes hash = hash_of("one\ntwo\n");
  auto outcome = remove("deep/er/a.md", hash);
  ASSERT_EQ(outcome.kind, PeerDeleteOutcome::Kind::Deleted) << outcome.error;
  EXPECT_FALSE(fs::exists(space / "deep/er/a.md"));
  EXPECT_FALSE(fs::exists(space / "deep"));  // emptied folders pruned up to the root
  EXPECT_TRUE(fs::exists(space / "keep/b.md"));
  EXPECT_FALSE(fs::exists(space.sidecar("aaaa0000-0000000001")));
  EXPECT_FALSE(has_actor("deep/er/a.md"));
  auto trashed = trash::list_trash_entries(space.path());
  ASSERT_EQ(trashed.size(), 1u);
  const auto& entry = std::get<trash::Entry>(trashed[0]);
  EXPECT_EQ(entry.original, "deep/er/a.md");
  EXPECT_EQ(entry.cause, trash::TrashCause::PeerDelete);
  EXPECT_EQ(entry.content_hash, util::to_hex(hash));
  auto after = manifest_of(space.path());
  EXPECT_FALSE(after.files.contains("deep/er/a.md"));
  ASSERT_TRUE(after.deleted.contains("deep/er/a.md"));
  EXPECT_EQ(after.deleted["deep/er/a.md"].content_hash, util::to_hex(hash));
  EXPECT_GT(after.deleted["deep/er/a.md"].deleted_at, 1'700'000'000u);
}

TEST_F(DeleteFixture, ADeletionOfAnotherCopyIsRefused) {
  write_all(space / "a.md", "edited here");
  with_actor("a.md");
  log::Capture capture;
  auto outcome = remove("a.md", hash_of("the peer's copy"));
  ASSERT_EQ(outcome.kind, PeerDeleteOutcome::Kind::Refused);
  EXPECT_EQ(outcome.current_bytes, "edited here");
  EXPECT_EQ(read_all(space / "a.md"), "edited here");
  EXPECT_TRUE(has_actor("a.md"));
  EXPECT_TRUE(capture.has_code("stale_delete_refused"));
  EXPECT_EQ(anti_loop.expected_count((space / "a.md").string()), std::nullopt);
}

TEST_F(DeleteFixture, WithoutAHashAnyContentGoesAndAMissingFileOnlyEndsItsActor) {
  write_all(space / "a.md", "whatever");
  EXPECT_EQ(remove("a.md").kind, PeerDeleteOutcome::Kind::Deleted);
  with_actor("gone.md");
  EXPECT_EQ(remove("gone.md").kind, PeerDeleteOutcome::Kind::NothingToDelete);
  EXPECT_FALSE(has_actor("gone.md"));
  EXPECT_FALSE(manifest_of(space.path()).deleted.contains("gone.md"));
  EXPECT_EQ(anti_loop.expected_count((space / "gone.md").string()), 0u);
}

TEST_F(DeleteFixture, AnUnlockableManifestStillLetsTheDeletionHappen) {
  write_all(space / "a.md", "x");
  fs::create_directories(space / ".vorn/space-manifest.lock");  // cannot be opened as a lock file
  log::Capture capture;
  EXPECT_EQ(remove("a.md").kind, PeerDeleteOutcome::Kind::Deleted);
  EXPECT_FALSE(fs::exists(space / "a.md"));
  EXPECT_TRUE(capture.has_code("deletion_not_recorded"));
}

// A file stored by content is checked by what the watcher recorded of it while its size and
// modification second are the recorded ones (the file is not read: a record that says the peer's
// copy is ours lets the deletion through whatever the bytes); otherwise by its bytes, streamed.
TEST_F(DeleteFixture, AFileStoredByContentIsCheckedByItsRecord) {
  const std::string bytes("\x89PNG\0\x01\x02 binary", 15);
  struct Row {
    const char* name;
    std::string recorded;  // the content hash recorded for it
    bool record_matches_disk;
    WireBytes deleted;
    PeerDeleteOutcome::Kind expect;
  };
  const std::vector<Row> rows = {
      {"the record names the deleted copy", util::to_hex(hash_of("the peer's copy")), true, hash_of("the peer's copy"),
       PeerDeleteOutcome::Kind::Deleted},
      {"the record names another copy", util::to_hex(hash_of(bytes)), true, hash_of("the peer's copy"),
       PeerDeleteOutcome::Kind::Refused},
      {"a record older than the file: its bytes decide", util::to_hex(hash_of("old")), false, hash_of(bytes),
       PeerDeleteOutcome::Kind::Deleted},
      {"a record older than the file, other bytes", util::to_hex(hash_of("old")), false, hash_of("the peer's copy"),
       PeerDeleteOutcome::Kind::Refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rel = std::string("art/") + std::to_string(&row - rows.data()) + ".bin";
    write_all(space / rel, bytes);
    tier2::ChunkHash chunk{};
    chunk.fill(7);
    ASSERT_TRUE(tier2::write_chunk_manifest(space.path(), rel, tier2::HashList{chunk}));
    struct stat st {};
    ASSERT_EQ(::stat((space / rel).c_str(), &st), 0);
    auto m = manifest_of(space.path());
    auto& meta = m.files[rel];
    meta.size = bytes.size() + (row.record_matches_disk ? 0 : 1);
    meta.updated_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    meta.content_hash = row.recorded;
    save_manifest(space.path(), m);
    auto outcome = remove(rel, row.deleted);
    ASSERT_EQ(outcome.kind, row.expect) << outcome.error;
    if (row.expect == PeerDeleteOutcome::Kind::Refused) {
      EXPECT_TRUE(outcome.by_content);
      EXPECT_TRUE(outcome.current_bytes.empty());
      EXPECT_EQ(read_all(space / rel), bytes);
    } else {
      EXPECT_FALSE(fs::exists(space / rel));
    }
  }
}

// ----- the ids of a peer's creations

// A watcher pass that lists a peer's new file before its id is recorded gives it an id of its
// own: the record replaces it (and its state file goes), so both devices name the file alike,
// and later passes keep the peer's id. An id the path had before stays.
TEST(PeerCreations, TheirIdReplacesOneAPassGaveTheNewFile) {
  TempSpace space;
  workspace::SpaceManifest empty;
  empty.space_id = "s";
  save_manifest(space.path(), empty);
  write_all(space / "new.md", "from the peer\n");
  write_all(space / "kept.md", "ours\n");
  workspace::SpaceManifest m;
  m.space_id = "s";
  ASSERT_TRUE(watcher::reconcile_space(space.path(), m));
  const std::string pass_id = manifest_of(space.path()).files.at("new.md").crdt_id;
  const std::string kept_id = manifest_of(space.path()).files.at("kept.md").crdt_id;
  ASSERT_FALSE(pass_id.empty());
  ASSERT_TRUE(fs::exists(space.sidecar(pass_id)));
  // A path this device had deleted, written again by the peer's creation.
  {
    auto withdrawn = manifest_of(space.path());
    withdrawn.record_deletion("gone.md", std::nullopt, 1);
    save_manifest(space.path(), withdrawn);
  }
  write_all(space / "gone.md", "back\n");

  const std::vector<CreatedFileId> files{
      {"new.md", "peer-new", true, true}, {"kept.md", "peer-kept", false, false}, {"gone.md", "peer-gone", true, true}};
  ASSERT_TRUE(record_created_files(space.path(), "s", files));
  auto recorded = manifest_of(space.path());
  EXPECT_EQ(recorded.files.at("new.md").crdt_id, "peer-new");
  EXPECT_EQ(recorded.files.at("kept.md").crdt_id, kept_id);
  EXPECT_EQ(recorded.files.at("gone.md").crdt_id, "peer-gone");
  EXPECT_FALSE(recorded.deleted.contains("gone.md"));
  EXPECT_FALSE(fs::exists(space.sidecar(pass_id)));

  // The next pass neither creates nor deletes any of them, and keeps the recorded ids.
  auto events = watcher::reconcile_space(space.path(), m);
  ASSERT_TRUE(events);
  for (const auto& e : *events) EXPECT_EQ(e.kind, watcher::WorkspaceEvent::Kind::Modified) << e.path;
  EXPECT_EQ(manifest_of(space.path()).files.at("new.md").crdt_id, "peer-new");
  EXPECT_EQ(manifest_of(space.path()).files.at("gone.md").crdt_id, "peer-gone");
  EXPECT_FALSE(manifest_of(space.path()).deleted.contains("gone.md"));
}

TEST(TrashOutcome, Texts) {
  EXPECT_EQ(describe_trash_outcome({trash::TrashMoveError::Kind::NotThere, ""}),
            "nothing to move: the file is not there");
  EXPECT_EQ(describe_trash_outcome({trash::TrashMoveError::Kind::Refused, "no"}), "refused: no");
  EXPECT_EQ(describe_trash_outcome({trash::TrashMoveError::Kind::Io, "disk"}), "could not move it to the trash: disk");
}

}  // namespace
}  // namespace vorn::sync
