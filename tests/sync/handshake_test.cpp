// Two copies of a space brought into line over in-memory peers.
#include "sync/session/handshake.hpp"

#include <gtest/gtest.h>

#include "crdt/content_hash.hpp"
#include "peernet/memory.hpp"
#include "runtime/time.hpp"
#include "sync/blobs/file_manifest.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/file_io.hpp"
#include "sync/session/manifest_exchange.hpp"
#include "sync_test_util.hpp"
#include "trash.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "watcher/reconciler.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync {
namespace {

using namespace test;
using Done = std::expected<void, std::string>;

// Repeats one hex digit 64 times: 1 gives all '1' and 10 gives all 'a'. Bytes that are 16 apart
// give the same id.
std::string hex_id(std::uint8_t byte) { return std::string(64, "0123456789abcdef"[byte % 16]); }

// One device in a test, with its own folder, actors, events and key. State is kept between calls,
// so a test can prepare files, run a handshake and then ask the same object what changed.
struct Peer {
  TempSpace space;
  SharedManagerState state;
  AntiLoop anti_loop;
  EventLog events;
  std::string id;
  std::uint8_t key_byte = 0;

  explicit Peer(std::uint8_t key) : id(hex_id(key)), key_byte(key) {}
  // Both peers use the id "space-1", so the events of either side carry that value as space_id.
  HandshakeSpace hs() { return HandshakeSpace{space.path(), "space-1", state, anti_loop, events.sink()}; }

