#include "sync/session/crdt_actor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "crdt/bridge.hpp"
#include "crdt/client_id.hpp"
#include "crdt/conflict.hpp"
#include "crdt/content_hash.hpp"
#include "crdt/device.hpp"
#include "crdt/file_lookup.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "support/crdt.hpp"
#include "support/pipe_file.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"
#include "workspace/own_writes.hpp"

namespace vorn::sync {
namespace {

using namespace crdt::test;
using crdt::Document;
using R = CrdtActorRequest;
template <class T>
using Ex = std::expected<T, std::string>;

template <class T, class Make>
T ask(const CrdtActorSender& tx, Make make) {
  auto [rtx, rrx] = runtime::oneshot::channel<T>();
  EXPECT_TRUE(send_to_crdt_actor(tx, make(std::move(rtx))));
  auto r = rrx.recv_blocking();
  if (!r) ADD_FAILURE() << "the actor closed the reply unanswered";
  return r ? std::move(*r) : T{};
}

Ex<Bytes> load(const CrdtActorSender& tx, const fs::path& p, std::optional<std::string> id = {},
               bool from_peer = false) {
  return ask<Ex<Bytes>>(tx, [&](auto r) { return R::LoadFile{p.string(), id, from_peer, std::move(r)}; });
}
Ex<Bytes> local_change(const CrdtActorSender& tx, std::string content) {
  return ask<Ex<Bytes>>(tx, [&](auto r) { return R::LocalChange{content, std::move(r)}; });
}
Ex<ApplyOutcome> apply_remote(const CrdtActorSender& tx, Bytes u, bool publish) {
  return ask<Ex<ApplyOutcome>>(tx, [&](auto r) { return R::ApplyRemote{u, publish, std::move(r)}; });
}
std::string get_text(const CrdtActorSender& tx) {
  return ask<std::string>(tx, [](auto r) { return R::GetText{std::move(r)}; });
}
Bytes history(const CrdtActorSender& tx) {
  return ask<Bytes>(tx, [](auto r) { return R::EncodeHistory{std::move(r)}; });
}

CrdtActorHandle spawn() {
  auto h = spawn_crdt_actor();
  EXPECT_TRUE(h) << h.error();
  return std::move(*h);
}

Bytes state_of(std::uint32_t client, std::string_view text) {
  Document d(client);
  d.doc.transact([&] { (void)d.text().insert(0, text); });
  return crdt::encode_document_state(d);
}

TEST(Actor, VariantsKeepTheirNumbers) {
  EXPECT_EQ(R::Variant(R::LoadFile{}).index(), 0u);
  EXPECT_EQ(R::Variant(R::ApplyRemote{}).index(), 2u);
  EXPECT_EQ(R::Variant(R::AdoptEntry{}).index(), 10u);
  EXPECT_EQ(R::Variant(R::PathMoved{}).index(), 12u);
  EXPECT_EQ(R::Variant(R::Shutdown{}).index(), 14u);
  EXPECT_EQ(R::Variant(R::SetCrdtId{}).index(), 15u);
  EXPECT_EQ(R::Variant(R::LoadWithHistory{}).index(), 16u);
  EXPECT_EQ(R::Variant(R::Release{}).index(), 17u);
  EXPECT_EQ(R::Variant(R::GetTextHash{}).index(), 18u);
  EXPECT_EQ(std::variant_size_v<R::Variant>, 19u);
}

// Sets the documents' idle time for one test and puts the default back.
struct IdleTime {
  explicit IdleTime(std::chrono::milliseconds idle) : before(crdt_document_idle_time()) {
    set_crdt_document_idle_time(idle);
  }
  ~IdleTime() { set_crdt_document_idle_time(before); }
  std::chrono::milliseconds before;
};

// Waits (generously) until `n` documents are in memory.
bool documents_in_memory_become(std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (crdt_documents_in_memory() != n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return crdt_documents_in_memory() == n;
}

// Everything a caller can read of an actor's document.
struct Answers {
  Bytes history, state_vector, since_base;
  std::string text;
  std::size_t conflicts = 0;
  bool operator==(const Answers&) const = default;
};
Answers answers(const CrdtActorSender& tx, const Bytes& base_vector) {
  Answers a;
  a.history = history(tx);
  a.state_vector = ask<Bytes>(tx, [](auto r) { return R::GetStateVector{std::move(r)}; });
  a.since_base = ask<Ex<Bytes>>(tx, [&](auto r) {
                   return R::EncodeUpdate{base_vector, std::move(r)};
                 }).value_or(Bytes{});
  a.text = get_text(tx);
  a.conflicts =
      ask<std::vector<crdt::ItemConflict>>(tx, [](auto r) { return R::ListItemConflicts{std::move(r)}; }).size();
  return a;
}

// A space with one file, doc.md, loaded into an actor of its own.
struct LoadedDoc {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  CrdtActorHandle actor = spawn();
  Ex<Bytes> loaded;
  explicit LoadedDoc(std::string_view text) {
    put(file, text);
    loaded = load(actor.sender(), file);
  }
};

TEST(ActorRelease, AReleasedDocumentAnswersWithTheSameBytes) {
  const IdleTime kept(std::chrono::hours(1));
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "one\r\ntwo\r\nthree\r\n");
  auto actor = spawn();
  const auto base = load(actor.sender(), file);
  ASSERT_TRUE(base) << base.error();
  // A history of local edits, deletions and a peer's insertion.
  put(file, "one\r\n2\r\nthree\r\nfour\r\n");
  ASSERT_TRUE(local_change(actor.sender(), "one\n2\nthree\nfour\n"));
  Document peer(4242);
  ASSERT_TRUE(crdt::apply_remote_update(peer, history(actor.sender())));
  const Bytes peer_before = peer.doc.encode_state_vector();
  peer.doc.transact([&] { (void)peer.text().insert(0, "zero\n"); });
  ASSERT_TRUE(apply_remote(actor.sender(), *peer.doc.encode_state_as_update(peer_before), false));
  ASSERT_TRUE(local_change(actor.sender(), crdt::read_text_lf(file).value() + "five\n"));
  ASSERT_TRUE(documents_in_memory_become(1));
  const Answers held = answers(actor.sender(), *base);

  (void)send_to_crdt_actor(actor.sender(), R::Release{});
  ASSERT_TRUE(documents_in_memory_become(0));
  EXPECT_EQ(answers(actor.sender(), *base), held);

  // Read back from the state file indeed: with no idle time it goes after each request, and what
  // the state file holds then is what the next request reads.
  const IdleTime none(std::chrono::milliseconds(0));
  EXPECT_EQ(answers(actor.sender(), *base), held);
  // The release after a turn may still be reading the state file when the turn's last answer is
  // in; an explicit `Release` ahead of a request that needs no document is done by its answer.
  (void)send_to_crdt_actor(actor.sender(), R::Release{});
  const std::string id = ask<std::string>(actor.sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; });
  EXPECT_FALSE(id.empty());
  put_bytes(space.sidecar(id), state_of(7, "written by another"));
  EXPECT_EQ(get_text(actor.sender()), "written by another");
}

TEST(ActorRelease, APeersUpdateToAReleasedDocumentLandsAndIsSaved) {
  const IdleTime none(std::chrono::milliseconds(0));
  LoadedDoc d("base\n");
  ASSERT_TRUE(d.loaded);
  auto& [space, file, actor, loaded] = d;
  const Bytes full = history(actor.sender());
  ASSERT_TRUE(documents_in_memory_become(0));
  Document peer(5151);
  ASSERT_TRUE(crdt::apply_remote_update(peer, full));
  const Bytes before = peer.doc.encode_state_vector();
  peer.doc.transact([&] { (void)peer.text().insert(5, "from the peer\n"); });
  auto applied = apply_remote(actor.sender(), *peer.doc.encode_state_as_update(before), false);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->changed);
  EXPECT_EQ(applied->text, "base\nfrom the peer\n");
  EXPECT_EQ(read_all(file), "base\nfrom the peer\n");
  ASSERT_TRUE(documents_in_memory_become(0));
  const std::string id = crdt::file_id_for_path(file).crdt_id;
  auto saved = crdt::read_sidecar_state(space.path(), id);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(crdt::document_text(**saved), "base\nfrom the peer\n");
  EXPECT_EQ(get_text(actor.sender()), "base\nfrom the peer\n");
  EXPECT_EQ(history(actor.sender()), crdt::encode_document_state(**saved));
}

