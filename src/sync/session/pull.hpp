#pragma once

// Pulling a file that a peer stores by content: the chunks of its manifest that the blob store
// lacks are fetched from the sending peer's chunk server on "vorn/tier2/1" (at most 8 streams at
// once), each checked against its hash and stored, then the file is landed. Started by the live
// stream as a task nobody awaits; it reports its own failures.
//
// While a pull runs, every hash of its manifest is held in the device's in-flight set, so the
// collector leaves its chunks alone until the landing has recorded them. One pull per space and
// path: a later update of the same file supersedes a running pull, which then lands nothing. An
// attempt that loses chunks to a broken connection or to damaged bytes is tried again after the
// retry delays, fetching only what is still missing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"
#include "sync/blobs/chunk_list.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/session/opaque.hpp"
#include "workspace/anti_loop.hpp"

namespace vorn::sync::tier2 {

inline constexpr std::size_t kMaxOpenFetches = 8;

struct PullSettings {
  // The bound of the dial and of every read of a response.
  runtime::Duration idle = std::chrono::seconds(30);
  // Pauses before the attempts after the first; empty: one attempt only.
  std::vector<runtime::Duration> retry_delays{std::chrono::seconds(2), std::chrono::seconds(10),
                                              std::chrono::seconds(30), std::chrono::seconds(60),
                                              std::chrono::seconds(120)};
  // A longer chunk list is refused, and a landing whose chunks add up to more fails.
  std::uint64_t max_file_bytes = kDefaultMaxOpaqueFileBytes;
};

struct OpaquePull {
  std::shared_ptr<peernet::Endpoint> endpoint;
  peernet::EndpointKey peer;
  std::optional<BlobStore> blob_store;  // the device's store; none when it could not be opened
  EventSink events;
  std::filesystem::path space_root;
  std::string space_id;
  std::shared_ptr<workspace::AntiLoop> anti_loop;
  HashList chunks;
  std::string relative_path;
  PullSettings settings;
  // Called with the landing's outcome once the file was landed (not after a failed pull).
  std::function<void(LandingOutcome)> on_landed{};
  // The versions this one replaced on the sender, as it sent them (see LandingContext).
  std::optional<std::vector<ChunkHash>> lineage{};
};

asio::awaitable<void> pull_opaque_file(OpaquePull pull);

// ---- the pieces, for tests -------------------------------------------------------------------

// Shared by the fetches of one pull; they feed only the progress event.
struct PullCounters {
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<std::uint64_t> bytes{0};
  // Set by a fetch that lost the connection (or timed out on it): no further fetch is started
  // on it, and the attempt ends with those chunks still missing.
  std::atomic<bool> connection_lost{false};
};

struct FetchResult {
  ChunkHash hash{};
  std::optional<std::string> error;  // "NOT_FOUND" when the peer has no such chunk
  bool retryable = false;            // lost to the connection or to damaged bytes
};

// Chunks the fetches of one attempt have staged in the store (see StoreBackend::stage) and not
// yet committed; defined in pull.cpp.
struct StagedChunks;

struct FetchInputs {
  std::shared_ptr<peernet::Connection> connection;
  ChunkHash hash{};
  StoreHandle store;
  std::string relative_path;
  std::shared_ptr<PullCounters> counters;
  EventSink events;
  runtime::SemaphorePermit permit;
  std::uint64_t total = 0;
  runtime::Duration idle = std::chrono::seconds(30);
  // None: the chunk is written durably before the fetch ends. Otherwise it is staged there, and
  // it is stored once the group it falls in has been committed.
  std::shared_ptr<StagedChunks> staged;
  std::size_t index = 0;  // the fetch's place in the attempt, for the commit's report
};

asio::awaitable<FetchResult> fetch_chunk(FetchInputs in);

struct PullTally {
  std::size_t not_arrived = 0;  // missing − received
  bool retryable = false;
  HashList received{};  // fetched, checked against their hash and stored durably
};

struct PullStage {
  std::string relative_path;
  HashList manifest;
  StoreHandle store;
  std::shared_ptr<peernet::Endpoint> endpoint;
  EventSink events;
  peernet::EndpointKey peer;
  runtime::Duration idle = std::chrono::seconds(30);
};

// The count of missing chunks that did not arrive, or "Tier 2 connect failed: {error}".
asio::awaitable<std::expected<PullTally, std::string>> pull_chunks(PullStage stage);

}  // namespace vorn::sync::tier2
