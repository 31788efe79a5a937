#pragma once

// The chunk sizes of each file length, and how long a peer's chunk list may be. Free of
// <expected>, so that the fuzz build can hold the rule too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn::sync::tier2 {

// The cutter's size tiers: from `first_length` on (up to the next tier's), chunks of
// `min_size` to `max_size` bytes around `avg_size`, and at most `channel_capacity` of them
// waiting between the cutter and the store.
struct SizeTierRow {
  std::uint64_t first_length;
  std::size_t min_size, avg_size, max_size, channel_capacity;
};
inline constexpr SizeTierRow kSizeTiers[] = {
    {0, 16384, 65536, 262144, 32},
    {50ull << 20, 131072, 524288, 2097152, 8},
    {500ull << 20, 524288, 2097152, 8388608, 8},
    {5ull << 30, 1048576, 4194304, 16777216, 4},
};

// The largest file a peer's chunk list may describe. A list is only hashes, so a few bytes on
// the wire can name a chunk many times over: without a bound a peer fills the disk (one 1 MiB
// chunk listed 300 times is a 300 MiB file in 9.6 KB). 64 GiB is above the files people sync
// (video, disk images) and keeps what one list can land within a disk's reach.
inline constexpr std::uint64_t kDefaultMaxOpaqueFileBytes = 64ull << 30;

// The most chunks the cutter gives a file of at most `max_file_bytes`: in each tier the
// longest length over its smallest chunk, plus the last, shorter one.
inline std::size_t max_manifest_chunks(std::uint64_t max_file_bytes) {
  constexpr std::size_t kTiers = std::size(kSizeTiers);
  std::uint64_t most = 1;
  for (std::size_t t = 0; t < kTiers && max_file_bytes >= kSizeTiers[t].first_length; ++t) {
    const std::uint64_t last =
        t + 1 < kTiers ? std::min(max_file_bytes, kSizeTiers[t + 1].first_length - 1) : max_file_bytes;
    most = std::max(most, last / kSizeTiers[t].min_size + 1);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(most, SIZE_MAX));
}

// Why a chunk list is refused before anything is fetched: more hashes than a file within the
// bound can have. None when it may be pulled.
inline std::optional<std::string> refuse_chunk_list(std::size_t chunks, std::uint64_t max_file_bytes) {
  const std::size_t most = max_manifest_chunks(max_file_bytes);
  if (chunks <= most) return std::nullopt;
  return "its chunk list names " + std::to_string(chunks) + " pieces, more than a file of at most " +
         std::to_string(max_file_bytes) + " bytes has (" + std::to_string(most) + ")";
}

}  // namespace vorn::sync::tier2