TEST(ActorRelease, TheSweepReleasesADocumentOnceItIsIdle) {
  const IdleTime short_idle(std::chrono::milliseconds(20));
  LoadedDoc d("idle");
  ASSERT_TRUE(d.loaded);
  const auto& actor = d.actor;
  ASSERT_TRUE(documents_in_memory_become(0));
  EXPECT_EQ(get_text(actor.sender()), "idle");
  ASSERT_TRUE(documents_in_memory_become(0));
  // A document whose state file does not hold it (it could not be saved) stays.
  TempSpace other;
  fs::path stuck = other.path() / "stuck.md";
  put(stuck, "kept");
  auto loose = spawn();
  ASSERT_TRUE(load(loose.sender(), stuck));
  fs::remove_all(other.path() / ".vorn" / "states");
  put(other.path() / ".vorn" / "states", "a file where the folder was");
  put(stuck, "kept and changed");
  ASSERT_TRUE(local_change(loose.sender(), "kept and changed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several idle times: it must stay
  EXPECT_EQ(crdt_documents_in_memory(), 1u);
  EXPECT_EQ(get_text(loose.sender()), "kept and changed");
}

TEST(ActorRelease, ADeferredActorLoadsOnItsFirstRequest) {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "saved");
  std::string id;
  {
    auto first = spawn();
    ASSERT_TRUE(load(first.sender(), file));
    id = ask<std::string>(first.sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; });
  }
  ASSERT_TRUE(documents_in_memory_become(0));
  auto deferred = spawn_deferred_crdt_actor(file.string(), id);
  ASSERT_TRUE(deferred) << deferred.error();
  EXPECT_EQ(ask<std::string>(deferred->sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; }), id);
  EXPECT_EQ(crdt_documents_in_memory(), 0u);
  EXPECT_EQ(get_text(deferred->sender()), "saved");
  EXPECT_TRUE(documents_in_memory_become(1));
  ASSERT_TRUE(local_change(deferred->sender(), "saved more"));
  auto saved = crdt::read_sidecar_state(space.path(), id);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(crdt::document_text(**saved), "saved more");

  // A state file that cannot be read leaves it without a document, as a failed load does.
  put(space.sidecar(id), "");
  auto broken = spawn_deferred_crdt_actor(file.string(), id);
  ASSERT_TRUE(broken);
  auto change = local_change(broken->sender(), "x");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error(), "No document loaded");
}

