// Local changes going out, fed by hand: what each operation puts on the change broadcast, in
// which order against its events, what it leaves in the actor table and the manifest; the watcher
// loop's filters; the own-write forwarder; the status and the notify commands over `SyncState`.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "crdt/client_id.hpp"
#include "crdt/content_hash.hpp"
#include "crdt/state_file.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/events.hpp"
#include "support/test_support.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/service/forwarder.hpp"
#include "sync/service/local_commands.hpp"
#include "sync/service/status.hpp"
#include "sync/service/watcher_loop.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/local_outgoing.hpp"
#include "sync/wire/protocol_core.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using watcher::WorkspaceEvent;

struct Sent {
  std::string key;
  Bytes message;
  std::optional<std::string> trace_id;
};

struct Emitted {
  std::string name;
  util::Json payload;
  std::uint64_t deltas_before = 0;  // changes already on the broadcast when the event went out
};

class Local : public ::testing::Test {
 protected:
  Local() : rx_(broadcast_.tx.subscribe()) {
    root_ = dir_.path() / "space";
    fs::create_directories(root_ / ".vorn" / "states");
    ctx_.space_id = "s1";
    ctx_.space_path = root_.string();
    ctx_.crdt_actors = std::make_shared<SharedManagerState>();
    ctx_.anti_loop = std::make_shared<AntiLoop>();
    ctx_.delta_tx = broadcast_.tx;
    ctx_.delta_log = broadcast_.log;
    ctx_.event_sink = [this](const std::string& name, const util::Json& payload) {
      std::uint64_t total = 0;
      {
        std::lock_guard lock(broadcast_.log->mutex);
        total = broadcast_.log->log.total;
      }
      std::lock_guard lock(mu_);
      events_.push_back({name, payload, total});
    };
  }
  ~Local() override {
    ctx_.crdt_actors.reset();
    rt_->shutdown();
  }

  template <typename A>
  auto run(A awaitable) {
    auto result = rt_->block_on(std::move(awaitable));
    EXPECT_TRUE(result.has_value());
    if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
  }

  std::string abs(const std::string& rel) const { return (root_ / rel).string(); }
  void write(const std::string& rel, std::string_view bytes) { test::write_all(root_ / rel, bytes); }

  void load_actor(const std::string& rel) {
    auto loaded = run(ensure_crdt_actor(*ctx_.crdt_actors, rel, abs(rel), std::nullopt));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
  }
  bool has_actor(const std::string& rel) {
    auto job = [&]() -> asio::awaitable<bool> {
      auto guard = co_await ctx_.crdt_actors->lock();
      co_return guard->actors.contains(rel);
    };
    return run(job());
  }
  std::string actor_text(const std::string& rel) {
    auto job = [&]() -> asio::awaitable<std::string> {
      std::optional<CrdtActorSender> actor;
      {
        auto guard = co_await ctx_.crdt_actors->lock();
        if (auto it = guard->actors.find(rel); it != guard->actors.end()) actor = it->second.sender();
      }
      if (!actor) co_return "<no actor>";
      auto [tx, rx] = runtime::oneshot::channel<std::string>();
      (void)send_to_crdt_actor(*actor, CrdtActorRequest::GetText{std::move(tx)});
      auto text = co_await rx.recv();
      co_return text ? *text : "<no answer>";
    };
    return run(job());
  }

