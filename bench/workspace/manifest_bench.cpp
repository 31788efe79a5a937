// Load-modify-save of a space manifest of 100,000 files under its lock. Prints the milliseconds
// of each step for a few rounds, their medians, the peak resident memory (VmHWM) and the load
// average. Usage: bench_manifest [folder] (default: the temporary folder; /dev/shm measures
// without the disk).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "workspace/manifest.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

// Builds a large manifest in memory, saves it once as the starting state, and then repeats a full
// cycle on it: take the lock, load, change two things, save. Each round works on what the round
// before it saved. Wall time comes from the steady clock and CPU time from the calling thread,
// read side by side around the load, the save and the whole round. The wall times go into three
// vectors, whose medians are printed after the last round.
static double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread, which a busy machine disturbs less than the wall clock.
static double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds are joined into milliseconds: 2 s and 500000000 ns give 2500.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

static double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the label; strtod then passes over the blanks and stops at the
    // unit. The kernel gives kB, so 204800 becomes 200 MiB. Without such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

static std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Takes a copy, so sorting leaves the caller's round order alone. The list must not be empty. Five
// values give index 2, the middle one; an even count gives the upper of the two middle ones.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures survive a run stopped during the clean-up
  constexpr int kFiles = 100000;
  constexpr int kRounds = 5;
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path root = base / ("vorn-manifest-bench-" + platform::uuid_v4());
  fs::create_directories(root);

  workspace::SpaceManifest m;
  m.space_id = platform::uuid_v4();
  for (int i = 0; i < kFiles; ++i) {
    // The remainder spreads the files evenly, 1000 to a folder: file 12345 goes to
    // notes/folder-45. The number in the name keeps each path unique.
    std::string path = "notes/folder-" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".md";
    auto h = util::sha256(path);
    std::string hex = util::to_hex(std::span<const std::uint8_t>(h));
    workspace::FileMeta f;
    f.size = static_cast<std::uint64_t>(1000 + i);
    f.updated_at = 1700000000 + static_cast<std::uint64_t>(i);
    f.fast_hash = hex;
    f.last_known_hash = hex;
    f.crdt_id = workspace::SpaceManifest{}.space_id + "3f9a1c2e-" + std::to_string(1000000000 + i);
    f.content_hash = hex;
    m.files.emplace(std::move(path), std::move(f));
  }
  for (int i = 0; i < 1000; ++i)
    m.deleted["gone/" + std::to_string(i) + ".md"] = {"", 1700000000, {"peer-a", "peer-b"}};
  if (!m.save(root)) {
    std::fprintf(stderr, "setup save failed\n");
    return 1;
  }
  std::printf("manifest of %d files: %.1f MB\n", kFiles,
              static_cast<double>(fs::file_size(workspace::manifest_path(root))) / 1e6);

  std::vector<double> totals, loads, saves;
  for (int round = 1; round <= kRounds; ++round) {
    double c0 = cpu_ms();
    auto t0 = Clock::now();
    // The lock object lives until the end of the loop body, so it spans the load, the change and
    // the save.
    auto lock = workspace::ManifestLock::acquire(root);
    double t_lock = ms_since(t0);
    auto t1 = Clock::now();
    double c1 = cpu_ms();
    auto loaded = workspace::SpaceManifest::load_or_new(root, m.space_id);
    double t_load = ms_since(t1);
    double c_load = cpu_ms() - c1;
    // Checked after the load's clocks have been read, so the test adds nothing to the load figure.
    if (!lock || !loaded) {
      std::fprintf(stderr, "lock or load failed\n");
      return 1;
    }
    auto t2 = Clock::now();
    loaded->files["round-" + std::to_string(round) + ".md"] = workspace::FileMeta{1, 2, "h", "h", "id", ""};
    loaded->record_deletion("notes/folder-1/file-" + std::to_string(round) + ".md", std::nullopt, 1700000000);
    double t_modify = ms_since(t2);
    auto t3 = Clock::now();
    double c3 = cpu_ms();
    auto saved = loaded->save(root);
    double t_save = ms_since(t3);
    double c_save = cpu_ms() - c3;
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().message.c_str());
      return 1;
    }
    // Measured from before the lock, so it also holds the lock time and the small gaps between
    // steps, and comes out a little above the sum of the parts.
    double total = ms_since(t0);
    double c_total = cpu_ms() - c0;
    totals.push_back(total);
    loads.push_back(t_load);
    saves.push_back(t_save);
    std::printf(
        "round %d: lock %.2f ms, load %.1f ms (cpu %.1f), modify %.3f ms, save %.1f ms (cpu %.1f), total %.1f ms "
        "(cpu %.1f)\n",
        round, t_lock, t_load, c_load, t_modify, t_save, c_save, total, c_total);
  }
  // Each median is taken on its own and may come from a different round, so load and save need not
  // add up to the total.
  std::printf("median load %.1f ms, save %.1f ms, load-modify-save %.1f ms; peak memory %.0f MiB; load average %s\n",
              median(loads), median(saves), median(totals), peak_mib(), load_average().c_str());
  std::error_code ec;
  // Setting KEEP to any value, even an empty one, leaves the folder in place and prints its path.
  if (!std::getenv("KEEP")) fs::remove_all(root, ec);
  else std::printf("%s\n", root.c_str());
  return 0;
}
