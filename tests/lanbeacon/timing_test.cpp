/*
 * Pins the timing arithmetic to exact values, with no sockets or clock involved. The random part
 * of a delay is passed in as millionths of its spread, so results are repeatable. The base delay
 * is fed from one round into the next.
 */
#include "lanbeacon/timing.hpp"

#include <gtest/gtest.h>

namespace vorn::lanbeacon {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
const Duration kTau = milliseconds(700);

TEST(Timing, DefaultsGiveTheKnownPeriods) {
  // 0.7 s times 2.5 is 1.75, which becomes 2.
  EXPECT_EQ(response_target(kTau, 2.5f), 2u);
  EXPECT_EQ(response_target(kTau, 0.0f), 0u);
  EXPECT_EQ(response_target(std::chrono::seconds(1), 1e10f), 0xFFFFFFFFu);  // saturates
  EXPECT_EQ(tick_period(kTau), nanoseconds(864'236'423));
  // About 1.05 s per peer, counting at least two, so one and two peers share 2.1 s.
  const std::pair<std::size_t, std::int64_t> expiries[] = {
      {1, 2'099'999'905}, {2, 2'099'999'905}, {3, 3'150'000'095}, {4, 4'199'999'809}, {5, 5'250'000'000},
  };
  for (const auto& [n, ns] : expiries) EXPECT_EQ(expiry_time(kTau, 2.5f, n), nanoseconds(ns)) << n;
}

TEST(Timing, QueryAndResponseDelaysSpreadWithThePeerCount) {
  EXPECT_EQ(query_delay(kTau, 1, 0), kTau);
  EXPECT_EQ(query_delay(kTau, 1, 999'999), kTau + nanoseconds(70 * 999'999));  // below 0.77 s
  // The spread is 70 ms per peer: three peers give 210 ms, and half of it adds 105 ms.
  EXPECT_EQ(query_delay(kTau, 3, 500'000), kTau + nanoseconds(210 * 500'000));
  // N is used as its low 32 bits: 2^32 + 1 counts as 1.
  EXPECT_EQ(query_delay(kTau, (std::uint64_t{1} << 32) + 1, 10), query_delay(kTau, 1, 10));
  // The spread is 100 ms times peers over target, here 50 ms.
  EXPECT_EQ(response_delay(Duration(0), 1, 2, 999'999), nanoseconds(50 * 999'999));
  EXPECT_EQ(response_delay(milliseconds(300), 6, 2, 1'000), milliseconds(300) + nanoseconds(300 * 1'000));
}

TEST(Timing, BaseDelayGrowsAfterAnnouncingAndShrinksWhenSilent) {
  Duration base = next_base_delay(Duration(0), true, 30, 2);  // 15, capped at 10
  EXPECT_EQ(base, milliseconds(1000));
  // Each silent round takes off 100 ms: 900, 800, 700.
  for (int i = 0; i < 3; ++i) base = next_base_delay(base, false, 30, 2);
  EXPECT_EQ(base, milliseconds(700));
  // Stops at zero instead of going negative.
  EXPECT_EQ(next_base_delay(milliseconds(50), false, 1, 2), Duration(0));
  EXPECT_EQ(next_base_delay(milliseconds(50), true, 6, 2), milliseconds(300));
  EXPECT_EQ(next_base_delay(Duration(0), true, (std::uint64_t{1} << 32) + 6, 2), milliseconds(300));
}

}  // namespace
}  // namespace vorn::lanbeacon