  std::vector<Sent> sent() {
    std::vector<Sent> out;
    while (auto d = rx_.try_recv()) out.push_back({d->key, *d->message, d->trace_id});
    return out;
  }
  std::vector<std::string> sent_keys() {
    std::vector<std::string> keys;
    for (auto& s : sent()) keys.push_back(s.key);
    return keys;
  }
  // The message of that kind, copied out; nullopt for another kind.
  template <class T>
  static std::optional<T> as(const Bytes& bytes) {
    auto decoded = decode_message_core(bytes);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    if (const T* m = decoded.value.message.template get_if<T>()) return *m;
    return std::nullopt;
  }
  static SyncMessage decode(const Bytes& bytes) {
    auto decoded = decode_message_core(bytes);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    return decoded.value.message;
  }
  std::vector<Emitted> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (auto& e : events()) names.push_back(e.name);
    return names;
  }
  bool logged(std::string_view message) const {
    for (const auto& e : capture_.entries())
      if (e.message == message) return true;
    return false;
  }

  void save_manifest(const std::function<void(workspace::SpaceManifest&)>& edit) {
    auto lock = workspace::ManifestLock::acquire(root_);
    ASSERT_TRUE(lock.has_value());
    auto m = workspace::SpaceManifest::load_or_new(root_, "s1");
    ASSERT_TRUE(m.has_value());
    edit(*m);
    ASSERT_TRUE(m->save(root_).has_value());
  }
  workspace::SpaceManifest manifest() {
    auto m = workspace::SpaceManifest::load(root_);
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : workspace::SpaceManifest{};
  }

  // Feeds the watcher loop these events and waits until it has handled them all.
  void watch(std::vector<WorkspaceEvent> list) {
    auto [tx, rx] = runtime::mpsc::channel<WorkspaceEvent>(256);
    auto job = [&, tx = std::move(tx), rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      for (auto& e : list) (void)co_await tx.send(e);
      { auto dropped = std::move(tx); }
      co_await run_local_watcher(ctx_, std::move(rx));
    };
    run(job());
  }

  log::Capture capture_;
  test::TempDir dir_{"vorn-local"};
  fs::path root_;
  std::unique_ptr<runtime::Runtime> rt_ =
      runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .clock = nullptr})
          .value();
  ChangeBroadcast broadcast_ = make_change_broadcast();
  DeltaReceiver rx_;
  SyncContext ctx_;
  std::mutex mu_;
  std::vector<Emitted> events_;
};

// ---- content changes ----

TEST_F(Local, PropagateSendsTheUpdateAfterTheEventOrNothingWhenUnchanged) {
  write("a.md", "one\n");
  load_actor("a.md");

  auto same = run(propagate_local_change(ctx_, "a.md", "one\n", std::nullopt, true));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(run(propagate_local_change(ctx_, "a.md", "one\ntwo\n", std::string("t-1"), true)).has_value());
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, "a.md");
  EXPECT_EQ(out[0].trace_id, std::optional<std::string>("t-1"));
  EXPECT_FALSE(out[0].message.empty());
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "sync-crdt-update");
  EXPECT_EQ(ev[0].deltas_before, 0u) << "the event goes out before the broadcast";
  EXPECT_EQ(ev[0].payload["relative_path"], "a.md");
  EXPECT_TRUE(ev[0].payload["replaced_with"].is_null());

  // A front-end save: broadcast, no event.
  ASSERT_TRUE(run(propagate_local_change(ctx_, "a.md", "three\n", std::nullopt, false)).has_value());
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(actor_text("a.md"), "three\n");
}

TEST_F(Local, PropagateWithoutAnActorFailsAndSendsNothing) {
  write("d/a.md", "x");
  load_actor("d/a.md");
  for (const char* key : {"b.md", "d\\a.md"}) {
    auto r = run(propagate_local_change(ctx_, key, "y", std::nullopt, true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("No CRDT actor for file: ") + key);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(events().empty());
}

// ---- creations ----

TEST_F(Local, CreateSendsCreationThenHistoryThenTheEvent) {
  write("notes/a.txt", "line\r\nnext\r\n");
  save_manifest([](auto& m) { m.deleted["notes/a.txt"].content_hash = std::string(64, 'a'); });

  ASSERT_TRUE(run(broadcast_local_create(std::string("t-2"), ctx_, "notes/a.txt", abs("notes/a.txt"))).has_value());
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "__file_created__notes/a.txt");
  EXPECT_EQ(out[1].key, "__file_update__notes/a.txt");
  auto decoded = decode_message_core(out[0].message);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.value.trace_id, std::optional<std::string>("t-2"));
  const auto* created = decoded.value.message.get_if<SyncMessage::FileCreated>();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(std::string(created->content.begin(), created->content.end()), "line\r\nnext\r\n");
  ASSERT_TRUE(created->history.has_value());
  ASSERT_TRUE(created->file_id.has_value());
  const auto update = as<SyncMessage::FileUpdate>(out[1].message);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->update, *created->history);

  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "sync-file-created");
  EXPECT_EQ(ev[0].deltas_before, 2u);
  EXPECT_EQ(ev[0].payload, (util::Json{{"space_id", "s1"}, {"relative_path", "notes/a.txt"}, {"filename", "a.txt"}}));
  EXPECT_FALSE(manifest().deleted.contains("notes/a.txt"));
}

TEST_F(Local, CreateOverAnExistingActorTakesLfTextAndSendsTheRawBytes) {
  write("a.md", "old\n");
  load_actor("a.md");
  write("a.md", "new\r\ntext\r\n");
  ASSERT_TRUE(run(broadcast_local_create(std::nullopt, ctx_, "a.md", abs("a.md"))).has_value());
  EXPECT_EQ(actor_text("a.md"), "new\ntext\n");
  auto out = sent();
  ASSERT_FALSE(out.empty());
  const auto created = as<SyncMessage::FileCreated>(out[0].message);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(std::string(created->content.begin(), created->content.end()), "new\r\ntext\r\n");
}