std::optional<util::Digest32> text_hash(const CrdtActorSender& tx) {
  return ask<std::optional<util::Digest32>>(tx, [](auto r) { return R::GetTextHash{std::move(r)}; });
}

// A deleted file's state file goes before the deletion asks the actor for its text's hash: a
// document let go answers with the hash of the text it let go, one never read with none, and one
// held with its own, whatever is on disk.
TEST(ActorRelease, TheTextHashOutlivesTheStateFileOfADeletedFile) {
  LoadedDoc d("first\n");
  ASSERT_TRUE(d.loaded);
  auto& [space, file, actor, loaded] = d;
  ASSERT_TRUE(local_change(actor.sender(), "first\nsecond\n"));
  const std::string id = ask<std::string>(actor.sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; });
  const auto expected = crdt::compute_content_hash(std::string_view("first\nsecond\n"));
  EXPECT_EQ(text_hash(actor.sender()), expected);  // held

  auto deferred = spawn_deferred_crdt_actor(file.string(), id);
  ASSERT_TRUE(deferred);
  (void)send_to_crdt_actor(actor.sender(), R::Release{});
  ASSERT_TRUE(documents_in_memory_become(0));
  fs::remove(file);
  fs::remove(space.sidecar(id));
  EXPECT_EQ(text_hash(actor.sender()), expected);
  EXPECT_EQ(text_hash(deferred->sender()), std::nullopt);
  EXPECT_EQ(crdt_documents_in_memory(), 0u);

  // With the state file there the document is read back, and its text hashed.
  put(file, "again\n");
  auto again = spawn();
  ASSERT_TRUE(load(again.sender(), file));
  (void)send_to_crdt_actor(again.sender(), R::Release{});
  ASSERT_TRUE(documents_in_memory_become(0));
  EXPECT_EQ(text_hash(again.sender()), crdt::compute_content_hash(std::string_view("again\n")));
}

TEST(Actor, FirstLoadMintsAnIdAndSavesOnlyTheStateFile) {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "hello\r\nworld\r\n");
  auto actor = spawn();
  auto sv = load(actor.sender(), file);
  ASSERT_TRUE(sv) << sv.error();
  EXPECT_FALSE(sv->empty());
  std::string id = ask<std::string>(actor.sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; });
  ASSERT_FALSE(id.empty());
  auto m = workspace::SpaceManifest::load(space.path());
  ASSERT_TRUE(m && *m);
  ASSERT_EQ((*m)->files.count("doc.md"), 1u);
  EXPECT_EQ((*m)->files.at("doc.md"), workspace::FileMeta{.crdt_id = id});
  EXPECT_TRUE(fs::exists(space.sidecar(id)));
  EXPECT_EQ(read_all(file), "hello\r\nworld\r\n");
  EXPECT_EQ(get_text(actor.sender()), "hello\nworld\n");

  // A given id does not replace the manifest's.
  auto again = spawn();
  ASSERT_TRUE(load(again.sender(), file, std::string("peer-id")));
  EXPECT_EQ(ask<std::string>(again.sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; }), id);
}

