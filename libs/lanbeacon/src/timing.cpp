/*
 * Computes wait times, a response count and a peer expiry from an interval, a rate and a peer
 * count. Nothing here keeps state or draws random numbers: callers pass in r and the previous
 * base. The peer table takes its sweep period and expiry age from here.
 */
#include "lanbeacon/timing.hpp"

#include <algorithm>
#include <cmath>

namespace vorn::lanbeacon {

namespace {

float seconds_f32(Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - whole).count();
  return static_cast<float>(nanos) / 1e9f + static_cast<float>(whole.count());
}

}  // namespace

std::uint32_t response_target(Duration tau, float phi) {
  const float v = std::ceil(seconds_f32(tau) * phi);
  // The negated test also sends NaN to 0.
  if (!(v > 0.0f)) return 0;
  // Saturates, because converting a float of 2^32 or more is undefined.
  if (v > 4294967040.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

Duration query_delay(Duration tau, std::uint64_t n, std::uint32_t r) {
  const std::int64_t n32 = static_cast<std::uint32_t>(n);
  const std::int64_t span = tau.count() * n32 / 10;
  // Dividing first keeps the product small: tau 1 s, n 5, r 200000 gives 500 * 200000 ns, so 1.1
  // s.
  return tau + Duration(span / 1'000'000 * static_cast<std::int64_t>(r));
}

Duration response_delay(Duration base, std::uint64_t n, std::uint32_t target, std::uint32_t r) {
  const std::int64_t n32 = static_cast<std::uint32_t>(n);
  const std::int64_t span =
      std::chrono::nanoseconds(std::chrono::milliseconds(100)).count() * n32 / std::max<std::int64_t>(target, 1);
  return base + Duration(span / 1'000'000 * static_cast<std::int64_t>(r));
}

Duration next_base_delay(Duration base, bool responded, std::uint64_t n, std::uint32_t target) {
  if (responded) {
    const std::uint32_t q = static_cast<std::uint32_t>(n) / std::max<std::uint32_t>(target, 1);
    // Whole quotient, capped at 1 s: n 25, target 10 gives 200 ms.
    return std::chrono::milliseconds(100) * std::min<std::uint32_t>(q, 10);
  }
  return std::max(base - Duration(std::chrono::milliseconds(100)), Duration(0));
}

Duration tick_period(Duration tau) { return Duration(tau.count() * 12345 / 9999); }

Duration expiry_time(Duration tau, float phi, std::size_t n) {
  const float tau_s = seconds_f32(tau);
  const float r = std::ceil(phi * tau_s);
  const float nf = static_cast<float>(n);
  const float m = std::min(r, nf);
  // With tau 1 s, phi 2 and n 10, the rate is 0.2 and expiry 15 s.
  const float rate = (m / tau_s) / nf;
  const float expiry = 3.0f / rate;
  // Zero n yields NaN and zero phi infinity; both mean no expiry.
  if (!std::isfinite(expiry) || expiry < 0) return Duration::max();
  return Duration(std::llround(static_cast<double>(expiry) * 1e9));
}

}  // namespace vorn::lanbeacon