TEST_F(Local, CreateOfAnUnreadableFileFailsAndSendsNothing) {
  auto r = run(broadcast_local_create(std::nullopt, ctx_, "gone.md", abs("gone.md")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(events().empty());
}

// ---- deletions ----

TEST_F(Local, DeleteAnnouncesTheBestHashKnown) {
  // Nothing known: the empty hash, in exactly these bytes.
  ASSERT_TRUE(run(broadcast_local_delete(std::nullopt, ctx_, "a.md")).has_value());
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, "__file_deleted__a.md");
  EXPECT_EQ(out[0].message, (Bytes{0x0f, 0, 0, 0, 0x0c, 0, 0, 0, 0x04, 0x61, 0x2e, 0x6d, 0x64, 0, 0, 0, 0}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, (util::Json{{"space_id", "s1"}, {"relative_path", "a.md"}}));

  auto announced = [&] {
    auto all = sent();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return Bytes{};
    const auto d = as<SyncMessage::FileDeleted>(all.back().message);
    return d ? d->deleted_content_hash : Bytes{0xEE};
  };
  const auto digest = [](std::string_view text) {
    auto h = crdt::compute_content_hash(text);
    return Bytes(h.begin(), h.end());
  };

  // The actor's text, CRLF or not; the actor is gone afterwards.
  write("b.md", "b\r\ntext\r\n");
  load_actor("b.md");
  ASSERT_TRUE(run(broadcast_local_delete(std::nullopt, ctx_, "b.md")).has_value());
  EXPECT_EQ(announced(), digest("b\ntext\n"));
  EXPECT_FALSE(has_actor("b.md"));
  EXPECT_EQ(manifest().deleted.at("b.md").content_hash, workspace::hex_lower(digest("b\ntext\n")));

  // No actor: the manifest entry's hash, else an earlier deletion record's.
  const Bytes entry = digest("entry"), record = digest("record");
  save_manifest([&](auto& m) {
    m.files["c.md"].content_hash = workspace::hex_lower(entry);
    m.deleted["e.md"].content_hash = workspace::hex_lower(record);
  });
  ASSERT_TRUE(run(broadcast_local_delete(std::nullopt, ctx_, "c.md")).has_value());
  EXPECT_EQ(announced(), entry);
  ASSERT_TRUE(run(broadcast_local_delete(std::nullopt, ctx_, "e.md")).has_value());
  EXPECT_EQ(announced(), record);
}

TEST_F(Local, DeleteRemovesTheChunkManifest) {
  auto chunks = tier2::chunk_manifest_path(root_, "big.bin");
  ASSERT_TRUE(chunks.has_value());
  test::write_all(*chunks, std::string(32, 'h'));
  ASSERT_TRUE(run(broadcast_local_delete(std::nullopt, ctx_, "big.bin")).has_value());
  EXPECT_FALSE(fs::exists(*chunks));
}

// ---- renames ----

TEST_F(Local, RenameMovesEntryActorAndChunksAndCountsItsRecords) {
  write("b.md", "text");
  load_actor("b.md");
  save_manifest([](auto& m) {
    m.files["a.md"].crdt_id = "id-1";
    m.files["plain.md"];  // no crdt id
    m.deleted["b.md"].content_hash = "";
  });
  auto chunks_a = tier2::chunk_manifest_path(root_, "a.md");
  test::write_all(*chunks_a, std::string(32, 'h'));

  // The file is on disk as b.md already; its actor still sits under a.md.
  {
    auto job = [&]() -> asio::awaitable<void> {
      auto guard = co_await ctx_.crdt_actors->lock();
      auto node = guard->actors.extract("b.md");
      guard->actors.insert(std::pair<const std::string, CrdtActorHandle>("a.md", std::move(node.mapped())));
    };
    run(job());
  }
  ASSERT_TRUE(run(broadcast_local_rename(std::string("t-3"), ctx_, "a.md", "b.md")).has_value());
  ASSERT_TRUE(run(broadcast_local_rename(std::nullopt, ctx_, "b.md", "c.md")).has_value());
  ASSERT_TRUE(run(broadcast_local_rename(std::nullopt, ctx_, "plain.md", "plain2.md")).has_value());
  ASSERT_TRUE(run(broadcast_local_rename(std::nullopt, ctx_, "never.md", "seen.md")).has_value());
  // Into a folder with no counterpart under "states": the chunk manifest stays where it is.
  ASSERT_TRUE(run(broadcast_local_rename(std::nullopt, ctx_, "c.md", "deep/er/d.md")).has_value());

  auto out = sent();
  ASSERT_EQ(out.size(), 5u);
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {"__file_renamed__a.md", "id-1"},
      {"__file_renamed__b.md", "id-1"},
      {"__file_renamed__plain.md", std::nullopt},
      {"__file_renamed__never.md", std::nullopt},
      {"__file_renamed__c.md", "id-1"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[i].key, want[i].first);
    const auto r = as<SyncMessage::FileRenamed>(out[i].message);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->file_id, want[i].second) << out[i].key;
  }
  EXPECT_EQ(out[0].trace_id, std::optional<std::string>("t-3"));

  auto m = manifest();
  EXPECT_TRUE(m.files.contains("deep/er/d.md"));
  EXPECT_TRUE(m.files.contains("plain2.md"));
  EXPECT_FALSE(m.files.contains("a.md"));
  EXPECT_FALSE(m.files.contains("seen.md"));
  EXPECT_FALSE(m.deleted.contains("b.md"));
  ASSERT_EQ(m.renamed.size(), 1u);
  EXPECT_EQ(m.renamed.at("id-1").seq, 3u);
  EXPECT_EQ(m.renamed.at("id-1").from, "c.md");
  EXPECT_TRUE(has_actor("deep/er/d.md"));
  EXPECT_FALSE(has_actor("a.md"));
  EXPECT_TRUE(fs::exists(*tier2::chunk_manifest_path(root_, "c.md")));
  EXPECT_EQ(event_names(), std::vector<std::string>(5, "sync-file-renamed"));
}

