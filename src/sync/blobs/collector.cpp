#include "sync/blobs/collector.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "util/log.hpp"
#include "workspace/registry.hpp"

namespace vorn::sync::tier2 {

namespace fs = std::filesystem;

namespace {

// Whether following the link finds no file at all (gone, or a loop of links), as opposed to a
// file that is there but cannot be reached or read.
bool names_nothing(const fs::path& link) {
  struct stat target {};
  if (::stat(link.c_str(), &target) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
}

// A states folder that is there but cannot be walked makes the live set unknown.
std::optional<std::string> add_manifests_below(const fs::path& dir, LiveSet& live) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    log::warn("Tier2 GC", "tier2_gc_states_unreadable",
              "Failed to read states dir " + dir.string() + ": " + ec.message());
    return "Failed to read states dir " + dir.string() + ": " + ec.message();
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      log::warn("Tier2 GC", "tier2_gc_states_unreadable",
                "Failed to read states dir " + dir.string() + ": " + ec.message());
      return "Failed to read states dir " + dir.string() + ": " + ec.message();
    }
    const fs::path path = it->path();
    std::error_code type_ec;
    const auto st = it->symlink_status(type_ec);
    if (type_ec) continue;  // an entry that cannot be read
    if (fs::is_directory(st)) {
      if (auto failed = add_manifests_below(path, live)) return failed;
      continue;
    }
    // Links are not walked into, but a manifest reached through one is read like any other.
    if (path.extension() != ".manifest" || !(fs::is_regular_file(st) || fs::is_symlink(st))) continue;
    if (fs::is_symlink(st) && names_nothing(path)) {
      // A link whose target is gone holds no file's chunks; only a manifest that is there counts.
      log::debug("Tier2 GC", "tier2_gc_dangling_manifest",
                 "Skipping a manifest link that names nothing: " + path.string());
      continue;
    }
    auto bytes = platform::read_file(path);
    if (!bytes) return "Failed to read manifest file " + path.string() + ", aborting GC";
    // Whole 32-byte groups only; a short remainder is ignored.
    for (std::size_t at = 0; at + 32 <= bytes->size(); at += 32) {
      ChunkHash h{};
      std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()) + at, 32, h.begin());
      live.insert(h);
    }
  }
  return std::nullopt;
}

