// Edit latency through two real console daemons: an edit written on A's disk, timed until B's
// disk holds its bytes, and the same from B to A. Each edit waits for the one before to land and
// settle, so a run of 50 each way takes a few minutes.
// Prints the median and p99 of each direction (milliseconds) and the machine's load.
//
//   bench_console_journey [--edits N]   (default 50 each way)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "journey.hpp"

namespace vorn::journey {
namespace {

int g_edits = 50;

double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(at, ms.size() - 1)];
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

class ConsoleJourney : public Journey {
 protected:
  // Writes `text` on `from` and waits, polling every millisecond, for `to` to hold it: the time.
  std::optional<double> timed_edit(Device& from, Device& to, const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    write(from, "bench.md", text);
    const auto end = start + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      if (read(to, "bench.md") == text) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
};

TEST_F(ConsoleJourney, EditToBytesOnThePeersDisk) {
  Device& a = add_device("a");
  Device& b = add_device("b");
  knows(a, b);
  create_space(a, "bench");
  write(a, "bench.md", "start\n");
  serve(a, a.space);
  serve(b);
  pair(b, a);
  accept_offer(b, a, b.home / "space");
  ASSERT_TRUE(arrives(b, "bench.md", "start\n"));
  std::string text = "start\n";
  for (auto [from, to] : {std::pair<Device*, Device*>{&a, &b}, std::pair<Device*, Device*>{&b, &a}}) {
    settle(*from);
    std::vector<double> ms;
    for (int i = 0; i < g_edits; ++i) {
      text += "edit " + std::to_string(i) + " on " + from->name + "\n";
      auto took = timed_edit(*from, *to, text);
      ASSERT_TRUE(took) << "edit " << i << " from " << from->name << " never arrived";
      ms.push_back(*took);
      // The next edit comes once the receiver's log is still (its sync work for this one is
      // over), so that each figure is one edit's road alone.
      settle(*to);
    }
    std::printf("%s -> %s: %d edits, median %.0f ms, p99 %.0f ms, max %.0f ms (load %s)\n", from->name.c_str(),
                to->name.c_str(), g_edits, percentile(ms, 0.5), percentile(ms, 0.99),
                *std::max_element(ms.begin(), ms.end()), load_average().c_str());
  }
  oracle({&a, &b});
}

}  // namespace
}  // namespace vorn::journey

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--edits") == 0) vorn::journey::g_edits = std::max(1, std::atoi(argv[i + 1]));
  return RUN_ALL_TESTS();
}