TEST_F(Local, RenameWithABrokenManifestStillAnnouncesWithoutId) {
  save_manifest([](auto& m) { m.files["a.md"].crdt_id = "id-1"; });
  test::write_all(workspace::manifest_path(root_), "{ not json");
  ASSERT_TRUE(run(broadcast_local_rename(std::nullopt, ctx_, "a.md", "b.md")).has_value());
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(as<SyncMessage::FileRenamed>(out[0].message)->file_id.has_value());
  EXPECT_TRUE(capture_.has_code("manifest_rename_failed"));
}

// ---- a peer's merge over an edit the watcher has not reported yet ----

TEST_F(Local, PeerMergeKeepsAnEditOnDiskTheDocumentHadNotTaken) {
  crdt::assign_space_client_id(root_, 1001);
  test::TempDir other_dir{"vorn-local-peer"};
  const fs::path other = other_dir.path() / "space";
  fs::create_directories(other / ".vorn" / "states");
  crdt::assign_space_client_id(other, 2002);  // another device authors there
  SharedManagerState other_actors;
  // The peer's change arrives as an update, and as its whole history (a FileUpdate).
  for (const bool whole_history : {false, true}) {
    SCOPED_TRACE(whole_history ? "whole history" : "update");
    const std::string name = whole_history ? "b.md" : "a.md";
    write(name, "base\n");
    load_actor(name);
    // The peer: the same document, one line added there.
    test::write_all(other / name, "");
    auto job = [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
      std::optional<CrdtActorSender> ours;
      {
        auto guard = co_await ctx_.crdt_actors->lock();
        ours = guard->actors.at(name).sender();
      }
      auto history = co_await encode_crdt_history(*ours, std::nullopt);
      auto theirs = co_await ensure_crdt_actor(other_actors, name, (other / name).string(), std::nullopt);
      if (!history || !theirs) co_return std::unexpected(std::string("setup"));
      (void)co_await adopt_peer_history(*theirs, *history, std::nullopt);
      auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
      (void)send_to_crdt_actor(*theirs, CrdtActorRequest::LocalChange{"base\nremote\n", std::move(tx)});
      auto update = co_await rx.recv();
      if (!update || !*update) co_return std::unexpected(std::string("no update"));
      auto their_history = co_await encode_crdt_history(*theirs, std::nullopt);
      if (!their_history) co_return std::unexpected(std::string("no history"));
      // Our edit lands on disk, unseen by our document, just before the peer's change arrives.
      test::write_all(root_ / name, "base\nlocal\n");
      if (whole_history) {
        auto adopted = co_await adopt_peer_history(*ours, *their_history, std::nullopt);
        if (!adopted) co_return std::unexpected(adopted.error());
        co_return adopted->first;
      }
      auto applied = co_await apply_crdt_update(*ours, **update, false, std::nullopt);
      if (!applied) co_return std::unexpected(applied.error());
      co_return applied->text;
    };
    auto own = workspace::own_writes_channel().subscribe();
    auto merged = run(job());
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_NE(merged->find("local\n"), std::string::npos) << *merged;
    EXPECT_NE(merged->find("remote\n"), std::string::npos) << *merged;
    // Our edit goes to the peers as the actor's own write.
    bool published = false;
    while (auto w = own.try_recv()) published |= w->path == abs(name) && !w->update.empty();
    EXPECT_TRUE(published);
  }
  auto drop = [&]() -> asio::awaitable<void> {
    auto guard = co_await other_actors.lock();
    guard->actors.clear();
  };
  run(drop());
}

