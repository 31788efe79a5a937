// The session writer and its lag rule, on a connection of the in-memory twin: what goes out for
// each kind of delta, what a lag repairs, and how the writer ends a session it cannot repair.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "peernet/memory.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/file_io.hpp"
#include "sync/session/handshake.hpp"
#include "sync/session/stream_receive.hpp"
#include "sync/session/stream_subscription.hpp"
#include "sync/session/stream_writer.hpp"
#include "sync/wire/protocol.hpp"
#include "util/log.hpp"

namespace vorn::sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds a delta with only the parts these tests vary. The key carries the kind as a prefix such
// as "__relay__" or "__awareness__", and a bare path stands for a content change. An empty origin
// marks a change made on this device, while a name marks the peer it came from.
SyncDelta delta(std::string key, Bytes message = {}, std::optional<std::string> origin = std::nullopt) {
  return SyncDelta{
      std::move(key), std::make_shared<const Bytes>(std::move(message)), std::nullopt, std::move(origin), 0, 0};
}

// The nine keys shrink to three items. The two plain a.md keys and its "__file_update__" key name
// the same file, so it appears once, and b.md is found under its relay prefix. Awareness,
// creations, folder deletions and a relay prefix with nothing behind it add no item, since
// resending a file's content would not replace them.
TEST(ResendList, NamesLostContentOnceInFirstSeenOrder) {
  const std::vector<std::string> keys = {"a.md",
                                         "a.md",
                                         "__file_update__a.md",
                                         "__relay__b.md",
                                         "__opaque_update__c.bin",
                                         "__awareness__a.md",
                                         "__file_created__d.md",
                                         "__relay__",
                                         "__folder_deleted__x"};
  const std::vector<ResendItem> want = {{ResendItem::Kind::CrdtFile, "a.md"},
                                        {ResendItem::Kind::CrdtFile, "b.md"},
                                        {ResendItem::Kind::OpaqueFile, "c.bin"}};
  EXPECT_EQ(build_resend_list(keys), want);
}

// The lag rule, fed by hand: deltas recorded in the log, then one arriving after `skipped` lost.
struct LagCase {
  const char* name;
  // Key and origin of each lost delta. The origin decides whether a structural loss matters: a
  // change that came from the subscribed peer itself needs no delivery to it.
  std::vector<std::pair<std::string, std::optional<std::string>>> lost;  // recorded while lagging
  // How much the log remembers. A value smaller than the number of deltas recorded makes the log
  // forget the oldest ones.
  std::uint64_t log_limit;
  int want;  // 0 repair, 1 structural lost, 2 unnameable
  // Number of files the repair must name, read only when `want` is 0.
  std::size_t repaired = 0;
};