std::optional<ChunkHash> decode_key(std::string_view key) {
  if (key.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ChunkHash h{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(key[2 * i]), lo = nibble(key[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

struct SweepCounts {
  std::uint64_t scanned = 0, deleted = 0, recovered = 0;
};

// Listing and deleting, on the blocking pool; the in-flight counts are a snapshot taken under the
// read lock that the caller holds throughout.
std::expected<SweepCounts, std::string> list_and_delete(const StoreHandle& store, const LiveSet& live,
                                                        const InFlightSet::Counts& in_flight) {
  auto listed = store.list();
  if (!listed) return std::unexpected("could not list the blob store: " + listed.error().message);
  SweepCounts n;
  for (const auto& entry : *listed) {
    ++n.scanned;
    const std::string& key = entry.name;
    auto hash = entry.is_dir ? std::nullopt : decode_key(key);
    if (!hash) {
      log::debug("GC", "tier2_gc_skip_non_hex", "Skipping non-hex key: " + key);
      continue;
    }
    if (live.contains(*hash)) continue;
    if (in_flight.contains(*hash)) {
      log::debug("GC", "tier2_gc_skip_in_flight", "Skipping in-flight chunk: " + key);
      continue;
    }
    auto size = store.stat(key);
    auto removed = store.remove(key);
    if (!removed) {
      log::warn("GC", "tier2_gc_delete_failed", "Failed to delete chunk " + key + ": " + removed.error().message);
      continue;
    }
    ++n.deleted;
    n.recovered += size ? *size : 0;
    log::debug("GC", "tier2_gc_deleted", "Deleted orphaned chunk: " + key);
  }
  return n;
}

}  // namespace

std::expected<LiveSet, std::string> collect_live_hashes(const fs::path& registry_folder) {
  // A registry that is there but cannot be read or parsed hides spaces: nothing is certain.
  const fs::path registry_file = registry_folder / workspace::kRegistryFile;
  workspace::SpacesRegistry registry;
  auto text = platform::read_file(registry_file);
  if (!text) {
    if (!text.error().not_found())
      return std::unexpected("Failed to read the spaces registry " + registry_file.string() + ": " +
                             text.error().message);
  } else {
    auto parsed = workspace::SpacesRegistry::from_json(*text);
    if (!parsed)
      return std::unexpected("Failed to parse the spaces registry " + registry_file.string() + ": " + parsed.error());
    registry = std::move(*parsed);
  }
  LiveSet live;
  for (const auto& space : registry.mounted) {
    const fs::path states = fs::path(space.path) / ".vorn" / "states";
    std::error_code ec;
    auto st = fs::status(states, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      // Absent: names nothing. Present but unreadable metadata: unknown.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return std::unexpected("Failed to read states dir " + states.string() + ": " + ec.message());
      continue;
    }
    if (auto failed = add_manifests_below(states, live)) return std::unexpected(*failed);
  }
  return live;
}

asio::awaitable<void> sweep_orphaned_chunks(StoreHandle store, std::shared_ptr<InFlightSet> in_flight,
                                            fs::path registry_folder, CollectorSettings settings) {
  // The read lock comes first: a store that writes its manifest and withdraws its hashes between
  // the live set and the listing would otherwise lose every chunk.
  auto held = co_await in_flight->read();
  auto collect = [registry_folder] { return collect_live_hashes(registry_folder); };
  auto collecting = runtime::spawn_blocking(std::move(collect));
  auto collected = co_await collecting.join();
  std::expected<LiveSet, std::string> live = std::unexpected(std::string());
  if (collected) {
    live = std::move(*collected);
  } else {
    live = std::unexpected("the live set could not be built: " + collected.error().message);
  }
  if (!live) {
    log::warn("Tier2 GC", "tier2_gc_failsafe",
              "Skipping sweep to prevent data loss. Failsafe activated: " + live.error());
    co_return;
  }
  if (settings.after_live_set) co_await settings.after_live_set();
  auto sweep = [store, names = std::move(*live), counts = *held] { return list_and_delete(store, names, counts); };
  auto sweeping = runtime::spawn_blocking(std::move(sweep));
  auto swept = co_await sweeping.join();
  held.unlock();
  if (!swept || !*swept) {
    log::warn("Tier2 GC", "tier2_gc_sweep_failed",
              "Sweep failed: " + (swept ? swept->error() : "the sweep job failed: " + swept.error().message));
    co_return;
  }
  log::info("Tier2 GC", "tier2_gc_complete",
            "Sweep complete: scanned " + std::to_string((*swept)->scanned) + ", deleted " +
                std::to_string((*swept)->deleted) + ", recovered " + std::to_string((*swept)->recovered) + " bytes");
}

asio::awaitable<void> run_tier2_gc_daemon(StoreHandle store, std::shared_ptr<InFlightSet> in_flight,
                                          fs::path registry_folder, runtime::mpsc::Receiver<CollectorSignal> triggers,
                                          CollectorSettings settings) {
  co_await sweep_orphaned_chunks(store, in_flight, registry_folder, settings);
  runtime::Interval timer(settings.interval);
  (void)co_await timer.tick();  // the first tick is at once
  for (;;) {
    auto woke = co_await runtime::race(timer.tick(), triggers.recv());
    if (woke.index() == 0) {
      log::info("Tier2 GC", "tier2_gc_timer", "Idle timer triggered");
    } else {
      if (!std::get<1>(woke)) co_return;  // every trigger sender is gone
      co_await runtime::sleep(settings.trigger_delay);
      while (triggers.try_recv()) {
      }
      log::info("Tier2 GC", "tier2_gc_triggered", "File deleted event triggered");
    }
    co_await sweep_orphaned_chunks(store, in_flight, registry_folder, settings);
  }
}

CollectorTrigger start_chunk_collector(StoreHandle store, std::shared_ptr<InFlightSet> in_flight,
                                       fs::path registry_folder, CollectorSettings settings) {
  auto [tx, rx] = runtime::mpsc::channel<CollectorSignal>(1);
  runtime::spawn(run_tier2_gc_daemon(std::move(store), std::move(in_flight), std::move(registry_folder), std::move(rx),
                                     std::move(settings)));
  return std::move(tx);
}

}  // namespace vorn::sync::tier2