TEST(Actor, LocalChangeSavesTheStateFileOnlyWhenTheTextChanged) {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "one");
  auto actor = spawn();
  ASSERT_TRUE(load(actor.sender(), file));
  std::string id = crdt::file_id_for_path(file).crdt_id;
  fs::remove(space.sidecar(id));
  auto same = local_change(actor.sender(), "one");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  EXPECT_FALSE(fs::exists(space.sidecar(id)));  // nothing saved
  put(file, "one two");
  auto update = local_change(actor.sender(), "one two");
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->empty());
  EXPECT_TRUE(fs::exists(space.sidecar(id)));
  auto saved = crdt::read_sidecar_state(space.path(), id);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(crdt::document_text(**saved), "one two");
  // `perf` counts the update the change encoded (none for the text that did not change).
  auto stats = ask<CrdtActorStats>(actor.sender(), [](auto r) { return R::GetStats{std::move(r)}; });
  EXPECT_EQ(stats.encode_count, 1u);
  EXPECT_EQ(stats.apply_count, 0u);
}

TEST(Actor, ApplyRemoteWritesTheFileOnlyWhenTheTextChanged) {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "base");
  auto actor = spawn();
  ASSERT_TRUE(load(actor.sender(), file));
  Document peer(5555);
  ASSERT_TRUE(crdt::apply_remote_update(peer, history(actor.sender())));
  Bytes before = peer.doc.encode_state_vector();
  peer.doc.transact([&] { (void)peer.text().insert(4, " plus"); });
  Bytes update = *peer.doc.encode_state_as_update(before);

  auto applied = apply_remote(actor.sender(), update, false);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->text, "base plus");
  EXPECT_TRUE(applied->changed);
  EXPECT_EQ(read_all(file), "base plus");

  // The same update again changes nothing: the file is left as it is on disk.
  put(file, "edited on disk meanwhile");
  auto again = apply_remote(actor.sender(), update, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(read_all(file), "edited on disk meanwhile");

  auto bad = apply_remote(actor.sender(), Bytes{1, 2, 3}, false);
  ASSERT_FALSE(bad);
  auto stats = ask<CrdtActorStats>(actor.sender(), [](auto r) { return R::GetStats{std::move(r)}; });
  EXPECT_EQ(stats.apply_count, 3u);
  EXPECT_EQ(stats.encode_count, 1u);  // the edit found on disk before the second apply
}

// A person's edit that lands on the disk after the actor read the file for a merge and before the
// merged text is written: the write does not go over it; the edit is taken into the document (and
// published as an own write), and the file gets the peer's change and the edit both. The file is a
// pipe here, so that each reading of it gets the text the test chooses.
TEST(Actor, AnEditLandingWhileAMergeIsWrittenIsTakenInNotWrittenOver) {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "a\nb\n");
  auto actor = spawn();
  ASSERT_TRUE(load(actor.sender(), file));
  Document peer(5555);
  ASSERT_TRUE(crdt::apply_remote_update(peer, history(actor.sender())));
  const Bytes before = peer.doc.encode_state_vector();
  peer.doc.transact([&] { (void)peer.text().insert(4, "peer\n"); });
  const Bytes update = *peer.doc.encode_state_as_update(before);
  auto own_writes = workspace::own_writes_channel().subscribe();

  test::PipeFile pipe(file);
  ASSERT_TRUE(pipe.made());
  auto applying = std::async(std::launch::async, [&] { return apply_remote(actor.sender(), update, false); });
  // The reading before the merge finds the file as the document knows it; every later one finds
  // the person's edit.
  ASSERT_TRUE(pipe.feed("a\nb\n"));
  while (pipe.feed("mine\na\nb\n")) {
  }
  auto applied = applying.get();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(read_all(file), "mine\na\nb\npeer\n");
  EXPECT_EQ(applied->text, "mine\na\nb\npeer\n");
  ASSERT_TRUE(applied->file_write && *applied->file_write);
  EXPECT_EQ((*applied->file_write)->kind, crdt::WriteOutcome::Kind::Written);
  // The edit goes to the peers: the peer's document takes it and says the same.
  bool published = false;
  while (auto item = own_writes.try_recv()) {
    if (item->path != file.string() || item->update.empty()) continue;
    ASSERT_TRUE(crdt::apply_remote_update(peer, item->update));
    published = true;
  }
  EXPECT_TRUE(published);
  EXPECT_EQ(crdt::document_text(peer), "mine\na\nb\npeer\n");
}