  // Loads an actor for every file, as the manager does when sync starts, then walks the space.
  std::vector<FileManifestEntry> walk_and_load() {
    // The first walk only finds out which files need an actor. The list that is returned comes
    // from a second walk, after loading, so that it holds whatever ids and history the actors left
    // on disk.
    auto first = build_file_manifest(space.path()).value();
    for (const auto& e : first) {
      if (e.relative_path.ends_with('/')) continue;
      auto loaded = run(ensure_crdt_actor(state, e.relative_path, (space / e.relative_path).string(), std::nullopt));
      EXPECT_TRUE(loaded) << loaded.error();
    }
    return build_file_manifest(space.path()).value();
  }
  // Asks the live actor for its text instead of reading the file, so a test can tell when the two
  // differ. A missing actor or a missing answer comes back as a bracketed text rather than as a
  // failure.
  std::string text_of(const std::string& rel) {
    std::optional<CrdtActorSender> sender;
    {
      // The state lock is held only while the sender is looked up. Waiting for the answer below
      // with the lock held would block whoever else needs the state.
      auto guard = state.lock_blocking();
      auto it = guard->actors.find(rel);
      if (it == guard->actors.end()) return "<no actor>";
      sender = it->second.sender();
    }
    auto [tx, rx] = runtime::oneshot::channel<std::string>();
    EXPECT_TRUE(send_to_crdt_actor(*sender, CrdtActorRequest::GetText{std::move(tx)}));
    // This blocks the calling thread, so call it from the test body and not from a coroutine on
    // the runtime.
    return rx.recv_blocking().value_or("<no answer>");
  }
  bool has_actor(const std::string& rel) {
    auto guard = state.lock_blocking();
    return guard->actors.contains(rel);
  }
  // Loads the manifest from disk on each call. Indexing adds an unknown path only to that
  // temporary copy, so a file without an entry gives an empty id and the stored manifest does not
  // change.
  std::string id_of(const std::string& rel) { return manifest_of(space.path()).files[rel].crdt_id; }
};

// The same byte gives the same key. Endpoints that share a network therefore need different bytes.
peernet::SecretKey secret(std::uint8_t b) {
  peernet::SecretKey k;
  k.seed.fill(b);
  return k;
}

// Keeps the two results apart, as one side can fail while the other succeeds. When dialling or
// opening the stream fails, the error is put in host and guest holds the default success, so check
// host first.
struct Outcome {
  Done host;
  Done guest;
};

// The host dials and opens the stream; the guest accepts it. Both run their whole handshake.
Outcome handshake(Peer& host, Peer& guest) {
  // Both folders are walked before there is any connection, so each side enters the handshake with
  // a list that knows nothing of the other's files.
  auto host_files = host.walk_and_load();
  auto guest_files = guest.walk_and_load();
  auto net = peernet::MemoryNetwork::create(test_runtime().handle().executor());
  std::vector<std::string> protocols{std::string(peernet::kSyncProtocol)};
  auto ep_host = net->make_endpoint(secret(host.key_byte), protocols).value();
  auto ep_guest = net->make_endpoint(secret(guest.key_byte), protocols).value();
  auto body = [&]() -> asio::awaitable<Outcome> {
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
    // Both lambdas are therefore named locals that outlive the coroutines started from them.
    auto guest_side = [&]() -> asio::awaitable<Done> {
      auto incoming = co_await ep_guest->accept();
      if (!incoming) co_return std::unexpected(incoming.error().message);
      auto connection = co_await (*incoming)->accept();
      if (!connection) co_return std::unexpected(connection.error().message);
      auto stream = co_await (*connection)->accept_bi();
      if (!stream) co_return std::unexpected(stream.error().message);
      const HandshakeSpace space = guest.hs();
      co_return co_await guest_handshake(*stream, space, guest_files, ep_host->id());
    };
    // The guest must be running before the host dials. Awaited one after the other, each side
    // would wait for a message the other has not had a chance to send.
    auto guest_task = runtime::spawn(guest_side());
    auto connection = co_await ep_host->dial(ep_guest->key(), peernet::kSyncProtocol);
    if (!connection) co_return Outcome{std::unexpected(connection.error().message), Done{}};
    auto stream = co_await (*connection)->open_bi();
    if (!stream) co_return Outcome{std::unexpected(stream.error().message), Done{}};
    const HandshakeSpace space = host.hs();
    Done host_done = co_await host_handshake(*stream, space, host_files, ep_guest->id());
    // The guest may still be sending or storing files when the host is done, and it uses locals of
    // this function, so its end is awaited before returning.
    auto guest_done = co_await guest_task.join();
    // There are two layers of failure here: the outer one means the task itself did not complete,
    // the inner one is the result of the handshake.
    co_return Outcome{host_done, guest_done ? *guest_done : Done(std::unexpected(guest_done.error().message))};
  };
  return run(body());
}

TEST(Handshake, BothSidesEndWithTheSameFilesIdsAndTexts) {
  Peer host(1), guest(2);
  // Each side holds files the other lacks, and no path is on both. That makes every file a new one
  // for somebody, with no id agreed beforehand.
  write_all(host.space / "a.md", "alpha\n");
  write_all(host.space / "docs/b.md", "beta\n");
  fs::create_directories(host.space / "empty");
  write_all(guest.space / "c.md", "gamma\n");
  fs::create_directories(guest.space / "guest-only");
  auto done = handshake(host, guest);
  ASSERT_TRUE(done.host) << done.host.error();
  ASSERT_TRUE(done.guest) << done.guest.error();

  for (const std::string rel : {"a.md", "docs/b.md", "c.md"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read_all(host.space / rel), read_all(guest.space / rel));
    EXPECT_FALSE(host.id_of(rel).empty());
    // The receiver must take over the sender's id. Two ids for one path would leave the sides with
    // separate histories for the same file.
    EXPECT_EQ(host.id_of(rel), guest.id_of(rel));
    EXPECT_EQ(host.text_of(rel), guest.text_of(rel));
    // Comparing the actor with the disk also rules out that both sides merely answered "<no
    // actor>" in the check above.
    EXPECT_EQ(host.text_of(rel), read_all(host.space / rel));
  }
  EXPECT_TRUE(fs::is_directory(guest.space / "empty"));
  EXPECT_FALSE(fs::exists(host.space / "guest-only"));  // the guest never sends folders
  // Two events, for a.md and docs/b.md. The guest's own c.md travels the other way and is reported
  // by the host.
  ASSERT_EQ(guest.events.of("sync-file-created").size(), 2u);
  EXPECT_EQ(guest.events.of("sync-file-created")[0],
            (util::Json{{"space_id", "space-1"}, {"relative_path", "a.md"}, {"filename", "a.md"}}));
  EXPECT_EQ(host.events.of("sync-file-created").at(0)["relative_path"], "c.md");
  // The history that follows a new file is taken whole, replacing the text loaded from it.
  bool adopted = false;
  for (const auto& e : guest.events.of("sync-crdt-update"))
    adopted |= e["relative_path"] == "a.md" && e["replaced_with"] == "alpha\n";
  EXPECT_TRUE(adopted);
  // The guard is gone once the handshake has ended.
  EXPECT_FALSE(is_name_in_flight(guest.space / "a.md"));
  EXPECT_FALSE(is_name_in_flight(host.space / "c.md"));
}

TEST(Handshake, TwoIdsForOneFileBothKeepTheByteWiseSmaller) {
  Peer host(3), guest(4);
  // The same text on both sides leaves the id as the only thing to settle.
  for (Peer* p : {&host, &guest}) write_all(p->space / "x.md", "same text\n");
  workspace::SpaceManifest mh, mg;
  mh.files["x.md"].crdt_id = "bbbb0000-0000000001";
  mg.files["x.md"].crdt_id = "aaaa0000-0000000001";
  save_manifest(host.space.path(), mh);
  save_manifest(guest.space.path(), mg);
  auto done = handshake(host, guest);
  ASSERT_TRUE(done.host) << done.host.error();
  ASSERT_TRUE(done.guest) << done.guest.error();
  // The ids differ in the first byte, and 'a' is less than 'b', so the host gives up its own id
  // and the guest changes nothing. Both reach this result alone, from the same comparison.
  EXPECT_EQ(host.id_of("x.md"), "aaaa0000-0000000001");
  EXPECT_EQ(guest.id_of("x.md"), "aaaa0000-0000000001");
  // The host's state moved to the agreed id.
  EXPECT_TRUE(fs::exists(host.space.sidecar("aaaa0000-0000000001")));
  EXPECT_EQ(read_all(host.space / "x.md"), "same text\n");
  EXPECT_EQ(host.text_of("x.md"), guest.text_of("x.md"));
}

TEST(Handshake, PeerDeletionsRemoveMatchingCopiesIntoTheTrashAndNothingElse) {
  Peer host(5), guest(6);
  // The file ends in CR LF while the deletion below is recorded for the LF text. The content hash
  // gives both the same value, so this copy counts as unchanged.
  write_all(guest.space / "doomed.md", "doomed\r\n");
  write_all(guest.space / "edited.md", "edited after the deletion\n");
  write_all(guest.space / "nohash.md", "kept\n");
  workspace::SpaceManifest mh;
  // Adds a deletion to the host's manifest. An empty deleted_text leaves content_hash unset, which
  // stands for a deletion whose last content is not known.
  auto record = [&](const std::string& path, std::string_view deleted_text) {
    auto& r = mh.deleted[path];
    // The manifest stores the hash as hex text, and it has to be the content hash. A hash of the
    // raw bytes would not match across line endings.
    if (!deleted_text.empty()) r.content_hash = util::to_hex(crdt::compute_content_hash(deleted_text));
    r.deleted_at = 1'690'000'000;
  };
  record("doomed.md", "doomed\n");
  record("edited.md", "original\n");
  record("nohash.md", "");
  save_manifest(host.space.path(), mh);

  log::Capture capture;
  auto done = handshake(host, guest);
  ASSERT_TRUE(done.host) << done.host.error();
  ASSERT_TRUE(done.guest) << done.guest.error();

  // The matching copy went to the guest's trash and did not travel.
  EXPECT_FALSE(fs::exists(guest.space / "doomed.md"));
  EXPECT_FALSE(fs::exists(host.space / "doomed.md"));
  auto trashed = trash::list_trash_entries(guest.space.path());
  // One entry only: edited.md and nohash.md must not be moved aside. Entries are variants, and
  // std::get throws if this one is not a trash::Entry.
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(std::get<trash::Entry>(trashed[0]).original, "doomed.md");
  // The guest keeps a deletion record of its own now, besides having moved the file.
  EXPECT_TRUE(manifest_of(guest.space.path()).deleted.contains("doomed.md"));
  ASSERT_EQ(guest.events.of("sync-file-deleted").size(), 1u);
  EXPECT_EQ(guest.events.of("sync-file-deleted")[0]["relative_path"], "doomed.md");
  EXPECT_TRUE(capture.has_code("adopted_peer_deletion"));
  // A changed copy and a deletion without a hash travel as new files; the host forgets its records.
  EXPECT_EQ(read_all(host.space / "edited.md"), "edited after the deletion\n");
  EXPECT_EQ(read_all(host.space / "nohash.md"), "kept\n");
  EXPECT_FALSE(manifest_of(host.space.path()).deleted.contains("edited.md"));
  EXPECT_FALSE(manifest_of(host.space.path()).deleted.contains("nohash.md"));
  // Only the records of files that came back are dropped. doomed.md is gone on both sides, so its
  // record stays.
  EXPECT_TRUE(manifest_of(host.space.path()).deleted.contains("doomed.md"));
}

TEST(Handshake, ARenameMadeWhileApartIsAdoptedWithItsHistory) {
  Peer host(7), guest(8);
  write_all(host.space / "notes/new.md", "the same file\n");
  write_all(guest.space / "old.md", "the same file\n");
  workspace::SpaceManifest mh, mg;
  mh.files["notes/new.md"].crdt_id = "cccc0000-0000000001";
  // The host alone knows of the rename, which took old.md to notes/new.md with sequence number 3.
  // The guest still has the same id under the old path, and that shared id is what links the two
  // names.
  mh.renamed["cccc0000-0000000001"] = workspace::RenameRecord{"old.md", "notes/new.md", 3, 1'700'000'000};
  mg.files["old.md"].crdt_id = "cccc0000-0000000001";
  save_manifest(host.space.path(), mh);
  save_manifest(guest.space.path(), mg);
  log::Capture capture;
  auto done = handshake(host, guest);
  ASSERT_TRUE(done.host) << done.host.error();
  ASSERT_TRUE(done.guest) << done.guest.error();
  EXPECT_TRUE(capture.has_code("adopted_peer_rename"));
  EXPECT_FALSE(fs::exists(guest.space / "old.md"));
  EXPECT_EQ(read_all(guest.space / "notes/new.md"), "the same file\n");
  EXPECT_FALSE(fs::exists(host.space / "old.md"));  // not sent back as a second file
  auto mgf = manifest_of(guest.space.path());
  // The old path must leave the manifest, the actors and the disk together. Any one left behind
  // would bring old.md back as a second file with the same id.
  EXPECT_FALSE(mgf.files.contains("old.md"));
  EXPECT_EQ(mgf.files["notes/new.md"].crdt_id, "cccc0000-0000000001");
  EXPECT_TRUE(guest.has_actor("notes/new.md"));
  EXPECT_FALSE(guest.has_actor("old.md"));
  // The actor was moved to the new name with its text, so the guest did not have to start a new
  // history.
  EXPECT_EQ(guest.text_of("notes/new.md"), host.text_of("notes/new.md"));
  ASSERT_EQ(guest.events.of("sync-file-renamed").size(), 1u);
  EXPECT_EQ(
      guest.events.of("sync-file-renamed")[0],
      (util::Json{{"space_id", "space-1"}, {"old_relative_path", "old.md"}, {"new_relative_path", "notes/new.md"}}));
  // Nothing the guest held was lost.
  EXPECT_TRUE(trash::list_trash_entries(guest.space.path()).empty());
}

// ----- one side scripted by hand

struct Scripted : ::testing::Test {
  // The fixture keeps the guest for the whole test. Files and ids are set up before against() is
  // called, and the folder, events and actors are looked at after it returns.
  Peer guest{9};
  std::shared_ptr<peernet::MemoryNetwork> net = peernet::MemoryNetwork::create(test_runtime().handle().executor());
  std::shared_ptr<peernet::Endpoint> ep_script =
      net->make_endpoint(secret(10), {std::string(peernet::kSyncProtocol)}).value();
  std::shared_ptr<peernet::Endpoint> ep_guest =
      net->make_endpoint(secret(9), {std::string(peernet::kSyncProtocol)}).value();

  // Runs the real guest against `script`, which gets the stream and returns what it saw.
  template <class Script>
  std::pair<Done, std::vector<SyncMessage>> against(Script script) {
    // The guest's list is fixed at this point. What a script later writes or removes on disk is
    // therefore unknown to the list, and several tests use exactly that gap.
    auto files = guest.walk_and_load();
    auto body = [&]() -> asio::awaitable<std::pair<Done, std::vector<SyncMessage>>> {
      auto guest_side = [&]() -> asio::awaitable<Done> {
        auto incoming = co_await ep_guest->accept();
        auto connection = co_await (*incoming)->accept();
        auto stream = co_await (*connection)->accept_bi();
        const HandshakeSpace space = guest.hs();
        co_return co_await guest_handshake(*stream, space, files, ep_script->id());
      };
      // The guest runs as its own task so that the script can answer it message by message.
      auto task = runtime::spawn(guest_side());
      auto dialled = co_await ep_script->dial(ep_guest->key(), peernet::kSyncProtocol);
      auto connection = dialled.value();
      auto opened = co_await connection->open_bi();
      auto stream = std::move(opened.value());
      std::vector<SyncMessage> seen = co_await script(stream);
      // Closing both halves lets a guest that still waits for a frame see the end of the stream.
      // Without this the join below could wait forever.
      stream.send.reset();
      stream.recv.reset();
      auto r = co_await task.join();
      co_return std::pair{r ? *r : Done(std::unexpected(std::string("join"))), std::move(seen)};
    };
    return run(body());
  }
};

// The encoded bytes are a named local so that they live until the write has finished. The write
// result is dropped, so a script can go on sending after the guest has given up, and the test then
// judges the guest's own result.
asio::awaitable<void> send(peernet::BiStream& s, SyncMessage m) {
  const WireBytes bytes = encode_message(m);
  (void)co_await write_frame(*s.send, bytes);
}
// Messages are built outside the co_await expressions (g++ 12 mishandles some temporaries there).
asio::awaitable<void> send_all(peernet::BiStream& s, std::vector<SyncMessage> messages) {
  for (auto& m : messages) co_await send(s, std::move(m));
}
// A deletion with an empty path can name no file, so it serves as the end-of-files mark. Both
// sides send it after their last file.
SyncMessage marker() { return SyncMessage::FileDeleted{"", {}}; }
// It lists no entries, deletions or renames, so everything the guest holds is new to this host.
SyncMessage empty_manifest() { return SyncMessage::SpaceManifest{}; }
// A stream that has ended is reported as a GuestHello, which until_marker() takes as a reason to
// stop.
asio::awaitable<SyncMessage> receive(peernet::BiStream& s) {
  auto frame = co_await read_frame(*s.recv);
  if (!frame) co_return SyncMessage::GuestHello{};
  co_return decode_message(*frame)->message;
}
// Reads up to and including the end-of-files marker.
asio::awaitable<std::vector<SyncMessage>> until_marker(peernet::BiStream& s) {
  // At most 100 messages are read, so a guest that never sends the marker cannot keep the test
  // running. The message that ends the loop is part of the result, which is why the expected
  // counts include the marker.
  std::vector<SyncMessage> seen;
  for (int i = 0; i < 100; ++i) {
    SyncMessage m = co_await receive(s);
    seen.push_back(m);
    if (auto* d = m.get_if<SyncMessage::FileDeleted>(); d && d->relative_path.empty()) break;
    if (m.get_if<SyncMessage::GuestHello>()) break;
  }
  co_return seen;
}

TEST_F(Scripted, TheGuestSendsNoFoldersAndEndsWithTheMarker) {
  write_all(guest.space / "g/x.md", "x\n");
  write_all(guest.space / "gone.md", "listed, then removed");
  log::Capture capture;
  auto [done, seen] = against([this](peernet::BiStream& s) -> asio::awaitable<std::vector<SyncMessage>> {
    SyncMessage first = empty_manifest();
    co_await send(s, std::move(first));
    (void)co_await receive(s);  // the guest's manifest
    // The guest has listed gone.md by now but sends its files only after it has read the marker.
    // Removing the file here makes the guest find it missing when it comes to send it.
    fs::remove(guest.space / "gone.md");
    SyncMessage last = marker();
    co_await send(s, std::move(last));
    co_return co_await until_marker(s);
  });
  ASSERT_TRUE(done) << done.error();
  // The three are the creation of g/x.md, its history and the marker. Neither the folder g/ nor
  // the missing gone.md leaves a message.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].get_if<SyncMessage::FileCreated>()->relative_path, "g/x.md");
  // The history is not packed into the creation but follows as a FileUpdate for the same path.
  EXPECT_FALSE(seen[0].get_if<SyncMessage::FileCreated>()->history);
  EXPECT_EQ(seen[1].get_if<SyncMessage::FileUpdate>()->relative_path, "g/x.md");
  EXPECT_EQ(seen[2], SyncMessage(SyncMessage::FileDeleted{"", {}}));
  // A listed file gone from disk is skipped and reported; the exchange goes on.
  EXPECT_TRUE(capture.has_code("handshake_file_skipped"));
  ASSERT_EQ(guest.events.of("sync-file-error").size(), 1u);
  EXPECT_EQ(guest.events.of("sync-file-error")[0]["op"], "read");
}

TEST_F(Scripted, RefusedPathsUnsafeIdsAndStrayMessagesDoNotEndTheExchange) {
  TempSpace outside;
  // The link sits inside the space and leads out of it, so "out/new/x.md" looks like an ordinary
  // relative path until it is resolved.
  fs::create_directory_symlink(outside.path(), guest.space / "out");
  log::Capture capture;
  auto [done, seen] = against([](peernet::BiStream& s) -> asio::awaitable<std::vector<SyncMessage>> {
    SyncMessage first = empty_manifest();
    co_await send(s, std::move(first));
    (void)co_await receive(s);
    // One exchange carries all the bad messages, and ok.md stands among them. That ok.md arrives
    // shows that a refusal skips one message and does not end the reading.
    std::vector<SyncMessage> files = {
        SyncMessage::FileCreated{"../evil.md", {'x'}, std::nullopt, std::nullopt},
        SyncMessage::FileCreated{".vorn/states/x.crdt", {'x'}, std::nullopt, std::nullopt},
        SyncMessage::FileRenamed{"a", "b", std::nullopt},
        SyncMessage::FileDeleted{"named.md", {}},
        SyncMessage::FileCreated{"ok.md", {'o', 'k'}, std::string("../../outside"), std::nullopt},
        SyncMessage::FileCreated{"out/new/x.md", {'x'}, std::nullopt, std::nullopt},
        SyncMessage::FolderCreated{"out/made"},
        SyncMessage::FileUpdate{"no-actor.md", {0, 0}},
        marker()};
    co_await send_all(s, std::move(files));
    co_return co_await until_marker(s);
  });
  ASSERT_TRUE(done) << done.error();
  // The four are the path with "..", the one under .vorn, and the file and the folder that go
  // through the link.
  EXPECT_EQ(capture.count_code("peer_path_rejected"), 4u);
  EXPECT_FALSE(fs::exists(outside / "new"));  // nothing made through the link
  EXPECT_FALSE(fs::exists(outside / "made"));
  EXPECT_TRUE(capture.has_code("file_update_no_actor"));
  // An update for a path without an actor is logged and dropped. It must not create the file.
  EXPECT_FALSE(fs::exists(guest.space / "no-actor.md"));
  EXPECT_TRUE(capture.has_code("peer_file_id_refused"));
  std::size_t unexpected = 0;
  for (const auto& e : capture.entries())
    if (e.message == "Unexpected message during guest initial sync") ++unexpected;
  // The rename and the deletion with a name are the two. Only a deletion with an empty path has a
  // place in this phase.
  EXPECT_EQ(unexpected, 2u);
  EXPECT_FALSE(fs::exists(guest.space.path().parent_path() / "evil.md"));
  EXPECT_EQ(read_all(guest.space / "ok.md"), "ok");
  // Only the id is refused, not the file: ok.md is written and gets an id from the guest itself.
  EXPECT_NE(guest.id_of("ok.md"), "../../outside");
  EXPECT_FALSE(guest.id_of("ok.md").empty());
}

TEST_F(Scripted, AFileCreatedOverAnUnsentLocalFileKeepsItInTheTrash) {
  auto [done, seen] = against([this](peernet::BiStream& s) -> asio::awaitable<std::vector<SyncMessage>> {
    // The host lists late.md, which the guest did not have when it walked, so the guest expects it
    // to arrive as a new file.
    SyncMessage first = SyncMessage::SpaceManifest{{FileManifestEntry{"late.md", {}, 0, {}, std::nullopt}}, {}, {}};
    co_await send(s, std::move(first));
    (void)co_await receive(s);
    // Written after the guest has sent its manifest, so the host cannot know about this copy and
    // no message has carried its text.
    write_all(guest.space / "late.md", "made here during the handshake");
    std::vector<SyncMessage> files = {SyncMessage::FileCreated{"late.md", {'p'}, std::nullopt, std::nullopt}, marker()};
    co_await send_all(s, std::move(files));
    co_return co_await until_marker(s);
  });
  ASSERT_TRUE(done) << done.error();
  // The peer's version takes the name, and the local text survives in the trash. Overwriting it
  // outright would lose the only copy.
  EXPECT_EQ(read_all(guest.space / "late.md"), "p");
  auto trashed = trash::list_trash_entries(guest.space.path());
  ASSERT_EQ(trashed.size(), 1u);
  const auto& entry = std::get<trash::Entry>(trashed[0]);
  // A trash entry is a folder named by its id, with the file inside under its own name.
  EXPECT_EQ(read_all(trash::trash_entry_path(guest.space.path(), entry.id).value() / "late.md"),
            "made here during the handshake");
}

// A host that sends `manifest` (entries and renames), reads the guest's, then sends `files` and
// the marker; it returns what the guest sent after that.
auto host_script(std::vector<FileManifestEntry> entries, std::vector<RenameEntry> renames,
                 std::vector<SyncMessage> files) {
  // The lists are moved into the closure, and the first run appends to files and moves it away, so
  // a script made here is good for one run. The closure must also outlive the coroutine it
  // returns.
  return [entries = std::move(entries), renames = std::move(renames),
          files = std::move(files)](peernet::BiStream& s) mutable -> asio::awaitable<std::vector<SyncMessage>> {
    SyncMessage first = SyncMessage::SpaceManifest{entries, {}, renames};
    co_await send(s, std::move(first));
    (void)co_await receive(s);
    files.push_back(marker());
    co_await send_all(s, std::move(files));
    co_return co_await until_marker(s);
  };
}

// Size 1 and zero hashes are fillers: the tests that use this care only about the path and the id.
FileManifestEntry listed(std::string path, std::optional<std::string> id = std::nullopt) {
  return FileManifestEntry{std::move(path), {}, 1, {}, std::move(id)};
}

// Looks for a FileCreated only. A FileUpdate for the path would mean that the sender treats the
// file as already known to the peer.
bool sent_as_new(const std::vector<SyncMessage>& seen, const std::string& path) {
  for (const auto& m : seen)
    if (auto* c = m.get_if<SyncMessage::FileCreated>(); c && c->relative_path == path) return true;
  return false;
}

// Changes one entry and keeps the rest of the stored manifest. It has to run before against(),
// because the walk there reads the ids.
void give_id(const fs::path& root, const std::string& path, const std::string& id) {
  auto m = manifest_of(root);
  m.space_id = "space-1";
  m.files[path].crdt_id = id;
  save_manifest(root, m);
}

TEST_F(Scripted, ALinkInsideTheSpaceLeadsNoPeerWriteIntoVorn) {
  // Nothing in the path "meta/states/evil.crdt" starts with a dot, yet it resolves to
  // .vorn/states. A check of the path's text alone would let it through.
  fs::create_directory_symlink(guest.space / ".vorn", guest.space / "meta");
  write_all(guest.space / "r.md", "ours\n");
  give_id(guest.space.path(), "r.md", "eeee0000-0000000001");
  log::Capture capture;
  // The rename carries a known id and the guest has no rename of its own for it. Its target is
  // therefore the only ground for refusing it.
  auto [done, seen] = against(host_script(
      {listed("meta/r.md", "eeee0000-0000000001")}, {RenameEntry{"eeee0000-0000000001", "r.md", "meta/r.md", 9}},
      {SyncMessage::FileCreated{"meta/states/evil.crdt", {'x'}, std::nullopt, std::nullopt},
       SyncMessage::FolderCreated{"meta/made"}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(guest.space / ".vorn/states/evil.crdt"));
  EXPECT_FALSE(fs::exists(guest.space / ".vorn/made"));
  EXPECT_FALSE(fs::exists(guest.space / ".vorn/r.md"));
  // The refused rename leaves our name, and the file goes to the peer as new.
  EXPECT_EQ(read_all(guest.space / "r.md"), "ours\n");
  // The host has the id under a name the guest would not accept, so it does not have the file as
  // r.md. Sending it as new keeps it from being left out.
  EXPECT_TRUE(sent_as_new(seen, "r.md"));
  // One refusal each for the rename target, the file and the folder.
  EXPECT_EQ(capture.count_code("peer_path_rejected"), 3u);
}

TEST_F(Scripted, HiddenAndIgnoredPathsAreRefusedAlsoAsRenameTargets) {
  write_all(guest.space / ".git/config", "mine");
  // With this rule in place debug.log is refused because it is ignored, not because its name is
  // hidden.
  write_all(guest.space / ".vornignore", "*.log\n");
  // A link with a plain name onto a hidden folder: "dots/description" would land in .git.
  fs::create_directory_symlink(guest.space / ".git", guest.space / "dots");
  write_all(guest.space / "h.md", "hook?\n");
  give_id(guest.space.path(), "h.md", "eeee0000-0000000002");
  log::Capture capture;
  auto [done, seen] =
      against(host_script({listed(".git/hooks/pre-commit", "eeee0000-0000000002")},
                          {RenameEntry{"eeee0000-0000000002", "h.md", ".git/hooks/pre-commit", 9}},
                          {SyncMessage::FileCreated{".git/config", {'e', 'v', 'i', 'l'}, std::nullopt, std::nullopt},
                           SyncMessage::FileCreated{".ssh/authorized_keys", {'k'}, std::nullopt, std::nullopt},
                           SyncMessage::FileCreated{"dots/description", {'d'}, std::nullopt, std::nullopt},
                           SyncMessage::FolderCreated{"x/.hidden"},
                           SyncMessage::FileCreated{"debug.log", {'l'}, std::nullopt, std::nullopt},
                           SyncMessage::FileCreated{"sub/.vornignore", {'#'}, std::nullopt, std::nullopt}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_all(guest.space / ".git/config"), "mine");
  EXPECT_FALSE(fs::exists(guest.space / ".ssh"));
  EXPECT_FALSE(fs::exists(guest.space / ".git/description"));
  EXPECT_FALSE(fs::exists(guest.space / "x/.hidden"));
  EXPECT_FALSE(fs::exists(guest.space / "debug.log"));
  EXPECT_EQ(read_all(guest.space / "sub/.vornignore"), "#");  // the one dot-name that travels
  EXPECT_FALSE(fs::exists(guest.space / ".git/hooks/pre-commit"));
  EXPECT_EQ(read_all(guest.space / "h.md"), "hook?\n");
  EXPECT_TRUE(sent_as_new(seen, "h.md"));
  // Five messages and the rename target are refused. sub/.vornignore is the one message that is
  // let through.
  EXPECT_EQ(capture.count_code("peer_path_rejected"), 6u);
}

TEST_F(Scripted, ARenameOntoAnExistingFolderIsRefused) {
  write_all(guest.space / "docs/keep.md", "kept\n");
  write_all(guest.space / "a.md", "a\n");
  give_id(guest.space.path(), "a.md", "eeee0000-0000000003");
  log::Capture capture;
  // The host lists "docs" without a slash, as a file, while the guest has a folder of that name.
  // Moving a.md there would have to displace keep.md.
  auto [done, seen] = against(host_script({listed("docs", "eeee0000-0000000003")},
                                          {RenameEntry{"eeee0000-0000000003", "a.md", "docs", 9}}, {}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_all(guest.space / "docs/keep.md"), "kept\n");
  EXPECT_EQ(read_all(guest.space / "a.md"), "a\n");
  // An empty trash shows that the folder was not put aside to make room for the rename.
  EXPECT_TRUE(trash::list_trash_entries(guest.space.path()).empty());
  EXPECT_TRUE(sent_as_new(seen, "a.md"));
  EXPECT_EQ(capture.count_code("peer_path_rejected"), 1u);
}

TEST_F(Scripted, RepeatedCreatesOfOnePathReplaceThePeersOwnCopies) {
  write_all(guest.space / "dup.md", "mine");
  // Three creations of one path in a row. The first meets the guest's own text, the later two meet
  // only what this peer has just sent.
  auto [done, seen] = against(host_script({listed("dup.md")}, {},
                                          {SyncMessage::FileCreated{"dup.md", {'1'}, std::nullopt, std::nullopt},
                                           SyncMessage::FileCreated{"dup.md", {'2'}, std::nullopt, std::nullopt},
                                           SyncMessage::FileCreated{"dup.md", {'3'}, std::nullopt, std::nullopt}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_all(guest.space / "dup.md"), "3");
  // Only the person's own copy went to the trash.
  auto trashed = trash::list_trash_entries(guest.space.path());
  // "1" and "2" are not kept, so a peer that repeats itself cannot fill the trash.
  ASSERT_EQ(trashed.size(), 1u);
  const auto& entry = std::get<trash::Entry>(trashed[0]);
  EXPECT_EQ(read_all(trash::trash_entry_path(guest.space.path(), entry.id).value() / "dup.md"), "mine");
}

TEST_F(Scripted, APeerIdThatAnotherFileHoldsOrThatIsTooLongIsNotTaken) {
  write_all(guest.space / "b.md", "b's own history\n");
  give_id(guest.space.path(), "b.md", "eeee0000-0000000004");
  // All its characters are allowed in an id, so the length is the only reason to refuse it.
  const std::string too_long(300, 'a');
  log::Capture capture;
  std::string state_before;
  auto [done, seen] = against([&](peernet::BiStream& s) -> asio::awaitable<std::vector<SyncMessage>> {
    // Read inside the script, because the state file of b.md is written when against() loads the
    // actors and is not there before that.
    state_before = read_all(guest.space.sidecar("eeee0000-0000000004"));
    // A named local, since the coroutine refers to captures inside this closure until it has
    // finished.
    auto script =
        host_script({listed("a.md", "eeee0000-0000000004"), listed("long.md", too_long)}, {},
                    {SyncMessage::FileCreated{"a.md", {'a'}, std::string("eeee0000-0000000004"), std::nullopt},
                     SyncMessage::FileCreated{"long.md", {'l'}, too_long, std::nullopt}});
    co_return co_await script(s);
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(guest.id_of("b.md"), "eeee0000-0000000004");
  EXPECT_NE(guest.id_of("a.md"), "eeee0000-0000000004");
  EXPECT_FALSE(guest.id_of("a.md").empty());
  // Two empty reads would compare equal, so the comparison below proves something only if there
  // was a state to begin with.
  EXPECT_FALSE(state_before.empty());
  // Had a.md taken the id, both files would use this one state file and b.md's history would be
  // overwritten.
  EXPECT_EQ(read_all(guest.space.sidecar("eeee0000-0000000004")), state_before);
  EXPECT_EQ(guest.text_of("b.md"), "b's own history\n");
  EXPECT_EQ(read_all(guest.space / "long.md"), "l");
  EXPECT_LE(guest.id_of("long.md").size(), kMaxPeerFileIdLength);
  EXPECT_FALSE(guest.id_of("long.md").empty());
  // The same id comes in the manifest and again in the creation, so one file may be refused at
  // both places. Two is only the lower bound.
  EXPECT_GE(capture.count_code("peer_file_id_refused"), 2u);
}

// A watcher pass that runs while the peer's files are on their way finds no entry for a file that
// is not there yet: the files are written first and their ids recorded after, so the pass records
// no deletion, and each file keeps the peer's id.
TEST_F(Scripted, APassWhileThePeersFilesAreOnTheWayRecordsNoDeletion) {
  std::vector<FileManifestEntry> entries;
  std::vector<SyncMessage> files;
  for (int i = 0; i < 6; ++i) {
    // Gives d/f3.md the id "eeee0000-0000000103": the six ids differ in the last digit only.
    const std::string path = "d/f" + std::to_string(i) + ".md", id = "eeee0000-000000010" + std::to_string(i);
    entries.push_back(listed(path, id));
    files.push_back(SyncMessage::FileCreated{path, {'x', static_cast<std::uint8_t>('0' + i)}, id, std::nullopt});
  }
  files.push_back(marker());
  std::vector<std::string> deleted_by_pass;
  auto [done, seen] = against([&](peernet::BiStream& s) -> asio::awaitable<std::vector<SyncMessage>> {
    // The guest learns the six paths and their ids here, long before any of the files exists on
    // its side.
    SyncMessage first = SyncMessage::SpaceManifest{entries, {}, {}};
    co_await send(s, std::move(first));
    (void)co_await receive(s);  // the guest's manifest: it reads our files next
    // Gives the guest time to work through the manifest and wait for the first file, so that the
    // pass below runs in between.
    co_await runtime::sleep(std::chrono::milliseconds(200));
    workspace::SpaceManifest manifest = manifest_of(guest.space.path());
    // If ids had been recorded ahead of the files, the pass would find entries without a file on
    // disk and take them for deletions.
    auto events = watcher::reconcile_space(guest.space.path(), manifest);
    if (events)
      for (const auto& e : *events)
        if (e.kind == watcher::WorkspaceEvent::Kind::Deleted) deleted_by_pass.push_back(e.path);
    co_await send_all(s, std::move(files));
    co_return co_await until_marker(s);
  });
  ASSERT_TRUE(done) << done.error();
  // Compared as a list, so that a failure prints the paths that were taken for deleted.
  EXPECT_EQ(deleted_by_pass, std::vector<std::string>{});
  const workspace::SpaceManifest after = manifest_of(guest.space.path());
  EXPECT_TRUE(after.deleted.empty());
  for (const auto& e : entries) {
    // The ids recorded after the files were written are still the peer's, and the state of each
    // file is stored under that id.
    EXPECT_EQ(guest.id_of(e.relative_path), *e.file_id) << e.relative_path;
    EXPECT_TRUE(fs::exists(guest.space.sidecar(*e.file_id))) << e.relative_path;
  }
}

TEST_F(Scripted, AWrongFirstMessageOrAClosedStreamEndsTheHandshake) {
  auto [done, seen] = against([](peernet::BiStream& s) -> asio::awaitable<std::vector<SyncMessage>> {
    // A well-formed message of the wrong kind. The guest must stop because of the order of
    // messages, not because it cannot decode this one.
    SyncMessage wrong = SyncMessage::FolderCreated{"x"};
    co_await send(s, std::move(wrong));
    co_return std::vector<SyncMessage>{};
  });
  ASSERT_FALSE(done);
  // The error names the kind that was expected, the kind that came and the size of the frame.
  EXPECT_EQ(done.error(), "Expected SpaceManifest, got FolderCreated (10 bytes)");
}

TEST_F(Scripted, AStreamThatEndsBeforeTheMarkerFailsTheHandshake) {
  auto [done, seen] = against([](peernet::BiStream& s) -> asio::awaitable<std::vector<SyncMessage>> {
    SyncMessage first = empty_manifest();
    co_await send(s, std::move(first));
    (void)co_await receive(s);
    (void)co_await s.send->finish();
    // The send half is finished right after the manifest, so the guest fails while it reads the
    // length of the next frame. An early end must not pass for the marker, or missing files would
    // go unnoticed.
    co_return std::vector<SyncMessage>{};
  });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Failed to read message length: ")) << done.error();
}

// More new files than a batch holds: the full batch is taken while the next is read. Every file
// arrives and is reported in the order sent, whether the marker ends the files or the stream
// ends first, and nothing after the marker is read as one of them (the guest's own file follows).
struct ScriptedBatches : Scripted {
  // 515 files: one full batch of 512 and three more that only the end of the files can flush.
  static constexpr int kFiles = 512 + 3;

  // Shared body of the two tests below, where marked chooses how the files end. It returns void
  // because the ASSERT macros need that, and a failed ASSERT leaves only this function.
  void receive_many(bool marked) {
    // The guest's own file is on its list from the start. In the marked case it must come out
    // after the marker and not be mixed up with the received files.
    write_all(guest.space / "mine.md", "the guest's\n");
    auto [done, seen] = against([marked](peernet::BiStream& s) -> asio::awaitable<std::vector<SyncMessage>> {
      SyncMessage first = empty_manifest();
      co_await send(s, std::move(first));
      (void)co_await receive(s);
      for (int i = 0; i < kFiles; ++i) {
        const std::string text = "file " + std::to_string(i) + "\n";
        SyncMessage created = SyncMessage::FileCreated{"in/f" + std::to_string(i) + ".md",
                                                       WireBytes(text.begin(), text.end()), std::nullopt, std::nullopt};
        co_await send(s, std::move(created));
      }
      // The handshake will fail, yet the files that came in whole must be kept. The partly filled
      // batch is taken before the error is returned.
      if (!marked) {
        (void)co_await s.send->finish();
        co_return std::vector<SyncMessage>{};
      }
      SyncMessage last = marker();
      co_await send(s, std::move(last));
      co_return co_await until_marker(s);
    });
    if (marked) {
      ASSERT_TRUE(done) << done.error();
      // The creation of mine.md, its history and the marker. None of the 515 received files is
      // sent back.
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[0].get_if<SyncMessage::FileCreated>()->relative_path, "mine.md");
      EXPECT_EQ(seen[2], marker());
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().starts_with("Failed to read message length: ")) << done.error();
    }
    const auto created = guest.events.of("sync-file-created");
    // Only received files are reported as created, so mine.md does not add to the count.
    ASSERT_EQ(created.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = "in/f" + std::to_string(i) + ".md";
      // ASSERT and not EXPECT: one file out of order would shift the rest and print hundreds of
      // failures.
      ASSERT_EQ(created[i]["relative_path"], rel);
      ASSERT_EQ(read_all(guest.space / rel), "file " + std::to_string(i) + "\n");
      ASSERT_TRUE(guest.has_actor(rel)) << rel;
    }
  }
};

TEST_F(ScriptedBatches, EndedByTheMarker) { receive_many(true); }
TEST_F(ScriptedBatches, EndedByTheStream) { receive_many(false); }

// ----- identities, deletions for the wire, the guard and the retention pass

TEST(Identities, AgreementRules) {
  TempSpace space;
  workspace::SpaceManifest m;
  m.files["prefix.md"].crdt_id = "abc-1";
  m.files["empty.md"].crdt_id = "";
  m.files["ours-smaller.md"].crdt_id = "aaa-1";
  m.files["target-exists.md"].crdt_id = "fff-1";
  save_manifest(space.path(), m);
  // A state is stored for our id and for the peer's id of target-exists.md, so moving ours would
  // overwrite a file that is already there.
  write_all(space.sidecar("fff-1"), "ours");
  write_all(space.sidecar("eee-1"), "already there");
  std::vector<FileManifestEntry> peer = {
      {"prefix.md", {}, 0, {}, std::string("abc-10")},  // ours is a prefix: ours wins
      {"empty.md", {}, 0, {}, std::string("ddd-1")},         {"ours-smaller.md", {}, 0, {}, std::string("bbb-1")},
      {"target-exists.md", {}, 0, {}, std::string("eee-1")}, {"not-ours.md", {}, 0, {}, std::string("ccc-1")},
      {"folder/", {}, 0, {}, std::string("fab-1")},          {"unsafe.md", {}, 0, {}, std::string("../x")},
  };
  // With false the smaller id wins, whichever side it belongs to. An empty id of ours gives way to
  // the peer's.
  auto changed = record_agreed_identities(space.path(), peer, false);
  ASSERT_TRUE(changed) << changed.error();
  // The two are empty.md, which takes "ddd-1", and target-exists.md, where "eee-1" is less than
  // "fff-1". For prefix.md "abc-1" is a prefix of "abc-10" and so the smaller.
  EXPECT_EQ(changed->size(), 2u);
  auto after = manifest_of(space.path());
  EXPECT_EQ(after.files["prefix.md"].crdt_id, "abc-1");
  EXPECT_EQ(after.files["empty.md"].crdt_id, "ddd-1");
  EXPECT_EQ(after.files["ours-smaller.md"].crdt_id, "aaa-1");
  EXPECT_EQ(after.files["target-exists.md"].crdt_id, "eee-1");
  // An agreement covers paths that we have an entry for. The peer's other files get theirs when
  // they arrive.
  EXPECT_FALSE(after.files.contains("not-ours.md"));
  EXPECT_EQ(read_all(space.sidecar("eee-1")), "already there");
  EXPECT_TRUE(fs::exists(space.sidecar("fff-1")));  // not copied, so not removed

  // Taking the peer's ids: any difference gives way, and the state follows.
  write_all(space.sidecar("aaa-1"), "state of ours");
  // "aaa-1" is the smaller and was kept above. With true as the last argument it gives way all the
  // same.
  auto taken = record_agreed_identities(space.path(), {{"ours-smaller.md", {}, 0, {}, std::string("bbb-1")}}, true);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(taken->front(), (std::pair<std::string, std::string>("ours-smaller.md", "bbb-1")));
  EXPECT_EQ(manifest_of(space.path()).files["ours-smaller.md"].crdt_id, "bbb-1");
  // No state was stored under "bbb-1", so ours is moved there and the old name is gone. This is
  // the opposite of the "eee-1" case above.
  EXPECT_EQ(read_all(space.sidecar("bbb-1")), "state of ours");
  EXPECT_FALSE(fs::exists(space.sidecar("aaa-1")));

  // An unreadable manifest must give an error. Treating it as empty would make the ids we hold
  // look absent.
  write_all(space / ".vorn/space-manifest.json", "garbage");
  auto refused = record_agreed_identities(space.path(), peer, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("refusing to reconcile identities: ")) << refused.error();
}

TEST(Identities, APeerIdIsNotTakenWhenItWouldBeSharedOrCannotNameAStateFile) {
  TempSpace space;
  workspace::SpaceManifest m;
  // The peer offers "aaaa0000-0000000001" for a.md, which is smaller and would win by order. b.md
  // already has it, and two files with one id would share one state file.
  m.files["a.md"].crdt_id = "bbbb0000-0000000002";
  m.files["b.md"].crdt_id = "aaaa0000-0000000001";
  // The entries from here on have no id, so they would take any id that is acceptable. What stays
  // empty was refused for the peer's id itself.
  m.files["c.md"].crdt_id = "";
  m.files["d.md"].crdt_id = "";
  m.files["e.md"].crdt_id = "";
  m.files["f.md"].crdt_id = "";
  m.files["g.md"].crdt_id = "";
  save_manifest(space.path(), m);
  std::vector<FileManifestEntry> peer = {
      {"a.md", {}, 0, {}, std::string("aaaa0000-0000000001")},  // smaller than a.md's, but b.md's
      {"c.md", {}, 0, {}, std::string("cccc0000-0000000001")},  // listed for two paths
      {"d.md", {}, 0, {}, std::string("cccc0000-0000000001")},
      {"e.md", {}, 0, {}, std::string(300, 'a')},  // longer than any id we mint
      {"g.md", {}, 0, {}, std::string("Not/Minted")},
      {"f.md", {}, 0, {}, std::string("dddd0000-0000000001")},
  };
  log::Capture capture;
  auto changed = record_agreed_identities(space.path(), peer, false);
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_EQ(changed->size(), 1u);
  // f.md comes last in the peer's list, so the refusals before it did not stop the loop.
  EXPECT_EQ(changed->front(), std::make_pair(std::string("f.md"), std::string("dddd0000-0000000001")));
  auto after = manifest_of(space.path());
  EXPECT_EQ(after.files["a.md"].crdt_id, "bbbb0000-0000000002");
  EXPECT_EQ(after.files["b.md"].crdt_id, "aaaa0000-0000000001");
  EXPECT_EQ(after.files["c.md"].crdt_id, "");
  EXPECT_EQ(after.files["d.md"].crdt_id, "");
  EXPECT_EQ(after.files["e.md"].crdt_id, "");
  EXPECT_EQ(after.files["g.md"].crdt_id, "");
  EXPECT_EQ(after.files["f.md"].crdt_id, "dddd0000-0000000001");
  // One each for a.md, c.md, d.md, e.md and g.md. An id listed for two paths is refused for both,
  // so the order of the list does not decide who gets it.
  EXPECT_EQ(capture.count_code("peer_file_id_refused"), 5u);
  // Taking the peer's ids changes nothing there either.
  auto taken = record_agreed_identities(space.path(), {{"a.md", {}, 0, {}, std::string("aaaa0000-0000000001")}}, true);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
  EXPECT_EQ(manifest_of(space.path()).files["a.md"].crdt_id, "bbbb0000-0000000002");

  // Checks the rule directly: the 36-character form passes and one more character fails, as do
  // upper-case letters and an empty id.
  EXPECT_TRUE(is_peer_file_id("3f9a1c2e-0000000001"));
  EXPECT_TRUE(is_peer_file_id("0b6c3a57-64b1-4b8e-9b0e-0e4b8f0c2d11"));
  EXPECT_FALSE(is_peer_file_id("0b6c3a57-64b1-4b8e-9b0e-0e4b8f0c2d11a"));
  EXPECT_FALSE(is_peer_file_id("3F9A1C2E-0000000001"));
  EXPECT_FALSE(is_peer_file_id(""));
}

TEST(Identities, DeletionsForTheWireAreCappedNewestFirstAndHonourTheIgnoreFile) {
  TempSpace space;
  workspace::SpaceManifest m;
  // Makes 10,001 records, d0 to d10000, with times from 1000 to 11000. That is one above the
  // limit, and d0 is the oldest.
  for (int i = 0; i < 10'001; ++i) m.deleted["d" + std::to_string(i)].deleted_at = 1000 + static_cast<std::uint64_t>(i);
  // The newest record of all, but the ignore file below covers it. It would head the list if
  // ignored paths were not filtered out.
  m.deleted["skip.tmp"].deleted_at = 99'999;
  m.deleted["d5"].content_hash = std::string(64, 'a');
  m.renamed["id-1"] = workspace::RenameRecord{"a", "b", 4, 0};
  save_manifest(space.path(), m);
  write_all(space / ".vornignore", "*.tmp\n");
  {
    log::Capture capture;
    auto list = deletions_for_wire(space.path());
    ASSERT_EQ(list.size(), 10'000u);
    // The first entry is d10000 with the time 11000, so the list runs from the newest and the cut
    // falls on the oldest.
    EXPECT_EQ(list.front().deleted_at, 1000u + 10'000u);
    for (const auto& d : list) EXPECT_NE(d.relative_path, "d0");
    for (const auto& d : list) EXPECT_NE(d.relative_path, "skip.tmp");
    bool dropped_one = false;
    for (const auto& e : capture.entries())
      if (e.code == "deletions_truncated_for_wire")
        for (const auto& [k, v] : e.fields) dropped_one |= k == "dropped" && v == "1";
    // One dropped record is d0. The ignored skip.tmp is not counted as dropped.
    EXPECT_TRUE(dropped_one);
    auto d5 = std::find_if(list.begin(), list.end(), [](const DeletionEntry& d) { return d.relative_path == "d5"; });
    ASSERT_NE(d5, list.end());
    Hash32 aa;
    // 64 hex digits 'a' are 32 bytes of 0xaa: the stored text is decoded to raw bytes for the
    // wire.
    aa.fill(0xaa);
    EXPECT_EQ(d5->content_hash, aa);
    // The wire form has the id, both paths and the sequence number 4. The time of the rename stays
    // at home.
    EXPECT_EQ(renames_for_wire(space.path()), (std::vector<RenameEntry>{{"id-1", "a", "b", 4}}));
  }

  // Leaves exactly 10,000 records that may travel, plus skip.tmp. Nothing is reported as cut, so
  // ignored paths are removed before the limit is applied.
  m.deleted.erase("d0");
  save_manifest(space.path(), m);
  log::Capture exact;
  EXPECT_EQ(deletions_for_wire(space.path()).size(), 10'000u);
  EXPECT_FALSE(exact.has_code("deletions_truncated_for_wire"));
}

TEST(Guard, NamesStayBusyUntilTheLastHandshakeEnds) {
  // The guard compares names and not files, so nothing has to exist under this path.
  const fs::path root = "/tmp/some-space";
  std::vector<FileManifestEntry> ours = {{"mine.md", {}, 0, {}, std::nullopt}};
  std::vector<FileManifestEntry> theirs = {{"docs\\Plan.md", {}, 0, {}, std::nullopt},
                                           {"mine.md", {}, 0, {}, std::nullopt},
                                           {"folder/", {}, 0, {}, std::nullopt}};
  auto first = acquire_handshake_guard(root, ours, theirs);
  // The peer listed "docs\Plan.md". Separators and letter case are levelled before names are
  // compared, so another spelling of the same file is found too.
  EXPECT_TRUE(is_name_in_flight(root / "DOCS/plan.md"));
  EXPECT_TRUE(is_name_in_flight(root / "folder"));
  // We have mine.md already, so it is not waiting to arrive and edits to it must not be held back.
  EXPECT_FALSE(is_name_in_flight(root / "mine.md"));
  {
    auto second = acquire_handshake_guard(root, {}, {{"docs/plan.md", {}, 0, {}, std::nullopt}});
    // Two guards hold the same name and are counted. A plain set would free the name as soon as
    // the first of them ended.
    EXPECT_EQ(in_flight_count(paths::path_match_key(root / "docs/plan.md")), 2u);
  }
  // The second guard has gone out of scope, and the count is down from two to one.
  EXPECT_TRUE(is_name_in_flight(root / "docs/plan.md"));
  first.release();
  EXPECT_FALSE(is_name_in_flight(root / "docs/plan.md"));
  EXPECT_FALSE(is_name_in_flight(root / "folder"));
}

struct Retention : ::testing::Test {
  TempSpace space;
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create({.worker_threads = 1, .clock = clock}).value();
  // The manual clock starts at this second and moves only when told to. Ages around one week can
  // thus be exact to the second.
  const std::uint64_t now = runtime::ManualClock::kDefaultWallStartSecs;

  // Writes the workspace configuration with ids as the members of the sync. An empty list leaves
  // the sync settings out altogether, so the space has no members.
  void members(std::vector<std::string> ids) {
    workspace::WorkspaceConfig config;
    config.id = "space-1";
    config.name = "S";
    if (!ids.empty()) config.sync = workspace::SyncConfig{true, "", "0", std::move(ids), {}};
    ASSERT_TRUE(workspace::WorkspaceConfig::save(space.path(), config));
  }
  void pass(const std::string& peer, std::vector<FileManifestEntry> entries) {
    // The pass runs inside rt so that it sees the manual clock of that runtime and not the system
    // time.
    auto job = [&]() -> asio::awaitable<void> {
      run_retention_pass(space.path(), "space-1", peer, entries);
      co_return;
    };
    ASSERT_TRUE(rt->block_on(job()));
  }
};

TEST_F(Retention, ConfirmedDeletionsAreForgottenAfterAWeek) {
  members({"p1", "p2"});
  workspace::SpaceManifest m;
  // A week is 7 * 86,400 = 604,800 seconds. This record is one second short of it and old.md is
  // exactly on it, which already counts as old enough.
  m.deleted["young.md"] = {"", now - 604'799, {"p1"}};
  m.deleted["old.md"] = {"", now - 604'800, {"p1"}};
  // Older than a week, but after this pass only p2 has confirmed it. It has to stay, because p1
  // might still hold the file and bring it back.
  m.deleted["unconfirmed.md"] = {"", now - 900'000, {}};
  m.deleted["back.md"] = {"", now - 900'000, {"p1", "p2"}};
  // Its time lies ahead of the clock, as when another device's clock is fast. An unsigned
  // subtraction would wrap to a huge age, so the record must count as young.
  m.deleted["future.md"] = {"", now + 50, {"p1"}};
  save_manifest(space.path(), m);
  log::Capture capture;
  // p2 confirms what it no longer lists, and loses its confirmation of the file it lists again.
  pass("p2", {{"back.md", {}, 0, {}, std::nullopt}, {"other.md", {}, 0, {}, std::nullopt}});
  auto after = manifest_of(space.path());
  EXPECT_TRUE(after.deleted.contains("young.md"));
  // p1 had confirmed it before and p2 does so in this pass. Confirmations are therefore added
  // before the age is judged.
  EXPECT_FALSE(after.deleted.contains("old.md"));
  EXPECT_TRUE(after.deleted.contains("future.md"));
  EXPECT_EQ(after.deleted["unconfirmed.md"].confirmed_by, (std::set<std::string>{"p2"}));
  EXPECT_EQ(after.deleted["back.md"].confirmed_by, (std::set<std::string>{"p1"}));
  EXPECT_TRUE(capture.has_code("deletions_forgotten"));
  // On the injected clock, one more second forgets the young one too.
  clock->advance(std::chrono::seconds(1));
  // young.md has now reached 604,800 seconds, and both members confirmed it in the earlier pass.
  pass("p2", {{"back.md", {}, 0, {}, std::nullopt}});
  EXPECT_FALSE(manifest_of(space.path()).deleted.contains("young.md"));
}

TEST_F(Retention, NoMembersOrAnEmptyPeerManifestChangeLittle) {
  members({});
  workspace::SpaceManifest m;
  m.deleted["old.md"] = {"", now - 10'000'000, {"p1"}};
  save_manifest(space.path(), m);
  // The count of saves is compared below, as a rewrite with the same content could not be seen
  // from the manifest itself.
  const auto saves = workspace::manifest_stats(space.path()).saves;
  pass("p1", {});  // an empty peer manifest confirms nothing, no members forget nothing
  EXPECT_TRUE(manifest_of(space.path()).deleted.contains("old.md"));
  EXPECT_EQ(workspace::manifest_stats(space.path()).saves, saves);  // not rewritten
  // One listed file is enough to make this a real listing, so the absence of old.md from it counts
  // as a confirmation.
  pass("p2", {{"x", {}, 0, {}, std::nullopt}});
  EXPECT_EQ(manifest_of(space.path()).deleted["old.md"].confirmed_by, (std::set<std::string>{"p1", "p2"}));
  // One pass with a change writes the manifest once. The record itself stays despite its age,
  // since there are no members whose confirmations could complete it.
  EXPECT_EQ(workspace::manifest_stats(space.path()).saves, saves + 1);
}

}  // namespace
}  // namespace vorn::sync

namespace vorn::sync {
namespace {

using namespace test;

// The sending plan alone, on hand-made manifests.
TEST(Plan, WhatEachSideSends) {
  TempSpace space;
  workspace::SpaceManifest m;
  // Our side of two rename conflicts. The peer's records below have the same sequence number, 2,
  // for "id-tie" and a lower one, 4 against our 5, for "id-lose".
  m.renamed["id-tie"] = workspace::RenameRecord{"x", "b-ours.md", 2, 0};
  m.renamed["id-lose"] = workspace::RenameRecord{"x", "z-ours.md", 5, 0};
  save_manifest(space.path(), m);
  write_all(space / "deleted-nohash.md", "x");
  SharedManagerState state;
  AntiLoop anti_loop;
  HandshakeSpace hs{space.path(), "s", state, anti_loop, {}};
  // The context needs a sender and a receiver, but only the plan is made here and no exchange is
  // run.
  RecordingSend send;
  BufferRecv recv({});
  // Fills a hash with one byte, so equal small numbers in the tables below mean equal hashes.
  auto h = [](std::uint8_t v) {
    Hash32 x{};
    x.fill(v);
    return x;
  };
  auto file = [&](std::string path, std::uint8_t content, std::uint8_t history, std::optional<std::string> id = {}) {
    return FileManifestEntry{std::move(path), h(content), 1, h(history), std::move(id)};
  };
  HandshakeContext ctx{send, recv, hs, {}, {}, {}, {}, "peer", HandshakeRole::Host, {}, {}, {}, {}, {}};
  // Each entry stands for one case and is paired with the peer's list by path, or by id where the
  // names differ. For example history.md has content 1 on both sides but history 2 here and 3
  // there.
  ctx.our_entries = {
      {"shared/", {}, 0, {}, std::nullopt},
      {"mine/", {}, 0, {}, std::nullopt},
      file("same.md", 1, 1),
      file("history.md", 1, 2),
      file("content.md", 1, 1),
      file("new.md", 1, 1),
      file("deleted-nohash.md", 1, 1),
      file("b-ours.md", 1, 1, "id-tie"),
      file("z-ours.md", 1, 1, "id-lose"),
      file("a-ours.md", 1, 1, "id-none"),
  };
  ctx.peer_entries = {
      {"shared/", {}, 0, {}, std::nullopt},
      file("same.md", 1, 1),
      file("history.md", 1, 3),
      file("content.md", 2, 1),
      file("c-theirs.md", 1, 1, "id-tie"),
      file("y-theirs.md", 1, 1, "id-lose"),
      file("b-theirs.md", 1, 1, "id-none"),
  };
  ctx.peer_deletions = {DeletionEntry{"deleted-nohash.md", std::nullopt, 1}};
  ctx.peer_renames = {RenameEntry{"id-tie", "x", "c-theirs.md", 2}, RenameEntry{"id-lose", "x", "y-theirs.md", 4}};
  using K = InitialSendAction::Kind;
  // The actions follow the order of our entries. shared/ and same.md are equal on both sides and
  // give none, and the folder's path loses its trailing slash.
  std::vector<InitialSendAction> host = {
      {K::SendFolder, "mine", {}},
      {K::SendHistory, "history.md", {}},
      {K::SendHistory, "content.md", {}},
      {K::SendNewFile, "new.md", {}},
      {K::SendNewFile, "deleted-nohash.md", {}},  // a deletion without a hash never matches
      // Equal seq: the device whose path sorts first adopts the other name.
      {K::AdoptPeerRename, "b-ours.md", "c-theirs.md"},
      {K::SendHistory, "c-theirs.md", {}},
      {K::SendNewFile, "z-ours.md", {}},  // our rename is newer
      {K::SendNewFile, "a-ours.md", {}},  // no rename recorded on either side
  };
  EXPECT_EQ(plan_initial_send(ctx), host);
  // The same lists are planned again, so whatever differs now comes from the role alone.
  ctx.role = HandshakeRole::Guest;
  auto guest = plan_initial_send(ctx);
  // The guest sends no folders and its history only when the content differs.
  std::vector<InitialSendAction> expected_guest(host.begin() + 2, host.end());
  EXPECT_EQ(guest, expected_guest);
}

}  // namespace
}  // namespace vorn::sync
