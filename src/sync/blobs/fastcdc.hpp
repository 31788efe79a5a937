#pragma once

// FastCDC 2020 content-defined chunking: the gear hash rolled two bytes per step, the
// published gear and mask tables, sub-minimum cut-point skipping and normalised chunking.
// Every device must cut with exactly these tables and rules, or equal files stop looking
// equal across devices.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn::sync::tier2 {

// GEAR[i]: the first 8 bytes, big-endian, of MD5 over 64 bytes that all equal i.
extern const std::array<std::uint64_t, 256> kGear;
// GEAR_LS[i] = GEAR[i] << 1 (64 bits).
extern const std::array<std::uint64_t, 256> kGearLs;
// MASKS[n] has n one-bits for n in 5..25; 0..4 are padding.
extern const std::array<std::uint64_t, 26> kMasks;

// log2(value) rounded to the nearest whole number (value > 0).
unsigned log2_rounded(std::uint64_t value);

struct CdcChunk {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::uint64_t gear_hash = 0;  // the hash at the cut (0 for a tail not longer than the minimum)
};

// Normalisation level 1 chunker over a byte range held by the caller.
class FastCdc {
 public:
  // Sizes must satisfy 64 <= min <= avg <= max (the tiers and the reference settings do).
  FastCdc(std::span<const std::uint8_t> data, std::size_t min_size, std::size_t avg_size, std::size_t max_size,
          unsigned normalization_level = 1);

  std::optional<CdcChunk> next();

  // The chunk at the start of `window`, which must hold the next max_size bytes of the input
  // or everything that is left of it (as a streaming reader gives them); offset is 0.
  CdcChunk cut_window(std::span<const std::uint8_t> window) const;
  // Where the next chunk starts.
  std::size_t position() const { return pos_; }

  std::uint64_t mask_s() const { return mask_s_; }
  std::uint64_t mask_l() const { return mask_l_; }

 private:
  std::size_t cut(const std::uint8_t* src, std::size_t remaining, std::uint64_t& hash) const;

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t min_size_, avg_size_, max_size_;
  std::uint64_t mask_s_, mask_l_, mask_s_ls_, mask_l_ls_;
};

}  // namespace vorn::sync::tier2