TEST(Actor, FollowUpIsAnsweredOrPublished) {
  TempSpace space;
  fs::path file = space.path() / "b.tvwb";
  const std::string s1 = R"({"type":"shape","pageId":"p","shape":{"id":"s1","x":1}})";
  put(file, s1);
  auto actor = spawn();
  ASSERT_TRUE(load(actor.sender(), file));
  Document peer(777);
  ASSERT_TRUE(crdt::apply_remote_update(peer, history(actor.sender())));
  Bytes sv = peer.doc.encode_state_vector();
  crdt::board_from_lines(peer, R"({"type":"shape","pageId":"p","shape":{"id":"s1","x":2}})");
  Bytes update = *peer.doc.encode_state_as_update(sv);

  auto own = workspace::own_writes_channel().subscribe();
  // As this device's own edit (not published): the note is ours and comes back as the follow-up.
  auto answered = apply_remote(actor.sender(), update, false);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_FALSE(answered->follow_up.empty());
  EXPECT_EQ(own.try_recv().error().kind, runtime::broadcast::TryRecvError::Kind::Empty);

  Bytes sv2 = peer.doc.encode_state_vector();
  crdt::board_from_lines(peer, R"({"type":"shape","pageId":"p","shape":{"id":"s1","x":3}})");
  auto published = apply_remote(actor.sender(), *peer.doc.encode_state_as_update(sv2), true);
  ASSERT_TRUE(published);
  EXPECT_TRUE(published->follow_up.empty());
  EXPECT_EQ(read_all(file), R"({"type":"shape","pageId":"p","shape":{"id":"s1","x":3}})");
}

TEST(Actor, UnparseableStateFailsTheLoadAndIsKept) {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "text");
  std::string id = crdt::file_id_for_path(file).crdt_id;
  ASSERT_FALSE(id.empty());
  put(space.sidecar(id), "");
  auto actor = spawn();
  auto r = load(actor.sender(), file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("CRDT state exists but could not be parsed (" + space.sidecar(id).string() + "): "))
      << r.error();
  EXPECT_EQ(read_all(space.sidecar(id)), "");
  EXPECT_EQ(ask<std::string>(actor.sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; }), id);
  auto change = local_change(actor.sender(), "x");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error(), "No document loaded");
  EXPECT_TRUE(ask<Bytes>(actor.sender(), [](auto r) { return R::GetStateVector{std::move(r)}; }).empty());
  auto persist = ask<Ex<void>>(actor.sender(), [&](auto r) { return R::PersistTo{file.string(), std::move(r)}; });
  EXPECT_EQ(persist.error(), "No document loaded");
}

TEST(Actor, SaveFailureNeverFailsTheRequest) {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "a");
  auto actor = spawn();
  ASSERT_TRUE(load(actor.sender(), file));
  fs::remove_all(space.path() / ".vorn" / "states");
  put(space.path() / ".vorn" / "states", "a file where the folder was");
  log::Capture cap;
  auto update = local_change(actor.sender(), "ab");
  ASSERT_TRUE(update) << update.error();
  EXPECT_FALSE(update->empty());
  EXPECT_TRUE(cap.has_code("crdt_shadow_save_failed"));
  EXPECT_EQ(get_text(actor.sender()), "ab");
}

TEST(Actor, OutsideAnySpaceNeverWritesAStateFile) {
  TempDir dir;
  fs::path file = dir.path() / "loose.txt";
  put(file, "free");
  auto actor = spawn();
  ASSERT_TRUE(load(actor.sender(), file));
  ASSERT_TRUE(local_change(actor.sender(), "free text"));
  EXPECT_FALSE(fs::exists(dir.path() / ".vorn"));
  auto persisted = ask<Ex<void>>(actor.sender(), [&](auto r) {
    return R::PersistTo{(dir.path() / "copy.txt").string(), std::move(r)};
  });
  ASSERT_TRUE(persisted);
  EXPECT_EQ(read_all(dir.path() / "copy.txt"), "free text");
}