TEST(LagRule, RepairsContentEndsOnStructuralLossAndOnForgottenRange) {
  // In the first case four deltas are lost but three files are repaired, because awareness is not
  // resent. The second and third cases both lose a relayed structural change, and only the origin
  // separates a harmless loss from one that ends the session. In the last case four deltas are
  // recorded with room for two, so the start of the lost range is no longer in the log.
  const LagCase cases[] = {
      {"content only",
       {{"a.md", {}}, {"__file_update__b.md", {}}, {"__awareness__a.md", {}}, {"__opaque_update__c", {}}},
       4096,
       0,
       3},
      {"the peer's own relayed structural change", {{"__relay____file_deleted__x", std::string("peer")}}, 4096, 0, 0},
      {"another peer's relayed folder deletion", {{"__relay____folder_deleted__x", std::string("other")}}, 4096, 1},
      {"a local creation", {{"__file_created__n.md", {}}}, 4096, 1},
      {"older than the log", {{"a.md", {}}, {"b.md", {}}, {"c.md", {}}}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broadcast for each case, so that sequence numbers and structural counts from one
    // case do not leak into the next.
    auto broadcast = make_change_broadcast();
    broadcast.log->log.limit = c.log_limit;
    // Subscribing comes before recording, so that the subscription's counters stand at the point
    // just before the loss.
    auto sub = subscribe_deltas(broadcast.tx, broadcast.log, std::string("peer"));
    for (const auto& [key, origin] : c.lost) {
      auto d = delta(key, {}, origin);
      (void)record_and_send_delta(broadcast.tx, *broadcast.log, d);
    }
    // Drain what the receiver holds, as if it had lost it.
    while (sub.receiver.try_recv()) {
    }
    // The delta that reveals the gap: it is the first one the receiver still holds after the
    // drain.
    auto arriving = delta("z.md");
    (void)record_and_send_delta(broadcast.tx, *broadcast.log, arriving);
    auto received = sub.receiver.try_recv();
    ASSERT_TRUE(received.has_value());
    // The drain read the receiver directly, so these counters still describe the position before
    // the loss. They are copied first because the call below also gets the subscription itself.
    const std::uint64_t structural_before = sub.structural_seen, next_before = sub.next_seq;
    auto event = classify_after_lag(sub, *received, structural_before, next_before, c.lost.size());
    // Whatever the verdict, the delta that arrived is kept in the subscription, so that a repair
    // can go out before it.
    ASSERT_TRUE(sub.pending.has_value());
    if (c.want == 0) {
      auto* repair = std::get_if<DeltaEvent::Repair>(&event.value);
      ASSERT_NE(repair, nullptr);
      EXPECT_EQ(repair->items.size(), c.repaired);
    } else if (c.want == 1) {
      EXPECT_NE(std::get_if<DeltaEvent::StructuralLost>(&event.value), nullptr);
    } else {
      EXPECT_NE(std::get_if<DeltaEvent::Unnameable>(&event.value), nullptr);
    }
  }
}

// Covers a round trip of two hashes, then each way a read can fail: no manifest, an empty one, a
// size that does not fit, and a path that leaves the space.
TEST(ChunkManifest, ReadsWhatWasWrittenAndRefusesBrokenOnes) {
  test::TempDir space("vorn-chunks");
  std::vector<tier2::ChunkHash> hashes(2);
  hashes[0].fill(1);
  hashes[1].fill(2);
  ASSERT_TRUE(tier2::write_chunk_manifest(space.path(), "big.bin", hashes).has_value());
  auto read = tier2::read_chunk_manifest(space.path(), "big.bin");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, hashes);
  EXPECT_FALSE(tier2::read_chunk_manifest(space.path(), "missing.bin"));
  // The broken manifests are planted directly in the folder the reader uses, since they cannot be
  // made with the list of whole hashes the write call takes.
  const fs::path states = space.path() / ".vorn" / "states";
  test::write_all(states / "empty.bin.manifest", "");
  test::write_all(states / "odd.bin.manifest", std::string(33, 'x'));
  EXPECT_TRUE(tier2::read_chunk_manifest(space.path(), "empty.bin").error().message.ends_with("is empty"));
  EXPECT_NE(tier2::read_chunk_manifest(space.path(), "odd.bin").error().message.find("33 bytes"), std::string::npos);
  // A path that climbs out of the space is reported as invalid input, which a caller can tell
  // apart from a damaged manifest.
  EXPECT_TRUE(tier2::read_chunk_manifest(space.path(), "../x").error().invalid_input);
}

// "docs2/z.md" starts with the letters "docs" but is not inside that folder, so a bare prefix
// comparison would give the wrong answer.
TEST(PathHelpers, FolderMembershipAndAppliedRenames) {
  EXPECT_TRUE(is_same_or_under("docs", "docs"));
  EXPECT_TRUE(is_same_or_under("docs/x.md", "docs"));
  EXPECT_FALSE(is_same_or_under("docs2/z.md", "docs"));
  test::TempDir space("vorn-rename");
  test::write_all(space.path() / "b.md", "x");
  // Only b.md is on disk. A rename to the same name counts as applied even though a.md is absent;
  // a.md to b.md is applied because the source is gone and the target is there; b.md to c.md is
  // not, because the source remains and the target is missing.
  EXPECT_TRUE(is_rename_applied("a.md", "a.md", space.path() / "a.md", space.path() / "a.md"));
  EXPECT_TRUE(is_rename_applied("a.md", "b.md", space.path() / "a.md", space.path() / "b.md"));
  EXPECT_FALSE(is_rename_applied("b.md", "c.md", space.path() / "b.md", space.path() / "c.md"));
}

