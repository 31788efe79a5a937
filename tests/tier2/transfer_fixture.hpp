/*
 * Runs both sides of a chunk transfer in one process on the shared runtime. A test makes a
 * `DeviceStore` for a device, starts either the real chunk server or a handler of its own on
 * `Peers`, and then works through the client endpoint. The back-end under each store counts writes
 * and mismatched keys on the way through. Use one of `serve` and `serve_with` per `Peers`, because
 * both keep their accept loop in the same task handle, and the destructor waits for that one loop.
 */
#pragma once

// Two endpoints of the in-memory twin, a blob store per device and small helpers for the chunk
// protocol, pull and landing tests.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peernet/memory.hpp"
#include "runtime/time.hpp"
#include "support/events.hpp"
#include "support/locked.hpp"
#include "sync/blobs/chunk_protocol.hpp"
#include "sync/blobs/chunk_server.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/pull.hpp"
#include "test_util.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace tier2_test {

using namespace vorn;
using namespace vorn::sync::tier2;
using namespace std::chrono_literals;
using vorn::test::EventLog;

// A store back-end that refuses to hold a value under a key that is not its hash (so a test sees
// any damaged payload that a pull would store) and counts what is written (or staged); its
// commits can be made to fail.
class CheckingStore final : public StoreBackend {
 public:
  explicit CheckingStore(StoreHandle inner) : inner_(std::move(inner)) {}
  std::expected<void, StoreError> write(std::string_view key, util::ByteView value) override {
    // A mismatch is counted and the value still goes on to the inner store, so a test notices
    // damage only by checking `bad_writes`.
    if (chunk_key(util::blake3(value)) != key) bad_writes.fetch_add(1);
    writes.fetch_add(1);
    return inner_.write(key, value);
  }
  std::expected<StagedWrite, StoreError> stage(std::string_view key, util::ByteView value) override {
    if (chunk_key(util::blake3(value)) != key) bad_writes.fetch_add(1);
    // Counted when staged and not again on commit: a staged and committed value counts once, and a
    // discarded one stays counted.
    writes.fetch_add(1);
    return inner_.stage(key, value);
  }
  std::expected<void, StoreError> commit(std::span<const StagedWrite> staged) override {
    // The staged values are discarded before the error goes back, so a simulated failure leaves
    // nothing unfinished behind, as a failed commit of the local store does.
    if (fail_commits.load()) {
      inner_.discard(staged);
      return std::unexpected(StoreError{"the disk is full"});
    }
    return inner_.commit(staged);
  }
  void discard(std::span<const StagedWrite> staged) override { inner_.discard(staged); }
  std::expected<util::Bytes, StoreError> read(std::string_view key) override { return inner_.read(key); }
  std::expected<std::uint64_t, StoreError> append_to(std::string_view key, int fd) override {
    return inner_.append_to(key, fd);
  }
  std::expected<bool, StoreError> exists(std::string_view key) override { return inner_.exists(key); }
  std::expected<std::uint64_t, StoreError> stat(std::string_view key) override { return inner_.stat(key); }
  std::expected<std::vector<StoreEntry>, StoreError> list() override { return inner_.list(); }
  std::expected<void, StoreError> remove(std::string_view key) override { return inner_.remove(key); }
  std::string describe() const override { return "checking " + inner_.describe(); }

  // Atomic because threads of the runtime update the counters while the test's thread reads them.
  std::atomic<int> bad_writes{0};
  std::atomic<int> writes{0};
  std::atomic<bool> fail_commits{false};

 private:
  StoreHandle inner_;
};

// A store in its own temporary folder. `dir` is declared first and therefore destroyed last, after
// the handles to the store inside it. `backend` and `blob` share one object, so the counters show
// what goes through `blob`.
struct DeviceStore {
  TempDir dir;
  std::shared_ptr<CheckingStore> backend;
  BlobStore blob;

  DeviceStore() {
    auto local = open_local_store(LocalStoreConfig{dir.path() / "blobs"}).value();
    backend = std::make_shared<CheckingStore>(local);
    blob.store = StoreHandle(backend);
  }
  // Stores the bytes under their own hash, so it never raises `bad_writes`. It does raise
  // `writes`, which a test that counts a pull's writes on the same store has to allow for.
  ChunkHash put(const util::Bytes& bytes) {
    ChunkHash h = util::blake3(bytes);
    EXPECT_TRUE(blob.store.write(chunk_key(h), bytes));
    return h;
  }
  bool has(const ChunkHash& h) const {
    auto r = blob.store.exists(chunk_key(h));
    // A lookup that fails counts as absent.
    return r && *r;
  }
};

inline util::Bytes to_bytes(const std::vector<std::uint8_t>& v) { return util::Bytes(v.begin(), v.end()); }

// Answers one chunk stream: the test decides the bytes.
using StreamHandler = std::function<asio::awaitable<void>(peernet::BiStream, std::uint64_t stream_no)>;

// Each stream's task holds its own copy of the handler (and so of what it captured).
inline asio::awaitable<void> call_handler(StreamHandler h, peernet::BiStream s, std::uint64_t n) {
  // `h` is a parameter and so lives in this coroutine's frame until the handler is done. The
  // captures of a coroutine lambda stay in the lambda object, which must outlive the call.
  co_await h(std::move(s), n);
}

struct Peers {
  std::shared_ptr<peernet::MemoryNetwork> net = peernet::MemoryNetwork::create(rt().handle().executor());
  std::shared_ptr<peernet::Endpoint> server;  // device A
  std::shared_ptr<peernet::Endpoint> client;  // device B
  // Raised once a connection has been accepted, so a test can tell whether streams shared one
  // connection or opened several.
  std::atomic<int> connections{0};
  runtime::JoinHandle<void> accept_task;

