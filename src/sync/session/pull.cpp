#include "sync/session/pull.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "crdt/device.hpp"
#include "events/sink.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "sync/blobs/chunk_protocol.hpp"
#include "sync/session/opaque.hpp"
#include "util/log.hpp"

namespace vorn::sync::tier2 {

namespace {

std::string ms_text(runtime::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// ---- one pull per space and path -----------------------------------------------------------

struct PullSlot {
  std::uint64_t generation = 0;    // under the registry's mutex
  runtime::Mutex<int> landing{0};  // landings of one path run one at a time
  // The versions the newest pull's version replaced (its lineage), under the registry's mutex:
  // an announcement of one of them that comes later (a session's handshake can announce a
  // newer version before the stream delivers an older one queued for it) is older, not newer.
  std::vector<ChunkHash> replaced;
  // The version the newest pull brings and the peer it comes from, under the registry's mutex.
  std::optional<ChunkHash> pulling;
  peernet::EndpointKey from{};
};

std::mutex g_slots_mu;
std::map<std::string, std::shared_ptr<PullSlot>> g_slots;

struct PullTicket {
  std::string key;
  std::shared_ptr<PullSlot> slot;
  std::uint64_t generation = 0;

  bool current() const {
    std::lock_guard lk(g_slots_mu);
    return slot->generation == generation;
  }
  // The last pull of a path lets its slot go.
  void finish() const {
    std::lock_guard lk(g_slots_mu);
    auto it = g_slots.find(key);
    if (it != g_slots.end() && it->second == slot && slot->generation == generation) g_slots.erase(it);
  }
};

enum class NoTicket { Older, AlreadyPulling };

// The ticket of an announcement; none when a pull under way replaces the announced version, or
// already pulls it from the same peer (the version announced twice: by the handshake and by the
// stream, or by the change broadcast of two passes over one file). That pull goes on: a second
// one would supersede it and start over.
std::expected<PullTicket, NoTicket> take_ticket(const OpaquePull& pull) {
  std::string key = pull.space_root.string();
  key.push_back('\0');
  key += pull.relative_path;
  const ChunkHash version = version_id(pull.chunks);
  std::lock_guard lk(g_slots_mu);
  auto& slot = g_slots[key];
  if (!slot) slot = std::make_shared<PullSlot>();
  if (slot->pulling == version && slot->from == pull.peer) return std::unexpected(NoTicket::AlreadyPulling);
  if (std::find(slot->replaced.begin(), slot->replaced.end(), version) != slot->replaced.end())
    return std::unexpected(NoTicket::Older);
  slot->replaced = pull.lineage.value_or(std::vector<ChunkHash>{});
  slot->pulling = version;
  slot->from = pull.peer;
  return PullTicket{key, slot, ++slot->generation};
}

void log_superseded(const OpaquePull& pull) {
  log::info("Tier2", "tier2_pull_superseded",
            pull.relative_path + ": a newer version arrived while this one was being pulled; it is not put in place",
            {{"path", pull.relative_path}});
}

// ---- reading a response ------------------------------------------------------------------

FetchResult fetch_failed(const ChunkHash& hash, std::string error, bool retryable) {
  return FetchResult{hash, std::move(error), retryable};
}

// A stream that failed or went quiet: the connection is taken as lost.
FetchResult transport_failed(PullCounters& counters, const ChunkHash& hash, std::string error) {
  counters.connection_lost.store(true);
  return FetchResult{hash, std::move(error), true};
}

}  // namespace

// A group is committed once it holds this many bytes, and the rest at the end of the attempt:
// one flush of the store's folder per group rather than one per chunk, with the fetches going on
// meanwhile.
constexpr std::uint64_t kCommitBytes = 64ull << 20;

struct StagedChunks {
  explicit StagedChunks(StoreHandle s) : store(std::move(s)) {}
  // What an aborted attempt staged and never committed is removed.
  ~StagedChunks() {
    if (store.valid()) store.discard(open);
  }
  StagedChunks(const StagedChunks&) = delete;
  StagedChunks& operator=(const StagedChunks&) = delete;