TEST(Actor, PathMovedIsIgnoredWithoutAPathAndMovesSavesOtherwise) {
  TempSpace space;
  auto actor = spawn();
  ASSERT_TRUE(send_to_crdt_actor(actor.sender(), R::PathMoved{(space.path() / "x.md").string()}));
  EXPECT_EQ(get_text(actor.sender()), "");
  fs::path a = space.path() / "a.md";
  put(a, "aaa");
  ASSERT_TRUE(load(actor.sender(), a));
  std::string id = crdt::file_id_for_path(a).crdt_id;
  // A rename keeps the file's id in the manifest; here the entry is moved by hand.
  fs::rename(a, space.path() / "b.md");
  {
    auto lock = workspace::ManifestLock::acquire(space.path());
    auto m = workspace::SpaceManifest::load_or_new(space.path(), "");
    auto meta = m->files.at("a.md");
    m->files.erase("a.md");
    m->files["b.md"] = meta;
    ASSERT_TRUE(m->save(space.path()));
  }
  ASSERT_TRUE(send_to_crdt_actor(actor.sender(), R::PathMoved{(space.path() / "b.md").string()}));
  Document peer(31337);
  ASSERT_TRUE(crdt::apply_remote_update(peer, history(actor.sender())));
  Bytes sv = peer.doc.encode_state_vector();
  peer.doc.transact([&] { (void)peer.text().insert(0, ">"); });
  ASSERT_TRUE(apply_remote(actor.sender(), *peer.doc.encode_state_as_update(sv), true));
  EXPECT_EQ(read_all(space.path() / "b.md"), ">aaa");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(ask<std::string>(actor.sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; }), id);
}

TEST(Actor, RequestsAreAnsweredInOrderAndDropJoins) {
  TempSpace space;
  fs::path file = space.path() / "doc.md";
  put(file, "");
  std::vector<runtime::oneshot::Receiver<Ex<Bytes>>> replies;
  std::optional<runtime::oneshot::Receiver<std::string>> text_reply;
  {
    auto actor = spawn();
    ASSERT_TRUE(load(actor.sender(), file));
    std::string text;
    for (int i = 0; i < 20; ++i) {
      text += static_cast<char>('a' + i % 26);
      auto [tx, rx] = runtime::oneshot::channel<Ex<Bytes>>();
      ASSERT_TRUE(send_to_crdt_actor(actor.sender(), R::LocalChange{text, std::move(tx)}));
      replies.push_back(std::move(rx));
    }
    auto [ttx, trx] = runtime::oneshot::channel<std::string>();
    ASSERT_TRUE(send_to_crdt_actor(actor.sender(), R::GetText{std::move(ttx)}));
    text_reply.emplace(std::move(trx));
  }  // dropped: the queued requests are carried out, then the actor ends and is joined
  for (auto& r : replies) {
    auto got = r.try_recv();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_FALSE((*got)->empty());
  }
  auto t = text_reply->try_recv();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 20u);
}

// Far more actors than a process may have threads, each busy at once: every one answers its
// own requests in order, and dropping them all ends every one.
TEST(Actor, ActorsShareAFewThreadsAndKeepTheirOwnOrder) {
  constexpr int kActors = 40000;  // above the usual limit of threads of a whole system
  std::vector<CrdtActorHandle> actors;
  actors.reserve(kActors);
  std::vector<std::pair<runtime::oneshot::Receiver<std::string>, runtime::oneshot::Receiver<std::string>>> replies;
  for (int i = 0; i < kActors; ++i) {
    actors.push_back(spawn());
    const auto& tx = actors.back().sender();
    ASSERT_TRUE(send_to_crdt_actor(tx, R::SetCrdtId{"id-" + std::to_string(i)}));
    auto [a_tx, a_rx] = runtime::oneshot::channel<std::string>();
    ASSERT_TRUE(send_to_crdt_actor(tx, R::GetCrdtId{std::move(a_tx)}));
    ASSERT_TRUE(send_to_crdt_actor(tx, R::SetCrdtId{"later-" + std::to_string(i)}));
    auto [b_tx, b_rx] = runtime::oneshot::channel<std::string>();
    ASSERT_TRUE(send_to_crdt_actor(tx, R::GetCrdtId{std::move(b_tx)}));
    replies.emplace_back(std::move(a_rx), std::move(b_rx));
  }
  for (int i = 0; i < kActors; ++i) {
    auto first = replies[i].first.recv_blocking();
    auto second = replies[i].second.recv_blocking();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(*first, "id-" + std::to_string(i));
    ASSERT_EQ(*second, "later-" + std::to_string(i));
  }
  std::vector<CrdtActorSender> kept;
  for (int i = 0; i < kActors; i += 997) kept.push_back(actors[i].sender());
  actors.clear();
  for (const auto& tx : kept) EXPECT_TRUE(tx.is_closed());
}

