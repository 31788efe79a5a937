#pragma once

// The timing rules of the sender and the peer table, as plain functions. `r` is a uniform draw
// from [0, 1,000,000).

#include <cstdint>

#include "lanbeacon/records.hpp"

namespace vorn::lanbeacon {

// ceil(tau in seconds × phi) in single precision, saturated to u32.
std::uint32_t response_target(Duration tau, float phi);
// tau + floor(((tau × N) ÷ 10) in ns ÷ 1e6) × r ns, with N taken as its low 32 bits.
Duration query_delay(Duration tau, std::uint64_t n, std::uint32_t r);
// base + floor(((100 ms × N) ÷ target) in ns ÷ 1e6) × r ns.
Duration response_delay(Duration base, std::uint64_t n, std::uint32_t target, std::uint32_t r);
// The base delay of the next response window.
Duration next_base_delay(Duration base, bool responded, std::uint64_t n, std::uint32_t target);
// tau × 12345 ÷ 9999, truncated to whole nanoseconds.
Duration tick_period(Duration tau);
// 3 × tau × n ÷ min(ceil(phi × tau), n), by the single-precision steps, rounded to nanoseconds.
Duration expiry_time(Duration tau, float phi, std::size_t n);

}  // namespace vorn::lanbeacon