// A writer on one end of an in-memory connection; the test reads frames on the other end.
class WriterTest : public ::testing::Test {
 public:
  std::unique_ptr<runtime::Runtime> rt =
      runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .clock = nullptr})
          .value();
  std::shared_ptr<peernet::MemoryNetwork> net = peernet::MemoryNetwork::create(rt->handle().executor());
  // The writer under test runs on the `a` side, and `b` plays the peer that reads its frames or
  // sees the connection close.
  std::shared_ptr<peernet::Endpoint> a, b;
  std::shared_ptr<peernet::Connection> a_conn, b_conn;
  peernet::BiStream a_stream, b_stream;
  ChangeBroadcast broadcast = make_change_broadcast();
  std::shared_ptr<SharedManagerState> actors = std::make_shared<SharedManagerState>();
  test::TempDir space{"vorn-writer"};
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);

  void SetUp() override {
    fs::create_directories(space.path() / ".vorn");  // a space, so actors get file ids
    peernet::SecretKey ka, kb;
    // Different fixed seeds give the two endpoints different keys, the same on each run.
    ka.seed.fill(1);
    kb.seed.fill(2);
    std::vector<std::string> protocols{std::string(peernet::kSyncProtocol)};
    a = net->make_endpoint(ka, protocols).value();
    b = net->make_endpoint(kb, protocols).value();
    // One coroutine does both ends in turn, so the dial completes before the other side accepts.
    // Only the sending side opens its stream here; `next` accepts it later.
    auto job = [this]() -> asio::awaitable<void> {
      auto dialled = co_await a->dial(b->key(), peernet::kSyncProtocol);
      a_conn = dialled.value();
      auto incoming = co_await b->accept();
      b_conn = (co_await (*incoming)->accept()).value();
      a_stream = (co_await a_conn->open_bi()).value();  // the peer sees it with the first bytes
    };
    ASSERT_TRUE(rt->block_on(job()).has_value());
  }
  void TearDown() override {
    // Closing the endpoints is asynchronous work that needs a running runtime, so the shutdown
    // comes last, after the actors have been dropped too.
    auto job = [this]() -> asio::awaitable<void> {
      co_await a->close();
      co_await b->close();
    };
    (void)rt->block_on(job());
    {
      auto guard = actors->try_lock();
      (*guard)->actors.clear();
    }
    rt->shutdown();
  }

  // Moves the sending half of the stream into the writer, so a test can call this only once. The
  // name "peer" matches the one the tests subscribe with.
  WriterInputs inputs(DeltaSubscription sub) {
    return WriterInputs{"peer",         "space", space.path(), a_conn, std::move(a_stream.send),
                        std::move(sub), actors,  EventSink{},  sent,   30s};
  }

  // The next message the writer sent.
  SyncMessage next() {
    auto job = [this]() -> asio::awaitable<SyncMessage> {
      // The stream is accepted on the first call and kept, so later calls read on from the same
      // stream. If no frame can be read, a default message is returned and the test's type checks
      // decide.
      if (!b_stream.recv) b_stream = (co_await b_conn->accept_bi()).value();
      auto frame = co_await read_frame(*b_stream.recv);
      if (!frame) co_return SyncMessage{};
      co_return decode_message(*frame).value().message;
    };
    return rt->block_on(job()).value();
  }

  // Loads a file into an actor registered under `rel`.
  void load(const std::string& rel, const std::string& text) {
    // The file must be on disk before the actor is requested, because the actor is given its
    // absolute path.
    test::write_all(space.path() / rel, text);
    auto job = [this, rel]() -> asio::awaitable<void> {
      const std::string abs = (space.path() / rel).string();
      auto actor = co_await ensure_crdt_actor(*actors, rel, abs, std::nullopt);
      EXPECT_TRUE(actor.has_value());
    };
    ASSERT_TRUE(rt->block_on(job()).has_value());
  }
};

TEST_F(WriterTest, DeliversEachKindAndSkipsThePeersOwnChanges) {
  load("a.md", "hello");
  auto sub = subscribe_deltas(broadcast.tx, broadcast.log, std::string("peer"));
  // The subscription exists before the writer starts and before anything is recorded, so each
  // delta below falls within its view.
  auto writer = rt->handle().spawn(run_delta_writer(inputs(std::move(sub))));
  const Bytes created = encode_message(SyncMessage::FileCreated{"n.md", {'x'}, std::nullopt, std::nullopt});
  // Same payload as the local creation that follows. If the writer sent this one too, the second
  // message read would be another creation and the awareness check would fail.
  auto relayed = delta("__relay____file_created__n.md", created, std::string("peer"));
  (void)record_and_send_delta(broadcast.tx, *broadcast.log, relayed);  // its own: never sent back
  auto local = delta("__file_created__n.md", created);
  (void)record_and_send_delta(broadcast.tx, *broadcast.log, local);
  auto awareness = delta("__awareness__a.md", {7});
  (void)record_and_send_delta(broadcast.tx, *broadcast.log, awareness);
  auto content = delta("a.md", {1, 2, 3});
  (void)record_and_send_delta(broadcast.tx, *broadcast.log, content);
  // No actor was loaded for this path. The delta still goes out, but without a file id.
  auto orphan = delta("none.md", {4});
  (void)record_and_send_delta(broadcast.tx, *broadcast.log, orphan);

  EXPECT_NE(next().get_if<SyncMessage::FileCreated>(), nullptr);
  auto aw = next();
  ASSERT_NE(aw.get_if<SyncMessage::Awareness>(), nullptr);
  EXPECT_EQ(aw.get_if<SyncMessage::Awareness>()->relative_path, "a.md");
  auto d = next();
  ASSERT_NE(d.get_if<SyncMessage::Delta>(), nullptr);
  EXPECT_EQ(d.get_if<SyncMessage::Delta>()->update, (Bytes{1, 2, 3}));
  EXPECT_TRUE(d.get_if<SyncMessage::Delta>()->file_id.has_value());  // the actor's id
  auto o = next();
  ASSERT_NE(o.get_if<SyncMessage::Delta>(), nullptr);
  EXPECT_FALSE(o.get_if<SyncMessage::Delta>()->file_id.has_value());
  // The writer counts a delta after its frame is written, so the count may trail the read.
  for (int i = 0; i < 500 && sent->load() < 2u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sent->load(), 2u);  // content deltas only

  // An id agreed anew reaches the running actor and the next Delta.
  auto tell = [this]() -> asio::awaitable<void> {
    // Replaces the id the actor got at loading, without restarting the writer or the actor.
    const std::vector<std::pair<std::string, std::string>> agreed{{"a.md", "agreed-id-1"}};
    co_await tell_actors_agreed_ids(*actors, agreed);
  };
  ASSERT_TRUE(rt->block_on(tell()).has_value());
  auto again = delta("a.md", {9});
  (void)record_and_send_delta(broadcast.tx, *broadcast.log, again);
  auto agreed = next();
  ASSERT_NE(agreed.get_if<SyncMessage::Delta>(), nullptr);
  EXPECT_EQ(agreed.get_if<SyncMessage::Delta>()->file_id, std::optional<std::string>("agreed-id-1"));
  // The writer would otherwise keep waiting for further deltas, so it is stopped before the
  // fixture is torn down.
  writer.abort();
}

