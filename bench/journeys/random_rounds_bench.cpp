// The random rounds of tests/journeys/random_rounds.hpp for as many seeds and rounds as asked:
// every round prints its time and, when it failed, each check that failed with what it found
// (the paths the devices hold differently, the echo lines, the lost lines, ...). A seed whose
// round failed stops there (the next rounds would start from a broken state); the others go on.
// Ends with the failed rounds per check.
//
//   bench_random_rounds [--devices 2|3] [--seeds N] [--first-seed S] [--rounds R]
//   (defaults: 2 devices, 5 seeds from 1, 5 rounds each)
//
// VORN_JOURNEY_KEEP=<folder> keeps the logs and spaces of the seeds that failed.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "random_rounds.hpp"

namespace vorn::journey {
namespace {

struct Plan {
  int devices = 2;
  int seeds = 5;
  std::uint64_t first_seed = 1;
  int rounds = 5;
};
Plan g_plan;
std::map<std::string, int> g_failed_by_check;
int g_rounds_played = 0, g_rounds_failed = 0;

class SeedRounds : public RandomRounds {
 public:
  explicit SeedRounds(std::uint64_t seed) : seed_(seed) {}
  void TestBody() override {
    ASSERT_NO_FATAL_FAILURE(line_up(g_plan.devices, seed_));
    for (int round = 0; round < g_plan.rounds; ++round) {
      const RoundReport report = play_round(round);
      ++g_rounds_played;
      std::printf("devices %d, seed %llu, %s (%.1f s)\n", g_plan.devices, static_cast<unsigned long long>(seed_),
                  report.text().c_str(), report.seconds);
      std::fflush(stdout);
      if (report.ok()) continue;
      ++g_rounds_failed;
      std::set<std::string> checks;
      for (const auto& f : report.failures) checks.insert(f.check);
      for (const auto& c : checks) ++g_failed_by_check[c];
      ADD_FAILURE() << "seed " << seed_ << " failed in round " << round;
      return;
    }
  }

 private:
  std::uint64_t seed_;
};

}  // namespace
}  // namespace vorn::journey

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using vorn::journey::g_plan;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long long value = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--devices") == 0) g_plan.devices = static_cast<int>(std::clamp(value, 2ll, 3ll));
    else if (std::strcmp(argv[i], "--seeds") == 0) g_plan.seeds = static_cast<int>(std::max(value, 1ll));
    else if (std::strcmp(argv[i], "--first-seed") == 0) g_plan.first_seed = static_cast<std::uint64_t>(value);
    else if (std::strcmp(argv[i], "--rounds") == 0) g_plan.rounds = static_cast<int>(std::max(value, 1ll));
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  for (int s = 0; s < g_plan.seeds; ++s) {
    const std::uint64_t seed = g_plan.first_seed + static_cast<std::uint64_t>(s);
    ::testing::RegisterTest("RandomRounds", ("Seed" + std::to_string(seed)).c_str(), nullptr, nullptr, __FILE__,
                            __LINE__,
                            [seed]() -> vorn::journey::SeedRounds* { return new vorn::journey::SeedRounds(seed); });
  }
  const int status = RUN_ALL_TESTS();
  std::printf("%d of %d rounds failed", vorn::journey::g_rounds_failed, vorn::journey::g_rounds_played);
  for (const auto& [check, n] : vorn::journey::g_failed_by_check) std::printf("; %s: %d", check.c_str(), n);
  std::printf("\n");
  return status;
}
