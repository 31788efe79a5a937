/*
 * Decides whether a connected peer may fetch chunks, then answers its streams until no more can be
 * accepted. The peer must be absent from the disconnected set, present in the trusted set and,
 * when a scope is given, a member of that space. The scope also supplies the per-hash test that
 * handle_chunk_request applies before it reads the store. Accepted streams are answered in tasks
 * of their own, so requests on one connection can overlap and share the scope's set of named
 * hashes, which a mutex guards.
 */
#include "sync/blobs/chunk_server.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sync::tier2 {

namespace fs = std::filesystem;

namespace {

// A store that has nothing: what a peer sees when this device's store could not be opened.
class EmptyStore final : public StoreBackend {
 public:
  std::expected<void, StoreError> write(std::string_view, util::ByteView) override { return fail(); }
  std::expected<util::Bytes, StoreError> read(std::string_view) override { return fail(); }
  // Absence is a plain answer here, as is the empty list below, while reading or writing is an
  // error.
  std::expected<bool, StoreError> exists(std::string_view) override { return false; }
  std::expected<std::uint64_t, StoreError> stat(std::string_view) override { return fail(); }
  std::expected<std::vector<StoreEntry>, StoreError> list() override { return std::vector<StoreEntry>{}; }
  std::expected<void, StoreError> remove(std::string_view) override { return {}; }
  std::string describe() const override { return "none"; }

 private:
  static std::unexpected<StoreError> fail() { return std::unexpected(StoreError{"no blob store is open", true}); }
};

// Adds to `named` the hashes held in the ".manifest" files at any depth under `states`. A missing
// folder adds nothing, and an unreadable file is skipped.
void add_named_below(const fs::path& states, std::set<ChunkHash>& named) {
  std::error_code ec;
  fs::recursive_directory_iterator it(states, ec), end;
  // An error while stepping ends the walk and keeps the hashes gathered so far.
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that a failed type check skips one entry without ending the walk.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->path().extension() != ".manifest") continue;
    auto bytes = platform::read_file(it->path());
    if (!bytes) continue;
    // A manifest is read as raw 32-byte hashes end to end; a shorter tail is ignored, so 70 bytes
    // give two hashes.
    for (std::size_t at = 0; at + 32 <= bytes->size(); at += 32) {
      ChunkHash h{};
      std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()) + at, 32, h.begin());
      named.insert(h);
    }
  }
}

asio::awaitable<bool> holds(PeerIdSet& set, const std::string& id) {
  // The guard lives until the coroutine returns, so the set stays locked during the lookup and no
  // longer.
  auto guard = co_await set.lock();
  co_return guard->contains(id);
}

asio::awaitable<void> serve_one(std::unique_ptr<peernet::SendStream> send, std::unique_ptr<peernet::RecvStream> recv,
                                StoreHandle store, ChunkIo io) {
  auto answered = co_await handle_chunk_request(std::move(send), std::move(recv), std::move(store), io);
  if (!answered) log::warn("Tier2", "tier2_chunk_request_failed", "chunk request error: " + answered.error());
}

}  // namespace

bool ChunkScope::member(const std::string& peer) const {
  // The config is loaded anew on each call, so a changed member list counts from the next
  // connection. A config that fails to load, or has no sync section, makes nobody a member.
  auto config = workspace::WorkspaceConfig::load(space_);
  if (!config || !config->sync) return false;
  const auto& members = config->sync->trusted_peers;
  return std::find(members.begin(), members.end(), peer) != members.end();
}

bool ChunkScope::names(const ChunkHash& hash) {
  // Held through the scan as well, so requests that miss at the same time wait here and may then
  // find their hash in the new set.
  std::lock_guard lk(mu_);
  if (named_.contains(hash)) return true;
  std::set<ChunkHash> fresh;
  add_named_below(space_ / ".vorn" / "states", fresh);
  // A miss replaces the whole set instead of adding to it, so hashes that no manifest names any
  // more drop out at that point. A hash written to a manifest since the last scan is found by this
  // rescan.
  named_ = std::move(fresh);
  return named_.contains(hash);
}

asio::awaitable<void> serve_tier2_connection(ChunkServer server) {
  StoreHandle store = server.store ? *server.store : StoreHandle(std::make_shared<EmptyStore>());
  const std::string peer = server.connection->remote_key().to_hex();
  // Explicitly disconnected wins over trusted.
  bool refused = !server.disconnected || !server.trusted;
  if (!refused) {
    // The lock on one set is released before the other is taken, so the two are never held
    // together here.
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
  if (server.scope) {
    // Membership is read from disk, so it is asked on the blocking pool; a failed join counts as
    // not a member.
    auto job = [scope = server.scope, peer] { return scope->member(peer); };
    auto asking = runtime::spawn_blocking(std::move(job));
    auto member = co_await asking.join();
    if (!member || !*member) {
      log::warn("Tier2", "tier2_refused_non_member",
                "refusing a chunk connection from a peer that is not a member of this space", {{"peer", peer}});
      server.connection->close(0, "not a member");
      co_return;
    }
    // Set before the accept loop, since each stream's task receives its own copy of `io`. Without
    // a scope the caller's may_serve stays in force.
    server.io.may_serve = [scope = server.scope](const ChunkHash& hash) { return scope->names(hash); };
  }
  log::info("Tier2", "tier2_server_started", "chunk server started for peer " + peer);
  for (;;) {
    auto stream = co_await server.connection->accept_bi();
    if (!stream) {
      log::debug("Tier2", "tier2_server_ended", "accept_bi finished: " + stream.error().message);
      co_return;
    }
    // Spawned and not awaited, so a slow request does not keep the next stream from being
    // accepted.
    runtime::spawn(serve_one(std::move(stream->send), std::move(stream->recv), store, server.io));
  }
}

}  // namespace vorn::sync::tier2