// The actor's own write, seen again after an editor's change moved the document on, is not an
// edit: neither a peer's next merge nor the watcher's late report of that write folds it back.
TEST_F(Local, TheTextTheActorWroteItselfIsNeverFoldedBackOverAnEditorsChange) {
  crdt::assign_space_client_id(root_, 1001);
  test::TempDir other_dir{"vorn-local-peer"};
  const fs::path other = other_dir.path() / "space";
  fs::create_directories(other / ".vorn" / "states");
  crdt::assign_space_client_id(other, 2002);
  SharedManagerState other_actors;
  write("c.md", "base\n");
  load_actor("c.md");
  test::write_all(other / "c.md", "");
  using Answer = std::expected<Bytes, std::string>;
  auto change = [](CrdtActorSender actor, std::string text, bool from_disk) -> asio::awaitable<Answer> {
    auto [tx, rx] = runtime::oneshot::channel<Answer>();
    (void)send_to_crdt_actor(actor, CrdtActorRequest::LocalChange{std::move(text), std::move(tx), from_disk});
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string("no reply"));
    co_return std::move(*reply);
  };
  struct Seen {
    std::string merged;
    Bytes late_echo;
    Bytes real_edit;
  };
  auto job = [&]() -> asio::awaitable<std::expected<Seen, std::string>> {
    std::optional<CrdtActorSender> ours;
    {
      auto guard = co_await ctx_.crdt_actors->lock();
      ours = guard->actors.at("c.md").sender();
    }
    auto history = co_await encode_crdt_history(*ours, std::nullopt);
    auto theirs = co_await ensure_crdt_actor(other_actors, "c.md", (other / "c.md").string(), std::nullopt);
    if (!history || !theirs) co_return std::unexpected(std::string("setup"));
    (void)co_await adopt_peer_history(*theirs, *history, std::nullopt);
    // A peer's edit, merged here: the actor writes "top\nbase\n" to the file.
    auto first = co_await change(*theirs, "top\nbase\n", false);
    if (!first) co_return std::unexpected(first.error());
    auto applied = co_await apply_crdt_update(*ours, *first, false, std::nullopt);
    if (!applied) co_return std::unexpected(applied.error());
    // The editor's text reaches the document; the file still holds the actor's write.
    auto typed = co_await change(*ours, "top\nbase\ntab\n", false);
    if (!typed) co_return std::unexpected(typed.error());
    // The peer's next edit arrives.
    auto second = co_await change(*theirs, "peer2\ntop\nbase\n", false);
    if (!second) co_return std::unexpected(second.error());
    auto merged = co_await apply_crdt_update(*ours, *second, false, std::nullopt);
    if (!merged) co_return std::unexpected(merged.error());
    Seen seen;
    seen.merged = merged->text;
    // The watcher reports the actor's first write late.
    auto echo = co_await change(*ours, "top\nbase\n", true);
    if (!echo) co_return std::unexpected(echo.error());
    seen.late_echo = std::move(*echo);
    // An edit made in the file is still taken.
    auto edit = co_await change(*ours, seen.merged + "mine\n", true);
    if (!edit) co_return std::unexpected(edit.error());
    seen.real_edit = std::move(*edit);
    co_return seen;
  };
  auto seen = run(job());
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->merged, "peer2\ntop\nbase\ntab\n");
  EXPECT_TRUE(seen->late_echo.empty());
  EXPECT_FALSE(seen->real_edit.empty());
  EXPECT_EQ(actor_text("c.md"), "peer2\ntop\nbase\ntab\nmine\n");
  auto drop = [&]() -> asio::awaitable<void> {
    auto guard = co_await other_actors.lock();
    guard->actors.clear();
  };
  run(drop());
}

// ---- the watcher loop ----