  // Blocking. Adds one staged chunk; the call that fills the group commits it.
  void add(std::size_t index, StagedWrite write) {
    std::vector<StagedWrite> group;
    std::vector<std::size_t> indices;
    {
      std::lock_guard lk(mu);
      open_bytes += write.size;
      open.push_back(std::move(write));
      open_index.push_back(index);
      if (open_bytes < kCommitBytes) return;
      take(group, indices);
    }
    commit(group, indices);
  }

  // Blocking: commits what is still open.
  void flush() {
    std::vector<StagedWrite> group;
    std::vector<std::size_t> indices;
    {
      std::lock_guard lk(mu);
      take(group, indices);
    }
    commit(group, indices);
  }

  // Why the chunk of a fetch is not stored, when its group failed.
  std::optional<std::string> failure(std::size_t index) {
    std::lock_guard lk(mu);
    auto it = failed.find(index);
    if (it == failed.end()) return std::nullopt;
    return it->second;
  }

 private:
  void take(std::vector<StagedWrite>& group, std::vector<std::size_t>& indices) {
    group.swap(open);
    indices.swap(open_index);
    open_bytes = 0;
  }
  void commit(const std::vector<StagedWrite>& group, const std::vector<std::size_t>& indices) {
    if (group.empty()) return;
    auto done = store.commit(group);
    if (done) return;
    std::lock_guard lk(mu);
    for (auto i : indices) failed[i] = done.error().message;
  }