// A peer's new file given with its history: taken from the history at once when the texts agree
// and nothing is stored yet, else loaded and adopted as two requests would. Either way the
// document is the peer's and the answer an adopt.
TEST(Actor, LoadWithHistoryTakesThePeersDocument) {
  struct Case {
    const char* name;
    std::string on_disk;
    std::string in_history;
    bool state_file_before;
  };
  const Case cases[] = {
      {"texts agree", "the peer's text\n", "the peer's text\n", false},
      {"texts differ", "what was written\n", "the peer's text\n", false},
      {"a state file is there", "the peer's text\n", "the peer's text\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempSpace space;
    fs::path file = space.path() / "new.md";
    put(file, c.on_disk);
    const std::string id = "f-0000000000000042";
    // The caller records the id before it loads.
    workspace::SpaceManifest recorded;
    recorded.files["new.md"] = workspace::FileMeta{.crdt_id = id};
    ASSERT_TRUE(recorded.save(space.path()));
    if (c.state_file_before) {
      Document old(99);
      old.doc.transact([&] { (void)old.text().insert(0, "older text"); });
      ASSERT_TRUE(crdt::save_document_state(old, space.path(), id));
    }
    const Bytes theirs = state_of(4711, c.in_history);
    auto actor = spawn();
    auto answer = ask<Ex<AdoptAnswer>>(actor.sender(), [&](auto r) {
      return R::LoadWithHistory{file.string(), id, theirs, std::move(r)};
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->first, c.in_history);
    EXPECT_EQ(answer->second, AdoptOutcome::Adopt);
    EXPECT_EQ(get_text(actor.sender()), c.in_history);
    EXPECT_EQ(read_all(file), c.in_history);
    EXPECT_EQ(ask<std::string>(actor.sender(), [](auto r) { return R::GetCrdtId{std::move(r)}; }), id);
    // The document is the peer's history and nothing of a seed of ours: what it encodes holds the
    // peer's author only, and the state file says the same.
    auto mine = crdt::from_state(history(actor.sender()));
    ASSERT_TRUE(mine);
    EXPECT_EQ(crdt::document_client_ids(*mine), std::set<std::uint64_t>{4711});
    auto stored = platform::read_file(space.sidecar(id));
    ASSERT_TRUE(stored);
    auto reloaded = crdt::from_state(Bytes(stored->begin(), stored->end()));
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(crdt::document_text(*reloaded), c.in_history);
  }
  // An undecodable history fails the request; the file stays as it was.
  TempSpace space;
  fs::path file = space.path() / "bad.md";
  put(file, "kept");
  auto actor = spawn();
  auto answer = ask<Ex<AdoptAnswer>>(actor.sender(), [&](auto r) {
    return R::LoadWithHistory{file.string(), "f-0000000000000043", Bytes{1, 2, 3}, std::move(r)};
  });
  EXPECT_FALSE(answer);
  EXPECT_EQ(read_all(file), "kept");
}

TEST(Actor, DroppingAnEndedActorDoesNotBlock) {
  auto actor = spawn();
  CrdtActorSender keep = actor.sender();
  ASSERT_TRUE(send_to_crdt_actor(keep, R::Shutdown{}));
  // Once the actor has ended, a send finds no receiver.
  for (int i = 0; i < 10000 && !keep.is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(keep.is_closed());
  auto sent = send_to_crdt_actor(keep, R::PathMoved{"x"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "CRDT actor thread has shut down");
  { auto gone = std::move(actor); }  // joins a finished thread
  SUCCEED();
}

TEST(Actor, DeeplyNestedBoardLineDoesNotExhaustTheStack) {
  TempSpace space;
  fs::path file = space.path() / "deep.tvwb";
  std::string deep = R"({"type":"shape","pageId":"p","shape":{"id":"s","deep":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}}";
  put(file, deep + "\n" + R"({"type":"page","id":"p"})");
  auto actor = spawn();
  auto loaded = load(actor.sender(), file);
  ASSERT_TRUE(loaded) << loaded.error();
  std::string text = get_text(actor.sender());
  EXPECT_NE(text.find(deep), std::string::npos);
  EXPECT_TRUE(ask<std::vector<crdt::ItemConflict>>(actor.sender(), [](auto r) {
                return R::ListItemConflicts{std::move(r)};
              }).empty());
  EXPECT_FALSE(crdt::copy_shape_line(deep));
  ASSERT_TRUE(local_change(actor.sender(), deep));
}

TEST(Actor, LargeRewritesFitTheActorStack) {
  TempSpace space;
  fs::path file = space.path() / "big.md";
  std::string a, b;
  for (int i = 0; i < 3000; ++i) {
    a += "line " + std::to_string(i) + "\n";
    b += (i % 7 == 0 ? "changed " : "line ") + std::to_string(i * (i % 11 == 0 ? 2 : 1)) + "\n";
  }
  put(file, a);
  auto actor = spawn();
  ASSERT_TRUE(load(actor.sender(), file));
  put(file, b);
  auto update = local_change(actor.sender(), b);
  ASSERT_TRUE(update);
  EXPECT_EQ(get_text(actor.sender()), b);
  // The whole history, many small items, restored and merged on another actor.
  TempSpace other;
  put(other.path() / "big.md", "");
  auto second = spawn();
  ASSERT_TRUE(load(second.sender(), other.path() / "big.md"));
  auto merged = apply_remote(second.sender(), history(actor.sender()), false);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->text, b);
}

TEST(Actor, EnsureActorLoadsOnceAndForgetsAFailedLoad) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt) << rt.error();
  TempSpace space;
  put(space.path() / "a.md", "A");
  SharedManagerState state;
  auto first = (*rt)->block_on(ensure_crdt_actor(state, "a.md", (space.path() / "a.md").string(), "trace-1"));
  ASSERT_TRUE(first && *first);
  auto second = (*rt)->block_on(ensure_crdt_actor(state, "a.md", (space.path() / "a.md").string(), std::nullopt));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(get_text(**second), "A");
  auto missing =
      (*rt)->block_on(ensure_crdt_actor(state, "gone.md", (space.path() / "gone.md").string(), std::nullopt));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_TRUE(missing->error().starts_with("Failed to read file: ")) << missing->error();
  auto guard = state.lock_blocking();
  EXPECT_EQ(guard->actors.size(), 1u);
  EXPECT_EQ(guard->actors.count("a.md"), 1u);
  guard->actors.clear();
}

TEST(Actor, PeerLoadAndAdoptRequestsOverTheRuntime) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt);
  TempSpace space;
  fs::path file = space.path() / "p.md";
  put(file, "from a peer");
  auto actor = spawn();
  auto sv =
      (*rt)->block_on(load_file_for_peer(actor.sender(), file.string(), std::string("peer-chosen-id"), std::nullopt));
  ASSERT_TRUE(sv && *sv);
  EXPECT_EQ(crdt::file_id_for_path(file).crdt_id, "peer-chosen-id");
  // Seeded from a peer's file: the peer's history is adopted even though the texts differ.
  auto answer = (*rt)->block_on(adopt_peer_history(actor.sender(), state_of(4711, "the peer's text"), std::nullopt));
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "");
  EXPECT_EQ((*answer)->first, "the peer's text");
  EXPECT_EQ((*answer)->second, AdoptOutcome::Adopt);
  EXPECT_EQ(read_all(file), "the peer's text");

  auto closed = spawn();
  CrdtActorSender tx = closed.sender();
  { auto gone = std::move(closed); }
  auto dead = (*rt)->block_on(adopt_peer_history(tx, {}, std::nullopt));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->error(), "CRDT actor shut down");
  auto dead_load = (*rt)->block_on(load_file_for_peer(tx, file.string(), std::nullopt, std::nullopt));
  EXPECT_EQ(dead_load->error(), "CRDT actor thread has shut down");
}

TEST(Actor, SyncCrdtUpdateEvent) {
  std::string name, payload;
  emit_sync_crdt_update(
      [&](const std::string& n, const util::Json& j) { name = n, payload = util::write_json_compact(j); },
      SyncCrdtUpdate{"sp", "a/b.md", {0, 255}, std::nullopt});
  EXPECT_EQ(name, "sync-crdt-update");
  EXPECT_EQ(payload, R"({"space_id":"sp","relative_path":"a/b.md","update":[0,255],"replaced_with":null})");
}

}  // namespace
}  // namespace vorn::sync