TEST_F(Local, WatcherFiltersIgnoredPathsAndEchoes) {
  write("a.md", "a");
  load_actor("a.md");
  write("a.md", "a\r\nchanged\r\n");
  write("new.md", "n");
  write("old.md", "o");
  load_actor("old.md");
  fs::create_directories(root_ / "build");
  write("build/x.md", "x");
  write("bad.md", std::string("\xff\xfe", 2));
  write(".vornignore", "build/\ngone/\n");
  ctx_.anti_loop->expect_write(abs("moved.md"));
  ctx_.anti_loop->expect_write(abs("old.md"));
  ctx_.anti_loop->expect_write(abs("credited.md"));

  watch({
      WorkspaceEvent::modified("a.md"),               // sent, as LF text
      WorkspaceEvent::created("new.md"),              // sent
      WorkspaceEvent::renamed("a.md", "build/a.md"),  // into an ignored folder: nothing
      WorkspaceEvent::renamed("old.md", "moved.md"),  // the new path alone is an echo
      WorkspaceEvent::deleted("credited.md"),         // echo
      WorkspaceEvent::deleted("gone"),                // a deleted folder, tested as a file: sent
      WorkspaceEvent::modified("bad.md"),             // not UTF-8: stored by content
      WorkspaceEvent::trash_changed(),
  });
  EXPECT_EQ(sent_keys(), (std::vector<std::string>{"a.md", "__file_created__new.md", "__file_update__new.md",
                                                   "__file_deleted__gone"}));
  EXPECT_EQ(actor_text("a.md"), "a\nchanged\n");
  EXPECT_FALSE(ctx_.anti_loop->is_echo(abs("old.md"))) << "the old path's credits are used up too";
  EXPECT_TRUE(logged("[WATCHER] suppressed (anti-loop): old.md -> moved.md") ||
              logged("suppressed (anti-loop): old.md -> moved.md"));
  EXPECT_TRUE(logged("ignored by .vornignore: a.md -> build/a.md"));
  // A file that is not text takes the road by content, which needs the blob store this context lacks.
  bool stored_by_content = false;
  for (const auto& e : capture_.entries())
    stored_by_content |=
        e.level == log::Level::Warn && e.message == "could not store bad.md by content: this device has no blob store";
  EXPECT_TRUE(stored_by_content);

  // A rule added now applies from the next event on.
  write(".vornignore", "build/\ngone/\n*.tmp\n");
  write("x.tmp", "t");
  watch({WorkspaceEvent::created("x.tmp")});
  EXPECT_TRUE(sent().empty());
}

// A pass listed the folder while the person's deletion had the file missing, and a peer's edit
// wrote it back before the pass's deletion was handled: the write's credit takes the deletion for
// an echo, and the file keeps its entry, under the id its peers know, with no deletion record.
TEST_F(Local, ADeletionThatAPeersWriteUndidKeepsTheFileAndItsId) {
  write("a.md", "base\n");
  load_actor("a.md");
  auto known = workspace::SpaceManifest::load(root_);
  ASSERT_TRUE(known && *known && (*known)->files.contains("a.md"));
  const std::string id = (*known)->files.at("a.md").crdt_id;
  ASSERT_FALSE(id.empty());
  // What the pass did: the entry gone, the deletion recorded, the state file removed.
  (*known)->files.erase("a.md");
  (*known)->record_deletion("a.md", std::nullopt, 1);
  ASSERT_TRUE((*known)->save(root_).has_value());
  auto state_file = crdt::sidecar_path(root_, id);
  ASSERT_TRUE(state_file && *state_file);
  fs::remove(**state_file);
  write("a.md", "base\npeer\n");
  ctx_.anti_loop->expect_write(abs("a.md"));

  watch({WorkspaceEvent::deleted("a.md")});
  EXPECT_TRUE(sent().empty()) << "nothing is announced: the peers never saw the deletion";
  auto after = workspace::SpaceManifest::load(root_);
  ASSERT_TRUE(after && *after);
  ASSERT_TRUE((*after)->files.contains("a.md"));
  EXPECT_EQ((*after)->files.at("a.md").crdt_id, id);
  EXPECT_FALSE((*after)->deleted.contains("a.md"));
  EXPECT_TRUE(fs::exists(**state_file)) << "the document is saved again under its id";
  EXPECT_TRUE(has_actor("a.md"));
}