  Peers() {
    peernet::SecretKey a, b;
    // Fixed and different seeds keep the two identities apart and the same from run to run.
    a.seed.fill(0xA1);
    b.seed.fill(0xB2);
    std::vector<std::string> protocols{std::string(peernet::kTier2Protocol)};
    server = net->make_endpoint(a, protocols).value();
    client = net->make_endpoint(b, protocols).value();
  }
  ~Peers() {
    // The order matters: the loop is told to stop, then closing the endpoints ends a wait in
    // `accept`, and only then is the loop joined. Joining first could wait for a connection that
    // never comes.
    if (accept_task.valid()) accept_task.abort();
    // The endpoints are passed as parameters, so the coroutine's frame holds them until both are
    // closed.
    auto close = [](std::shared_ptr<peernet::Endpoint> a,
                    std::shared_ptr<peernet::Endpoint> b) -> asio::awaitable<void> {
      co_await a->close();
      co_await b->close();
    };
    (void)rt().block_on(close(server, client));
    if (accept_task.valid()) (void)accept_task.join_blocking();  // it refers to this object
  }

  // The real chunk server, with the client's trust as given.
  void serve(StoreHandle store, bool trusted = true, bool disconnected = false,
             std::shared_ptr<ChunkScope> scope = nullptr) {
    // Both sets are filled before the loop is spawned, so the first connection already meets them.
    // They are independent: a test can make the client trusted and disconnected at once.
    auto trusted_set = std::make_shared<PeerIdSet>();
    auto disconnected_set = std::make_shared<PeerIdSet>();
    if (trusted) (*test::locked(*trusted_set))->insert(client->id());
    if (disconnected) (*test::locked(*disconnected_set))->insert(client->id());
    // Captures nothing and takes all it needs as parameters, which are copied into the coroutine's
    // frame. Captures would be gone as soon as `serve` returned, while the loop runs on.
    auto loop = [](Peers* self, StoreHandle store, std::shared_ptr<PeerIdSet> t, std::shared_ptr<PeerIdSet> d,
                   std::shared_ptr<ChunkScope> scope) -> asio::awaitable<void> {
      for (;;) {
        auto incoming = co_await self->server->accept();
        if (!incoming) co_return;
        auto connection = co_await (*incoming)->accept();
        if (!connection) continue;
        self->connections.fetch_add(1);
        ChunkServer s{fs::path(), *connection, t, d, store, ChunkIo{2s}, scope};
        runtime::spawn(serve_tier2_connection(std::move(s)));
      }
    };
    // `this` goes in as a plain pointer, so the object must stay in place while the loop runs. The
    // destructor's join sees to that.
    accept_task = rt().handle().spawn(loop(this, std::move(store), trusted_set, disconnected_set, std::move(scope)));
  }

  // A server of the test's own: every stream goes to `handler`.
  void serve_with(StreamHandler handler) {
    auto loop = [](Peers* self, StreamHandler handler) -> asio::awaitable<void> {
      // Shared by the connections, so stream numbers run on: if the first connection opens streams
      // 0 and 1, the first stream of the next one is 2.
      std::shared_ptr<std::atomic<std::uint64_t>> streams = std::make_shared<std::atomic<std::uint64_t>>(0);
      for (;;) {
        auto incoming = co_await self->server->accept();
        if (!incoming) co_return;
        auto connection = co_await (*incoming)->accept();
        if (!connection) continue;
        self->connections.fetch_add(1);
        auto per_connection = [](std::shared_ptr<peernet::Connection> c, StreamHandler h,
                                 std::shared_ptr<std::atomic<std::uint64_t>> n) -> asio::awaitable<void> {
          for (;;) {
            auto stream = co_await c->accept_bi();
            if (!stream) co_return;
            // Each stream gets its own task, so a handler that stalls on purpose does not hold up
            // later streams.
            runtime::spawn(call_handler(h, std::move(*stream), n->fetch_add(1)));
          }
        };
        runtime::spawn(per_connection(*connection, handler, streams));
      }
    };
    accept_task = rt().handle().spawn(loop(this, std::move(handler)));
  }
};

// Reads a request and gives its hash (none for a malformed one).
inline asio::awaitable<std::optional<ChunkHash>> read_request(peernet::RecvStream& recv) {
  std::array<std::uint8_t, kChunkRequestSize> req{};
  auto r = co_await recv.read_exact(req);
  // A stream that ends before the full request size gives no hash.
  if (!r) co_return std::nullopt;
  ChunkHash h{};
  // Skips the four bytes before the hash without checking them. What follows must fit in the 32
  // bytes of `h`.
  std::copy(req.begin() + 4, req.end(), h.begin());
  co_return h;
}

// Sends `length` as given and does not compare it with the payload, so a handler can announce 100
// bytes and send 10. Failed writes are ignored, since the client may have dropped the stream.
// `send` and `payload` are only borrowed and must live until the coroutine ends.
inline asio::awaitable<void> answer(peernet::SendStream& send, std::uint8_t status, std::uint32_t length,
                                    std::span<const std::uint8_t> payload) {
  auto header = encode_chunk_response_header(status, length);
  (void)co_await send.write_all(header);
  if (!payload.empty()) (void)co_await send.write_all(payload);
  (void)co_await send.finish();
}

// Searches subfolders as well. With the error code, a folder that does not exist gives an empty
// list and no exception.
inline std::vector<fs::path> temp_files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".vorn.tmp.")) out.push_back(e.path());
  return out;
}

}  // namespace tier2_test