TEST_F(WriterTest, ALagOfContentIsRepairedWithWholeHistoriesThenTheKeptDelta) {
  load("a.md", "hello");
  load("b.md", "world");
  log::Capture capture;
  auto sub = subscribe_deltas(broadcast.tx, broadcast.log, std::string("peer"));
  // Everything is recorded before the writer starts, so the size of the lag does not depend on
  // timing. The files alternate, so the 44 lost deltas hold 22 for each, and the repair must send
  // two whole files.
  for (int i = 0; i < 300; ++i) {
    auto d = delta(i % 2 ? "a.md" : "b.md", {1});
    (void)record_and_send_delta(broadcast.tx, *broadcast.log, d);
  }
  auto writer = rt->handle().spawn(run_delta_writer(inputs(std::move(sub))));
  // The oldest 44 are lost, so the first receive reports the lag and the repair runs first.
  auto first = next();
  auto second = next();
  ASSERT_NE(first.get_if<SyncMessage::FileUpdate>(), nullptr);
  ASSERT_NE(second.get_if<SyncMessage::FileUpdate>(), nullptr);
  EXPECT_TRUE(capture.has_code("delta_lagged_recoverable"));
  EXPECT_NE(next().get_if<SyncMessage::Delta>(), nullptr);  // the kept-back delta
  writer.abort();
}

// The writer ends the session itself: the close code the peer sees.
std::optional<std::uint64_t> close_code_after_lag(WriterTest& t, bool structural) {
  // Needs no loaded file, since in both uses the writer ends the session instead of repairing it.
  // With `structural` set, the deletion is the very first of 300 deltas and so lies among the lost
  // ones.
  auto sub = subscribe_deltas(t.broadcast.tx, t.broadcast.log, std::string("peer"));
  for (int i = 0; i < 300; ++i) {
    auto d = delta(structural && i == 0 ? "__file_deleted__x.md" : "a.md", {1});
    (void)record_and_send_delta(t.broadcast.tx, *t.broadcast.log, d);
  }
  auto writer = t.rt->handle().spawn(run_delta_writer(t.inputs(std::move(sub))));
  // Waits for the close as the peer sees it, then joins the writer so that it has finished before
  // the caller checks the captured log lines.
  auto closed = t.rt->block_on(t.b_conn->closed());
  (void)t.rt->block_on(writer.join());
  if (!closed) return std::nullopt;
  return closed->code;
}

TEST_F(WriterTest, ALostStructuralChangeClosesTheConnectionWithCodeOne) {
  log::Capture capture;
  EXPECT_EQ(close_code_after_lag(*this, true), std::optional<std::uint64_t>(kStructuralLossCode));
  EXPECT_TRUE(capture.has_code("structural_delta_lost"));
}

TEST_F(WriterTest, UnnameableLagClosesTheConnectionWithCodeTwo) {
  log::Capture capture;
  // The log keeps the last 16 of 300 deltas, while the lost ones are the oldest. They are all
  // content changes, but since the log can no longer name them, no repair is possible.
  broadcast.log->log.limit = 16;
  EXPECT_EQ(close_code_after_lag(*this, false), std::optional<std::uint64_t>(kWriterStoppedCode));
  EXPECT_TRUE(capture.has_code("delta_lagged_unnameable"));
}

}  // namespace
}  // namespace vorn::sync
