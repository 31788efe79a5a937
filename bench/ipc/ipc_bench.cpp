// Round trips over the control channel: a leader and a follower on one temporary data
// directory (in one process, over the real socket), 10,000 GetSyncStatus requests from the
// follower, one at a time. Prints the median and the 99th percentile in microseconds.
//
//   bench_ipc [round trips]

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/process_coordinator.hpp"
#include "core/transport.hpp"
#include "runtime/runtime.hpp"

using namespace vorn;

namespace {

// Returns one time per measured request, or an empty list when the two coordinators don't end up
// as leader and follower. The path is taken by value because the coroutine can outlive the
// caller's temporary.
asio::awaitable<std::vector<double>> measure(std::filesystem::path data_dir, int count) {
  auto leader_core = core::make_vorn_core(data_dir, {}, nullptr);
  auto follower_core = core::make_vorn_core(data_dir, {}, nullptr);
  core::ProcessCoordinator leader(leader_core);
  core::ProcessCoordinator follower(follower_core);
  std::vector<double> micros;
  // The leader must finish coordinating before the follower begins, or the roles checked below
  // could come out the other way round.
  auto led = co_await leader.coordinate();
  auto followed = co_await follower.coordinate();
  if (!led || !followed || !leader.is_leader() || follower.is_leader()) {
    std::fprintf(stderr, "coordination failed\n");
    co_return micros;
  }
  auto transport = follower.transport();
  micros.reserve(static_cast<std::size_t>(count));
  // The first 100 requests are sent but not recorded, so a count of 10,000 sends 10,100.
  for (int i = 0; i < count + 100; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await transport->execute(core::CommandRequest::GetSyncStatus{});
    const auto end = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "request failed: %s\n", r.error().display().c_str());
      // Leaves the loop instead of returning, so the leader is still shut down and the times
      // gathered so far are kept.
      break;
    }
    if (i >= 100) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());  // warmed up
  }
  co_await leader.shutdown();
  co_return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  spdlog::set_level(spdlog::level::warn);
  char tmpl[] = "/tmp/vorn-bench-ipc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path root = tmpl;
  const std::filesystem::path run_dir = root / "run";
  // The runtime folder is private to this run and open to its owner only, as the XDG rules ask.
  // The variable has to be set before the runtime starts and the cores are made.
  std::filesystem::create_directories(run_dir);
  ::chmod(run_dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  auto rt = runtime::Runtime::create();
  if (!rt) return 1;
  auto micros = (*rt)->block_on(measure(root / "data", count));
  (*rt)->shutdown();
  // Cleaning up comes before the result is checked, so a failed run removes its folder too.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (!micros || micros->empty()) return 1;
  auto& v = *micros;
  std::sort(v.begin(), v.end());
  const double median = v[v.size() / 2];
  // With 10,000 sorted times this is index 9,900, and the median above is index 5,000.
  const double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  std::printf("GetSyncStatus round trips: %zu\nmedian: %.1f us\np99: %.1f us\n", v.size(), median, p99);
  return 0;
}
