#pragma once

// The chunk collector: one long-lived task per device store that deletes the chunks no chunk
// manifest of any registered space names and no store or pull is holding right now. It runs once
// at start, then every 6 hours, and 30 seconds after a trigger (a file was deleted). Whenever the
// live set cannot be known for sure (a manifest, the registry or a states folder that exists but
// cannot be read) the run deletes nothing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "sync/blobs/storage.hpp"

namespace vorn::sync::tier2 {

using LiveSet = std::set<ChunkHash>;

struct CollectorSettings {
  runtime::Duration interval = std::chrono::seconds(21600);
  runtime::Duration trigger_delay = std::chrono::seconds(30);
  // Awaited between the live set and the listing, with the in-flight lock held (tests).
  std::function<asio::awaitable<void>()> after_live_set;
};

// The hashes named by every chunk manifest of the spaces registered in `registry_folder`, or the
// reason the set cannot be trusted.
std::expected<LiveSet, std::string> collect_live_hashes(const std::filesystem::path& registry_folder);

// One run; logs its outcome.
asio::awaitable<void> sweep_orphaned_chunks(StoreHandle store, std::shared_ptr<InFlightSet> in_flight,
                                            std::filesystem::path registry_folder, CollectorSettings settings = {});

// The collector task: ends when every trigger sender is gone.
asio::awaitable<void> run_tier2_gc_daemon(StoreHandle store, std::shared_ptr<InFlightSet> in_flight,
                                          std::filesystem::path registry_folder,
                                          runtime::mpsc::Receiver<CollectorSignal> triggers,
                                          CollectorSettings settings = {});

// Spawns the collector on the current runtime and hands back its trigger (capacity 1).
CollectorTrigger start_chunk_collector(StoreHandle store, std::shared_ptr<InFlightSet> in_flight,
                                       std::filesystem::path registry_folder, CollectorSettings settings = {});

}  // namespace vorn::sync::tier2