  StoreHandle store;
  std::mutex mu;
  std::vector<StagedWrite> open;
  std::vector<std::size_t> open_index;
  std::uint64_t open_bytes = 0;
  std::map<std::size_t, std::string> failed;
};

namespace {

asio::awaitable<std::expected<void, std::string>> read_within(peernet::RecvStream& recv, std::span<std::uint8_t> buf,
                                                              runtime::Duration idle) {
  auto r = co_await runtime::timeout(idle, recv.read_exact(buf));
  if (!r) co_return std::unexpected("the peer sent nothing for " + ms_text(idle));
  if (!*r) co_return std::unexpected(r->error().message);
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<FetchResult> fetch_chunk(FetchInputs in) {
  const ChunkHash hash = in.hash;
  const std::string hex = chunk_key(hash);
  auto opened = co_await runtime::timeout(in.idle, in.connection->open_bi());
  if (!opened)
    co_return transport_failed(*in.counters, hash, "open_bi failed: the peer opened no stream for " + ms_text(in.idle));
  if (!*opened) co_return transport_failed(*in.counters, hash, "open_bi failed: " + opened->error().message);
  peernet::BiStream stream = std::move(**opened);

  const auto request = encode_chunk_request(hash);
  auto wrote =
      co_await runtime::timeout(in.idle, stream.send->write_all(std::span<const std::uint8_t>(request).first(4)));
  if (!wrote || !*wrote)
    co_return transport_failed(*in.counters, hash, "write req len: " + (wrote ? wrote->error().message : "timed out"));
  wrote = co_await runtime::timeout(in.idle, stream.send->write_all(std::span<const std::uint8_t>(request).subspan(4)));
  if (!wrote || !*wrote)
    co_return transport_failed(*in.counters, hash, "write req hash: " + (wrote ? wrote->error().message : "timed out"));
  // The request half stays open until the response has been read.

  std::array<std::uint8_t, 1> status{};
  auto got = co_await read_within(*stream.recv, status, in.idle);
  if (!got) co_return transport_failed(*in.counters, hash, "read status: " + got.error());
  std::array<std::uint8_t, 4> len{};
  got = co_await read_within(*stream.recv, len, in.idle);
  if (!got) co_return transport_failed(*in.counters, hash, "read length: " + got.error());
  const std::uint32_t length = read_be32(len);
  // The length is judged before the status.
  if (length > kMaxChunkPayload) {
    log::warn("Tier2", "tier2_protocol_violation",
              "Protocol violation: ChunkResponse length=" + std::to_string(length) + ", max=16MB");
    stream.recv->stop(1);
    co_return fetch_failed(hash, "Protocol violation: response exceeds 16 MB", false);
  }
  if (status[0] == kChunkNotFound) co_return fetch_failed(hash, "NOT_FOUND", false);

  // Every byte is read into it before it is used, so it is not zeroed first.
  std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(length);
  const std::span<std::uint8_t> payload(buffer.get(), length);
  for (std::size_t at = 0; at < payload.size(); at += kPayloadPiece) {
    auto piece = payload.subspan(at, std::min(kPayloadPiece, payload.size() - at));
    got = co_await read_within(*stream.recv, piece, in.idle);
    if (!got) co_return transport_failed(*in.counters, hash, "read payload: " + got.error());
  }
  const ChunkHash computed = util::blake3(payload);
  if (computed != hash) {
    co_return fetch_failed(hash, "Hash mismatch: expected " + hex + ", got " + chunk_key(computed), true);
  }
  auto job = [store = in.store, key = hex, bytes = std::move(buffer), length, staged = in.staged,
              index = in.index]() -> std::expected<void, StoreError> {
    const util::ByteView value(bytes.get(), length);
    if (!staged) return store.write(key, value);
    auto written = store.stage(key, value);
    if (!written) return std::unexpected(written.error());
    staged->add(index, std::move(*written));
    return {};
  };
  auto writing = runtime::spawn_blocking(std::move(job));
  auto written = co_await writing.join();
  if (!written) co_return fetch_failed(hash, "blob store write failed: " + written.error().message, false);
  if (!*written) co_return fetch_failed(hash, "blob store write failed: " + written->error().message, false);
  log::debug("Tier2", "tier2_chunk_received",
             "Received + verified chunk " + hex + " (" + std::to_string(length) + " bytes)");

  const std::uint64_t chunks = in.counters->chunks.fetch_add(1) + 1;
  const std::uint64_t bytes = in.counters->bytes.fetch_add(length) + length;
  util::Json progress = util::Json::object();
  progress["relative_path"] = in.relative_path;
  progress["chunks_received"] = chunks;
  progress["chunks_total"] = in.total;
  progress["bytes_received"] = bytes;
  events::emit_sync_event(in.events, "tier2-chunk-progress", progress);
  co_return FetchResult{hash, std::nullopt, false};
}

asio::awaitable<std::expected<PullTally, std::string>> pull_chunks(PullStage stage) {
  // A chunk the list names more than once is fetched once.
  HashList distinct;
  {
    std::set<ChunkHash> seen;
    for (const auto& h : stage.manifest)
      if (seen.insert(h).second) distinct.push_back(h);
  }
  const std::size_t total = distinct.size();
  // Only a clear yes counts a chunk as here.
  auto look = [store = stage.store, manifest = distinct] {
    HashList missing;
    for (const auto& h : manifest) {
      auto there = store.exists(chunk_key(h));
      if (!there || !*there) missing.push_back(h);
    }
    return missing;
  };
  auto looking = runtime::spawn_blocking(std::move(look));
  auto looked = co_await looking.join();
  HashList missing = looked ? std::move(*looked) : distinct;
  if (missing.empty()) {
    log::info("Tier2", "tier2_all_cached",
              "All " + std::to_string(total) + " chunks for " + stage.relative_path + " are cached locally.");
    co_return PullTally{};
  }
  log::info("Tier2", "tier2_pull_started",
            "Pulling " + std::to_string(missing.size()) + " missing chunks for " + stage.relative_path + " (out of " +
                std::to_string(total) + " total)");
  auto dialled = co_await runtime::timeout(stage.idle, stage.endpoint->dial(stage.peer, peernet::kTier2Protocol));
  if (!dialled) co_return std::unexpected("Tier 2 connect failed: no answer within " + ms_text(stage.idle));
  if (!*dialled) co_return std::unexpected("Tier 2 connect failed: " + dialled->error().message);
  std::shared_ptr<peernet::Connection> connection = std::move(**dialled);

  runtime::Semaphore slots(kMaxOpenFetches);
  auto counters = std::make_shared<PullCounters>();
  auto staged = std::make_shared<StagedChunks>(stage.store);
  std::vector<runtime::JoinHandle<FetchResult>> handles;
  handles.reserve(missing.size());
  for (const auto& h : missing) {
    runtime::SemaphorePermit permit = co_await slots.acquire();
    if (counters->connection_lost.load()) break;  // the rest stays missing for the next attempt
    FetchInputs in{connection, h,          stage.store, stage.relative_path, counters, stage.events, std::move(permit),
                   total,      stage.idle, staged,      handles.size()};
    handles.push_back(runtime::spawn(fetch_chunk(std::move(in))));
  }
  std::vector<std::expected<FetchResult, runtime::JoinError>> results;
  results.reserve(handles.size());
  for (auto& handle : handles) {
    auto r = co_await handle.join();
    results.push_back(std::move(r));
  }
  // A chunk counts as received only once it is durable under its key.
  auto flush = [staged] { staged->flush(); };
  auto flushing = runtime::spawn_blocking(std::move(flush));
  auto flushed = co_await flushing.join();
  std::size_t received = 0, not_found = 0;
  bool retryable = false;
  HashList arrived;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    const std::string hex = chunk_key(missing[i]);
    if (r && !r->error) {
      if (!flushed) r->error = "blob store write failed: " + flushed.error().message;
      else if (auto lost = staged->failure(i)) r->error = "blob store write failed: " + *lost;
    }
    if (!r) {
      log::warn("Tier2", "tier2_fetch_task_failed", "Chunk fetch task panicked for " + stage.relative_path);
      retryable = true;
    } else if (!r->error) {
      ++received;
      arrived.push_back(missing[i]);
      log::debug("Tier2", "tier2_chunk_received", "Received chunk " + hex + " for " + stage.relative_path);
    } else {
      log::warn("Tier2", "tier2_chunk_fetch_failed",
                "Failed to fetch chunk " + hex + " for " + stage.relative_path + ": " + *r->error);
      if (*r->error == "NOT_FOUND") ++not_found;
      retryable = retryable || r->retryable;
    }
  }
  if (counters->connection_lost.load()) retryable = true;
  log::info("Tier2", "tier2_pull_complete",
            "Pull complete for " + stage.relative_path + ": " + std::to_string(received) + " received, " +
                std::to_string(not_found) + " not found on peer");
  co_return PullTally{missing.size() - received, retryable, std::move(arrived)};
}

namespace {

// Every attempt but the last that fails for a reason a new attempt may cure waits its delay.
asio::awaitable<void> pull_and_land(const OpaquePull& pull, const PullTicket& ticket) {
  const BlobStore& store = *pull.blob_store;
  LandingContext ctx{pull.space_root,
                     pull.space_id,
                     pull.relative_path,
                     pull.chunks,
                     store.store,
                     pull.anti_loop,
                     pull.events,
                     {},
                     pull.settings.max_file_bytes};
  ctx.lineage = pull.lineage;
  ctx.device_label = crdt::device_label();
  std::size_t attempt = 0;
  for (;;) {
    PullStage stage{pull.relative_path, pull.chunks, store.store,       pull.endpoint,
                    pull.events,        pull.peer,   pull.settings.idle};
    auto tally = co_await pull_chunks(std::move(stage));
    if (tally) ctx.fresh.insert(tally->received.begin(), tally->received.end());
    if (!ticket.current()) {
      log_superseded(pull);
      co_return;
    }
    if (tally && tally->not_arrived == 0) break;
    const bool again = (!tally || tally->retryable) && attempt < pull.settings.retry_delays.size();
    if (again) {
      const auto delay = pull.settings.retry_delays[attempt++];
      log::info("Tier2", "tier2_pull_retry",
                "trying " + pull.relative_path + " again in " + ms_text(delay) + " (attempt " +
                    std::to_string(attempt + 1) + ")",
                {{"path", pull.relative_path}});
      co_await runtime::sleep(delay);
      if (!ticket.current()) {
        log_superseded(pull);
        co_return;
      }
      continue;
    }
    if (!tally) {
      report_landing_failed(ctx, "could not fetch it from the peer: " + tally.error());
    } else {
      report_landing_failed(ctx, std::to_string(tally->not_arrived) + " of its " + std::to_string(pull.chunks.size()) +
                                     " pieces did not arrive from the peer");
    }
    co_return;
  }
  // Landings of one path run one at a time, and only the newest pull lands.
  auto turn = co_await ticket.slot->landing.lock();
  if (!ticket.current()) {
    log_superseded(pull);
    co_return;
  }
  const LandingOutcome outcome = co_await land_pulled_file(ctx);
  log::info("Tier2", "tier2_landed", pull.relative_path + ": " + std::string(outcome_name(outcome)),
            {{"path", pull.relative_path}});
  if (pull.on_landed) pull.on_landed(outcome);
}

}  // namespace

namespace {

asio::awaitable<void> run_pull(OpaquePull pull, PullTicket ticket) {
  // The slot goes with the newest pull also when the pull is aborted (the manager stopped): a
  // later announcement of the same version is pulled then.
  struct Finish {
    const PullTicket& ticket;
    ~Finish() { ticket.finish(); }
  } finish{ticket};
  std::shared_ptr<InFlightSet> in_flight = pull.blob_store->in_flight;
  // Held from before the first existence test until the landing has recorded the file.
  for (const auto& h : pull.chunks) co_await in_flight->add(h);
  co_await pull_and_land(pull, ticket);
  co_await in_flight->remove(pull.chunks);
}

asio::awaitable<void> report_unavailable(OpaquePull pull) {
  log::warn(
      "Tier2", "opaque_pull_unavailable",
      "a peer stored " + pull.relative_path + " by content, but this device has no blob store to pull it into",
      {{"peer", pull.peer.to_hex()}, {"path", pull.relative_path}, {"chunks", std::to_string(pull.chunks.size())}});
  co_return;
}

asio::awaitable<void> report_older(OpaquePull pull) {
  log::info("Tier2", "tier2_pull_older",
            pull.relative_path + ": an older version was announced after the one being pulled; it is not pulled",
            {{"path", pull.relative_path}});
  co_return;
}

asio::awaitable<void> report_already_pulling(OpaquePull pull) {
  log::info("Tier2", "tier2_pull_already_running",
            pull.relative_path + ": this version is being pulled from the same peer already; it is not pulled again",
            {{"path", pull.relative_path}});
  co_return;
}

asio::awaitable<void> report_refused(OpaquePull pull, std::string refused) {
  LandingContext ctx{pull.space_root,        pull.space_id,  pull.relative_path, {},
                     pull.blob_store->store, pull.anti_loop, pull.events,        {}};
  report_landing_failed(ctx, "refused: " + refused);
  co_return;
}

}  // namespace

// Not a coroutine itself: the ticket is taken when the announcement is handled, in the order the
// announcements came, not when the task first runs (two tasks started together may run in either
// order, and the older one would then supersede the newer).
asio::awaitable<void> pull_opaque_file(OpaquePull pull) {
  if (!pull.blob_store || !pull.blob_store->store.valid()) return report_unavailable(std::move(pull));
  if (auto refused = refuse_chunk_list(pull.chunks.size(), pull.settings.max_file_bytes))
    return report_refused(std::move(pull), std::move(*refused));
  auto ticket = take_ticket(pull);
  if (!ticket) {
    if (ticket.error() == NoTicket::AlreadyPulling) return report_already_pulling(std::move(pull));
    return report_older(std::move(pull));
  }
  return run_pull(std::move(pull), std::move(*ticket));
}

}  // namespace vorn::sync::tier2