// The watcher reports an edit while a peer's change is being applied to the same file: once the
// actor table is free, the actor takes the text on disk then, which holds both, not the text
// read before the peer's merge was written (that would undo the peer's line).
TEST_F(Local, WatcherTakesTheTextOnDiskOnceAPeersMergeIsWritten) {
  write("a.md", "base\n");
  load_actor("a.md");
  write("a.md", "base\nlocal\n");  // the edit the watcher reports
  auto job = [&]() -> asio::awaitable<void> {
    auto guard = co_await ctx_.crdt_actors->lock();  // the receive loop applies a peer's change
    auto [tx, rx] = runtime::mpsc::channel<WorkspaceEvent>(4);
    WorkspaceEvent modified = WorkspaceEvent::modified("a.md");
    (void)co_await tx.send(std::move(modified));
    { auto dropped = std::move(tx); }
    auto watching = runtime::spawn(run_local_watcher(ctx_, std::move(rx)));
    while (!logged("file modified: a.md")) co_await runtime::sleep(10ms);
    co_await runtime::sleep(100ms);  // it has read the file and waits for the table
    auto [merged_tx, merged_rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
    CrdtActorRequest::LocalChange merge{"base\nlocal\nremote\n", std::move(merged_tx)};
    (void)send_to_crdt_actor(guard->actors.at("a.md").sender(), std::move(merge));
    (void)co_await merged_rx.recv();
    write("a.md", "base\nlocal\nremote\n");
    guard.unlock();
    (void)co_await watching.join();
  };
  run(job());
  EXPECT_EQ(actor_text("a.md"), "base\nlocal\nremote\n");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Local, WatcherTakesAModifiedFileWithoutActorAsACreation) {
  write("a.md", "a");
  watch({WorkspaceEvent::modified("a.md")});
  EXPECT_EQ(sent_keys(), (std::vector<std::string>{"__file_created__a.md", "__file_update__a.md"}));
  EXPECT_TRUE(logged("file created: a.md"));
  EXPECT_EQ(event_names(), std::vector<std::string>{"sync-file-created"});
}

TEST_F(Local, WatcherTakesPassesThatBeganBeforeAPeerOperationEndedForItsEcho) {
  ASSERT_EQ(ctx_.anti_loop->begin_pass(), 1u);  // a pass is under way ...
  ctx_.anti_loop->hold(abs("peer.md"));         // ... when a peer's deletion of peer.md is done
  auto at = [](WorkspaceEvent e, std::uint64_t pass) {
    e.pass = pass;
    return e;
  };
  watch({at(WorkspaceEvent::deleted("peer.md"), 1),                    // that pass's stale report
         at(WorkspaceEvent::renamed("peer.md", "elsewhere.md"), 0)});  // ahead of a pass: credits only
  EXPECT_EQ(sent_keys(), std::vector<std::string>{"__file_renamed__peer.md"});
  ASSERT_EQ(ctx_.anti_loop->begin_pass(), 2u);
  watch({at(WorkspaceEvent::deleted("peer.md"), 2)});  // a pass that began later: a real change
  EXPECT_EQ(sent_keys(), std::vector<std::string>{"__file_deleted__peer.md"});
  EXPECT_FALSE(ctx_.anti_loop->held_for_pass(abs("peer.md"), 1)) << "the hold lapsed";
}

// ---- the forwarder ----

TEST_F(Local, ForwarderPassesOnThisSpacesRecordsAndReportsLag) {
  auto own = workspace::own_writes_channel();
  auto receiver = own.subscribe();
  const Bytes update = {1, 2, 3};
  (void)own.send({(root_ / "x.md").string(), {}, true});                      // flag only
  (void)own.send({(dir_.path() / "other" / "y.md").string(), update, true});  // another space
  (void)own.send({(root_ / "d/z.md").string(), update, false});               // update only
  auto task = rt_->handle().spawn(forward_conflicts_and_own_writes(ctx_, std::move(receiver)));
  ASSERT_TRUE(test::eventually([&] { return events().size() >= 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"sync-item-conflicts-changed", "sync-crdt-update"}));
  EXPECT_EQ(events()[0].payload, (util::Json{{"space_id", "s1"}, {"relative_path", "x.md"}}));
  EXPECT_EQ(events()[1].payload["relative_path"], "d/z.md");
  EXPECT_EQ(sent_keys(), std::vector<std::string>{"d/z.md"});
  task.abort();
  (void)task.join_blocking();

  // 257 records before the forwarder reads: one WARN, then the 256 still held.
  auto lagging = own.subscribe();
  for (int i = 0; i < 257; ++i) (void)own.send({(root_ / "l.md").string(), update, false});
  auto again = rt_->handle().spawn(forward_conflicts_and_own_writes(ctx_, std::move(lagging)));
  ASSERT_TRUE(test::eventually([&] { return events().size() >= 2 + 256; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events().size(), 2u + 256u);
  EXPECT_EQ(capture_.count_code("own_writes_lagged"), 1u);
  for (const auto& e : capture_.entries())
    if (e.code == "own_writes_lagged") {
      EXPECT_EQ(e.fields, (std::vector<std::pair<std::string, std::string>>{{"missed", "1"}}));
    }
  again.abort();
  (void)again.join_blocking();
}

// ---- status and the commands ----

TEST_F(Local, StatusAndCommandsWithoutAndWithAManager) {
  SyncState state = make_sync_state();
  EXPECT_EQ(SyncStatus::inactive().to_text(),
            R"({"active":false,"peer_count":0,"space_id":null,"space_name":null,"endpoint_id":null})");
  EXPECT_TRUE(run(get_connected_peers(state)).empty());
  auto rejected = [](const CommandResult& r) { return !r.has_value() && r.error() == "No active sync session"; };
  EXPECT_TRUE(rejected(run(sync_notify_created(state, "a.md", abs("a.md"), std::nullopt))));
  EXPECT_TRUE(rejected(run(sync_notify_renamed(state, "a.md", "b.md", std::nullopt))));
  EXPECT_TRUE(rejected(run(sync_notify_deleted(state, "docs", true, std::nullopt))));
  EXPECT_TRUE(rejected(run(sync_notify_external_change(state, "a.md", std::nullopt))));
  EXPECT_TRUE(rejected(run(sync_notify_local_save(state, "a.md", "x", std::nullopt))));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(sent().empty());

  // A manager that shares this fixture's table, broadcast and sink.
  auto manager = std::make_shared<SpaceSyncManager>();
  manager->space_id = "";
  manager->space_name = "";
  manager->space_path = root_.string();
  manager->crdt_actors = ctx_.crdt_actors;
  manager->anti_loop = ctx_.anti_loop;
  manager->event_sink = ctx_.event_sink;
  manager->delta_tx = ctx_.delta_tx;
  manager->delta_log = ctx_.delta_log;
  manager->peers = std::make_shared<PeerTables>();
  {
    auto job = [&]() -> asio::awaitable<void> {
      auto slot = co_await state->manager.lock();
      *slot = manager;
      auto connections = co_await manager->peers->connections.lock();
      (*connections)["p1"] = ConnectionEntry{"p1", std::nullopt, 1, {}};
    };
    run(job());
  }
  EXPECT_EQ(run(sync_status(*manager)).to_text(),
            R"({"active":true,"peer_count":1,"space_id":"","space_name":"","endpoint_id":""})");
  EXPECT_EQ(run(get_connected_peers(state)), std::vector<std::string>{"p1"});

  // A folder that never existed is announced all the same, with the command's trace id.
  ASSERT_TRUE(run(sync_notify_deleted(state, "docs", true, std::string("t-9"))).has_value());
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, "__folder_deleted__docs");
  auto decoded = decode_message_core(out[0].message);
  EXPECT_EQ(decoded.value.trace_id, std::optional<std::string>("t-9"));
  EXPECT_NE(decoded.value.message.get_if<SyncMessage::FolderDeleted>(), nullptr);
  EXPECT_TRUE(logged("sync-folder-deleted: space_id= relative_path=docs"));
  EXPECT_EQ(event_names(), std::vector<std::string>{"sync-folder-deleted"});

  // External change: read as LF text; not UTF-8 or no actor rejects with the texts.
  write("a.md", "a");
  load_actor("a.md");
  write("a.md", "a\r\nb\r\n");
  ASSERT_TRUE(run(sync_notify_external_change(state, "a.md", std::nullopt)).has_value());
  EXPECT_EQ(actor_text("a.md"), "a\nb\n");
  write("bad.md", std::string("\xff", 1));
  auto bad = run(sync_notify_external_change(state, "bad.md", std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "this device has no blob store");  // not text: stored by content
  write("loose.md", "l");
  auto loose = run(sync_notify_external_change(state, "loose.md", std::nullopt));
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error(), "No CRDT actor for file: loose.md");

  // A local save: broadcast, no event back.
  const std::size_t before = events().size();
  sent();
  ASSERT_TRUE(run(sync_notify_local_save(state, "a.md", "saved\n", std::string("t-4"))).has_value());
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].trace_id, std::optional<std::string>("t-4"));
  EXPECT_EQ(events().size(), before);

  auto job = [&]() -> asio::awaitable<void> {
    auto slot = co_await state->manager.lock();
    slot->reset();
  };
  run(job());
}

}  // namespace
}  // namespace vorn::sync
