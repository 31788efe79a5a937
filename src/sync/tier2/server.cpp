#include "sync/tier2/server.hpp"

#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace vorn::sync::tier2 {

namespace {

// A store that has nothing: what a peer sees when this device's store could not be opened.
class EmptyStore final : public StoreBackend {
 public:
  std::expected<void, StoreError> write(std::string_view, util::ByteView) override { return fail(); }
  std::expected<util::Bytes, StoreError> read(std::string_view) override { return fail(); }
  // The questions that have a truthful answer for an empty store succeed; read, write and stat
  // fail instead.
  std::expected<bool, StoreError> exists(std::string_view) override { return false; }
  std::expected<std::uint64_t, StoreError> stat(std::string_view) override { return fail(); }
  std::expected<std::vector<StoreEntry>, StoreError> list() override { return std::vector<StoreEntry>{}; }
  std::expected<void, StoreError> remove(std::string_view) override { return {}; }
  std::string describe() const override { return "none"; }

 private:
  // The true flag is the one LocalBackend sets for ENOENT, so a read here looks like a missing
  // chunk.
  static std::unexpected<StoreError> fail() { return std::unexpected(StoreError{"no blob store is open", true}); }
};

// The guard ends with this coroutine, so the two sets are never locked together by this check. The
// id is a reference and must outlive the await.
asio::awaitable<bool> holds(PeerIdSet& set, const std::string& id) {
  auto guard = co_await set.lock();
  co_return guard->contains(id);
}

// Parameters are taken by value because the task outlives the loop iteration that spawned it.
asio::awaitable<void> serve_one(std::unique_ptr<peernet::SendStream> send, std::unique_ptr<peernet::RecvStream> recv,
                                StoreHandle store, ChunkIo io) {
  auto answered = co_await handle_chunk_request(std::move(send), std::move(recv), std::move(store), io);
  if (!answered) log::warn("Tier2", "tier2_chunk_request_failed", "chunk request error: " + answered.error());
}

}  // namespace

asio::awaitable<void> serve_tier2_connection(ChunkServer server) {
  StoreHandle store = server.store ? *server.store : StoreHandle(std::make_shared<EmptyStore>());
  const std::string peer = server.connection->remote_key().to_hex();
  // Explicitly disconnected wins over trusted.
  bool refused = !server.disconnected || !server.trusted;
  if (!refused) {
    // A hit here settles the matter, and the trusted set is not consulted.
    const bool disconnected = co_await holds(*server.disconnected, peer);
    refused = disconnected;
  }
  if (!refused) {
    const bool trusted = co_await holds(*server.trusted, peer);
    refused = !trusted;
  }
  if (refused) {
    log::warn("Tier2", "tier2_refused_untrusted", "refusing a chunk connection from a peer that is not trusted",
              {{"peer", peer}});
    server.connection->close(0, "not trusted");
    co_return;
  }
  log::info("Tier2", "tier2_server_started", "chunk server started for peer " + peer);
  for (;;) {
    auto stream = co_await server.connection->accept_bi();
    if (!stream) {
      log::debug("Tier2", "tier2_server_ended", "accept_bi finished: " + stream.error().message);
      co_return;
    }
    // The store handle is copied, not moved, because the next stream needs it too.
    runtime::spawn(serve_one(std::move(stream->send), std::move(stream->recv), store, server.io));
  }
}

}  // namespace vorn::sync::tier2
