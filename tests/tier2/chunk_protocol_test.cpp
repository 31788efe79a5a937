// The chunk server and the client side of the chunk protocol, byte for byte, over the in-memory
// twin.

#include "transfer_fixture.hpp"
#include "workspace/workspace_config.hpp"

namespace tier2_test {
namespace {

// `failed` covers a stream that did not open, a failed write, a failed read and a timeout alike.
struct Exchange {
  std::vector<std::uint8_t> response;
  bool failed = false;
};

// Opens a stream, writes `request` (not finished) and reads the answer to its end.
asio::awaitable<Exchange> exchange(std::shared_ptr<peernet::Connection> c, std::vector<std::uint8_t> request) {
  Exchange out;
  auto s = co_await c->open_bi();
  if (!s) {
    out.failed = true;
    co_return out;
  }
  auto w = co_await s->send->write_all(request);
  // Does not return: the answer is still read after a failed write, so a response can come
  // together with `failed`.
  if (!w) out.failed = true;
  // The outer result is that of the timeout, the inner one that of the read, hence the two tests
  // below. The 5 s limit keeps a silent server from hanging the test, and 1 MiB leaves room for
  // the longest answer expected here, 70,005 bytes.
  auto r = co_await runtime::timeout(5s, s->recv->read_to_end(1 << 20));
  if (!r || !*r) {
    out.failed = true;
    co_return out;
  }
  out.response = std::move(**r);
  co_return out;
}

// A request is 36 bytes: a big-endian length (32 gives 00 00 00 20) and the 32-byte hash. `length`
// changes the header only, so 31 or 33 makes a request that is malformed in that field while the
// hash stays whole.
std::vector<std::uint8_t> request_for(const ChunkHash& h, std::uint32_t length = 32) {
  std::vector<std::uint8_t> out(36);
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  std::copy(h.begin(), h.end(), out.begin() + 4);
  return out;
}

asio::awaitable<std::shared_ptr<peernet::Connection>> dial(Peers& p) {
  auto c = co_await p.client->dial(p.server->key(), peernet::kTier2Protocol);
  co_return c ? *c : nullptr;
}

// Sends six requests over one connection. An answer is a status byte (0 found, 1 absent), a
// big-endian 4-byte length and the payload, so a stored empty chunk differs from an absent one in
// the status byte alone.
TEST(ChunkServer, AnswersFoundAbsentEmptyAndMalformedRequests) {
  DeviceStore a;
  const util::Bytes value = to_bytes(random_bytes(70000, 1));
  const ChunkHash found = a.put(value);
  const ChunkHash empty = util::blake3(util::Bytes{});
  // Stored under the key of its own hash, so that the server has an empty chunk to find.
  ASSERT_TRUE(a.blob.store.write(chunk_key(empty), util::Bytes{}));
  ChunkHash absent{};
  absent.fill(0x77);
  Peers p;
  p.serve(a.blob.store);
  log::Capture logs;

  // Captures nothing: parameters are copied into the coroutine frame, while captures would be read
  // from the lambda object for as long as the coroutine runs.
  auto body = [](Peers* p, ChunkHash found, ChunkHash empty,
                 ChunkHash absent) -> asio::awaitable<std::vector<Exchange>> {
    auto c = co_await dial(*p);
    std::vector<Exchange> out;
    out.push_back(co_await exchange(c, request_for(found)));
    out.push_back(co_await exchange(c, request_for(absent)));
    out.push_back(co_await exchange(c, request_for(empty)));
    // This and the next request carry the hash of a stored chunk, so the length is the one thing
    // that can make them fail.
    out.push_back(co_await exchange(c, request_for(found, 31)));
    out.push_back(co_await exchange(c, request_for(found, 33)));
    out.push_back(co_await exchange(c, request_for(absent)));  // the connection still serves
    co_return out;
  };
  auto got = run(body(&p, found, empty, absent));
  ASSERT_EQ(got.size(), 6u);

  std::vector<std::uint8_t> expect_found(5 + value.size());
  const std::uint8_t header[5] = {0, 0, 0x01, 0x11, 0x70};  // 70000 = 0x011170
  std::copy(std::begin(header), std::end(header), expect_found.begin());
  std::copy(value.begin(), value.end(), expect_found.begin() + 5);
  EXPECT_EQ(got[0].response, expect_found);
  EXPECT_EQ(got[1].response, (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(got[2].response, (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
  // Only the lack of bytes is asserted; whether the stream ended in an error is left open.
  EXPECT_TRUE(got[3].response.empty());
  EXPECT_TRUE(got[4].response.empty());
  EXPECT_EQ(got[5].response, (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  std::vector<std::string> violations;
  for (const auto& e : logs.entries())
    if (e.code == "tier2_protocol_violation") violations.push_back(e.message);
  // Compares the whole list, so the four well-formed requests must not have logged a violation
  // either.
  EXPECT_EQ(violations, (std::vector<std::string>{"Protocol violation: ChunkRequest length=31, expected 32",
                                                  "Protocol violation: ChunkRequest length=33, expected 32"}));
}

TEST(ChunkServer, RefusesUntrustedAndDisconnectedPeersBeforeReadingAnything) {
  struct Case {
    const char* name;
    bool trusted;
    bool disconnected;
  };
  // Each case has its own store, peers and log capture, so the counts below do not carry over from
  // one to the next.
  for (const Case& c : {Case{"untrusted", false, false}, Case{"trusted but disconnected", true, true}}) {
    SCOPED_TRACE(c.name);
    DeviceStore a;
    const ChunkHash h = a.put(to_bytes(random_bytes(1000, 2)));
    Peers p;
    p.serve(a.blob.store, c.trusted, c.disconnected);
    log::Capture logs;
    auto body = [](Peers* p, ChunkHash h) -> asio::awaitable<Exchange> {
      auto conn = co_await dial(*p);
      co_return co_await exchange(conn, request_for(h));
    };
    auto got = run(body(&p, h));
    EXPECT_TRUE(got.response.empty());
    EXPECT_TRUE(got.failed);
    // The trusted but disconnected peer is refused under the same code as the untrusted one.
    EXPECT_EQ(logs.count_code("tier2_refused_untrusted"), 1u);
    // The refusal must come before the server for this connection reports its start.
    EXPECT_FALSE(logs.has_code("tier2_server_started"));
  }
}

// The device's store holds the chunks of all its spaces: a connection serves a member of the
// space only the chunks that space's manifests name (also one named after it opened), and a
// trusted peer that is no member of the space gets nothing.
TEST(ChunkServer, ServesOnlyAMemberAndOnlyTheChunksItsSpaceNames) {
  // One store serves both passes, but the space folder is new in each, so `later` starts out
  // unnamed again in the second.
  DeviceStore a;
  const ChunkHash named = a.put(to_bytes(random_bytes(1000, 3)));
  const ChunkHash later = a.put(to_bytes(random_bytes(1000, 4)));
  const ChunkHash elsewhere = a.put(to_bytes(random_bytes(1000, 5)));  // another space's
  for (bool member : {true, false}) {
    SCOPED_TRACE(member ? "member" : "not a member");
    TempDir space;
    Peers p;
    workspace::WorkspaceConfig config;
    config.id = "space-1";
    config.name = "One";
    config.sync = workspace::SyncConfig{};
    // The second pass lists some other id. `serve` is still told that the peer is trusted, so the
    // refusal there can come only from the space's own list.
    config.sync->trusted_peers = {member ? p.client->id() : std::string(64, 'a')};
    ASSERT_TRUE(workspace::WorkspaceConfig::save(space.path(), config));
    ASSERT_TRUE(write_chunk_manifest(space.path(), "docs/f.bin", std::vector<ChunkHash>{named}));
    p.serve(a.blob.store, true, false, std::make_shared<ChunkScope>(space.path()));
    log::Capture logs;
    auto body = [](Peers* p, fs::path space, ChunkHash named, ChunkHash later,
                   ChunkHash elsewhere) -> asio::awaitable<std::vector<Exchange>> {
      auto c = co_await dial(*p);
      std::vector<Exchange> out;
      out.push_back(co_await exchange(c, request_for(named)));
      out.push_back(co_await exchange(c, request_for(elsewhere)));
      (void)write_chunk_manifest(space, "g.bin", std::vector<ChunkHash>{later});
      // `later` was named just now, with the connection already open, so a hit shows that the
      // scope is not fixed when the connection opens.
      out.push_back(co_await exchange(c, request_for(later)));
      co_return out;
    };
    auto got = run(body(&p, space.path(), named, later, elsewhere));
    ASSERT_EQ(got.size(), 3u);
    const std::vector<std::uint8_t> not_found{1, 0, 0, 0, 0};
    if (member) {
      // 5 header bytes and 1000 of payload.
      EXPECT_EQ(got[0].response.size(), 1005u);
      // The store does hold this chunk, yet the client gets the same five bytes as for an absent
      // one; the refusal shows in the log alone.
      EXPECT_EQ(got[1].response, not_found);
      EXPECT_EQ(got[2].response.size(), 1005u);
      EXPECT_EQ(logs.count_code("tier2_chunk_refused"), 1u);
    } else {
      for (const auto& e : got) {
        EXPECT_TRUE(e.failed);
        EXPECT_TRUE(e.response.empty());
      }
      EXPECT_EQ(logs.count_code("tier2_refused_non_member"), 1u);
      EXPECT_FALSE(logs.has_code("tier2_server_started"));
    }
  }
}

// The client's reading of a response: the length is judged before the status, an exact 16 MiB
// payload is read, a wrong payload is never stored.
TEST(ChunkClient, LengthLimitStatusAndHashChecks) {
  // Held by shared pointer so that the handler's capture by value copies a pointer and not 16 MiB.
  auto big = std::make_shared<const util::Bytes>(to_bytes(random_bytes(kMaxChunkPayload, 3)));
  const ChunkHash big_hash = util::blake3(*big);
  const util::Bytes small = to_bytes(random_bytes(5000, 4));
  const ChunkHash small_hash = util::blake3(small);
  // The filled hashes are markers by which the handler picks its answer: 1 is over the limit with
  // status found, 2 over the limit with status absent, 3 plainly absent, and 4 gets the bytes of
  // `small`, which hash to something else.
  ChunkHash over_found{}, over_absent{}, absent{};
  over_found.fill(1);
  over_absent.fill(2);
  absent.fill(3);
  ChunkHash wrong{};
  wrong.fill(4);

  Peers p;
  p.serve_with([=](peernet::BiStream s, std::uint64_t) -> asio::awaitable<void> {
    auto h = co_await read_request(*s.recv);
    if (!h) co_return;
    // The two over-limit answers declare one byte too many but send no payload, so the client has
    // to reject them from the header.
    if (*h == big_hash) co_await answer(*s.send, 0, static_cast<std::uint32_t>(big->size()), *big);
    else if (*h == small_hash) co_await answer(*s.send, 0, static_cast<std::uint32_t>(small.size()), small);
    else if (*h == over_found) co_await answer(*s.send, 0, kMaxChunkPayload + 1, {});
    else if (*h == over_absent) co_await answer(*s.send, 1, kMaxChunkPayload + 1, {});
    else if (*h == wrong) co_await answer(*s.send, 0, static_cast<std::uint32_t>(small.size()), small);
    else co_await answer(*s.send, 1, 0, {});
  });
  DeviceStore b;
  EventLog events;
  log::Capture logs;

  auto body = [](Peers* p, DeviceStore* b, events::EventSink sink,
                 std::vector<ChunkHash> hashes) -> asio::awaitable<std::vector<FetchResult>> {
    auto c = co_await dial(*p);
    auto counters = std::make_shared<PullCounters>();
    runtime::Semaphore slots(8);
    std::vector<FetchResult> out;
    for (const auto& h : hashes) {
      // Each fetch is awaited before the next begins, so the results keep the order of `hashes`
      // and the shared counters grow in that order. The permit moves into the fetch inputs.
      auto permit = co_await slots.acquire();
      // The 9 comes back below as `chunks_total`; it is independent of the six fetches made.
      FetchInputs in{c, h, b->blob.store, "big.bin", counters, sink, std::move(permit), 9, 5s, {}, 0};
      out.push_back(co_await fetch_chunk(std::move(in)));
    }
    co_return out;
  };
  auto got = run(body(&p, &b, events.sink(), {big_hash, small_hash, over_found, over_absent, absent, wrong}));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_FALSE(got[0].error) << *got[0].error;
  EXPECT_FALSE(got[1].error) << *got[1].error;
  EXPECT_EQ(got[2].error, "Protocol violation: response exceeds 16 MB");
  EXPECT_EQ(got[3].error, "Protocol violation: response exceeds 16 MB");
  EXPECT_EQ(got[4].error, "NOT_FOUND");
  EXPECT_EQ(got[5].error, "Hash mismatch: expected " + chunk_key(wrong) + ", got " + chunk_key(small_hash));
  // A payload with the wrong hash may be asked for again, an absent chunk not.
  EXPECT_TRUE(got[5].retryable);
  EXPECT_FALSE(got[4].retryable);
  EXPECT_TRUE(b.has(big_hash));
  EXPECT_TRUE(b.has(small_hash));
  EXPECT_FALSE(b.has(wrong));
  EXPECT_EQ(b.backend->bad_writes.load(), 0);
  // These are the two over-limit answers; the wrong hash and the absent chunk do not count as
  // violations.
  EXPECT_EQ(logs.count_code("tier2_protocol_violation"), 2u);

  auto progress = events.of("tier2-chunk-progress");
  // Six fetches but two events: a failed fetch reports no progress.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1]["chunks_received"], 2);
  EXPECT_EQ(progress[1]["chunks_total"], 9);
  // The bytes add up over the fetches: 16,777,216 + 5000 = 16,782,216.
  EXPECT_EQ(progress[1]["bytes_received"], static_cast<std::int64_t>(big->size() + small.size()));
  EXPECT_EQ(progress[1]["relative_path"], "big.bin");
}

TEST(ChunkClient, NeverMoreThanEightFetchesOpen) {
  DeviceStore a;
  std::vector<ChunkHash> manifest;
  for (int i = 0; i < 20; ++i) manifest.push_back(a.put(to_bytes(random_bytes(3000, 100 + i))));
  // The handler holds these by reference; declared before `p`, they outlive it.
  std::atomic<int> open{0}, most{0}, served{0};
  Peers p;
  StoreHandle store = a.blob.store;
  p.serve_with([&, store](peernet::BiStream s, std::uint64_t) -> asio::awaitable<void> {
    const int now = open.fetch_add(1) + 1;
    int seen = most.load();
    // Raises `most` to `now` unless another handler has stored as much already. A failed exchange
    // reloads `seen`: with `now` 5 and `most` 3 it stores 5, but if 6 came in between, the loop
    // ends and leaves 6.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto h = co_await read_request(*s.recv);
    // Keeps the streams open long enough to overlap; without it a handler could finish before the
    // next began, and `most` might stay at 1.
    co_await runtime::sleep(20ms);
    auto v = store.read(chunk_key(*h)).value();
    // Has to come before the answer: once the client has that, it may open the next stream, and a
    // finished fetch would be counted together with its successor, taking `most` above 8.
    open.fetch_sub(1);
    served.fetch_add(1);
    co_await answer(*s.send, 0, static_cast<std::uint32_t>(v.size()), v);
  });
  DeviceStore b;
  PullStage stage{"many.bin", manifest, b.blob.store, p.client, {}, p.server->key(), 5s};
  auto tally = run(pull_chunks(std::move(stage)));
  ASSERT_TRUE(tally) << tally.error();
  EXPECT_EQ(tally->not_arrived, 0u);
  EXPECT_EQ(served.load(), 20);
  EXPECT_LE(most.load(), 8);
  // The upper limit alone would also hold for fetches made one at a time; this shows that they do
  // overlap.
  EXPECT_GE(most.load(), 2);
  for (const auto& h : manifest) EXPECT_TRUE(b.has(h));
}

}  // namespace
}  // namespace tier2_test
