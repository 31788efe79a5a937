// Random rounds of changes on every device of a line of real daemons with real watchers, each
// round ending in quiescence and the checks of random_rounds.hpp. Each seed is a test of its own;
// VORN_CONVERGE_SEED replays one (the failure names it), VORN_CONVERGE_ROUNDS plays more rounds.

#include "random_rounds.hpp"

namespace vorn::journey {
namespace {

class Converge : public RandomRounds, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  void play(int devices) {
    const std::uint64_t seed = converge_seed(GetParam());
    SCOPED_TRACE("VORN_CONVERGE_SEED=" + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(line_up(devices, seed));
    const int rounds = converge_rounds(4);
    for (int round = 0; round < rounds; ++round) {
      const RoundReport report = play_round(round);
      ASSERT_TRUE(report.ok()) << report.text();
    }
  }
};

using TwoDevices = Converge;

TEST_P(TwoDevices, ConvergeAfterEveryRound) { play(2); }

INSTANTIATE_TEST_SUITE_P(Seed, TwoDevices, ::testing::Values(1u, 2u, 3u));

// Three devices in a line still fail some rounds (a rename or a folder's creation relayed through
// the middle device): `bench_random_rounds --devices 3` plays them and lists what fails.

}  // namespace
}  // namespace vorn::journey
