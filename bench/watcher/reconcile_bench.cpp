// A reconcile pass over a space of 100,000 files of 1-4 KiB of printable text in 1,000 folders:
// the first pass (every file new: ids, state files, content hashes, the manifest) and a second
// pass with nothing changed (the gate on modification time and size reads no file). Prints the
// milliseconds of each, the peak resident memory (VmHWM) and the load average.
//
// Usage: bench_reconcile [files] [folder] [workers] [rounds]   (defaults: 100000, a new temporary
// folder (also for "-"), one worker per core, 3 rounds of the second pass; the temporary folder
// follows TMPDIR, so TMPDIR=/dev/shm measures without the disk).

#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../support/spaces.hpp"
#include "util/log.hpp"
#include "watcher/reconciler.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this process (all threads), which a busy machine disturbs less than the wall clock.
static double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB.
static double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return 0;
}

static std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures survive a run stopped during the clean-up
  const long files = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  fs::path base;
  bool remove_base = false;
  if (argc > 2 && std::string(argv[2]) != "-" && argv[2][0] != '\0') {
    base = argv[2];
  } else {
    std::string tmpl = (fs::temp_directory_path() / "vorn-reconcile-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    base = tmpl;
    remove_base = true;
  }
  watcher::PassOptions options;
  if (argc > 3) options.workers = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const fs::path root = base / "space";
  fs::create_directories(root / ".vorn");
  log::set_level(log::Level::Info);

  // 1,000 folders (fewer for a small space), each file 1-4 KiB of printable text.
  auto made = Clock::now();
  bench::make_text_files(root, files);
  ::sync();
  std::printf("space: %ld files in %s (made in %.0f ms), load average %s\n", files, root.c_str(), ms_since(made),
              load_average().c_str());

  workspace::SpaceManifest manifest;
  manifest.space_id = "bench-space";

  auto start = Clock::now();
  double cpu_start = cpu_ms();
  const double rss_before = status_mib("VmRSS");
  auto first = watcher::reconcile_space(root, manifest, nullptr, options);
  const double first_ms = ms_since(start);
  const double first_cpu = cpu_ms() - cpu_start;
  if (!first) {
    std::fprintf(stderr, "first pass refused: %s\n", first.error().message.c_str());
    return 1;
  }
  std::printf(
      "first pass: %.0f ms (cpu %.0f ms), %zu events, %zu manifest entries; peak memory %.0f MiB (%.0f MiB "
      "before the pass)\n",
      first_ms, first_cpu, first->size(), manifest.files.size(), status_mib("VmHWM"), rss_before);

  const long rounds = argc > 4 ? std::max(1L, std::strtol(argv[4], nullptr, 10)) : 3;
  double fastest = 1e300, fastest_cpu = 1e300;
  for (int round = 1; round <= rounds; ++round) {
    start = Clock::now();
    cpu_start = cpu_ms();
    auto second = watcher::reconcile_space(root, manifest, nullptr, options);
    const double second_ms = ms_since(start);
    const double second_cpu = cpu_ms() - cpu_start;
    if (!second) {
      std::fprintf(stderr, "second pass refused: %s\n", second.error().message.c_str());
      return 1;
    }
    std::printf("second pass (nothing changed), round %d: %.0f ms (cpu %.0f ms), %zu events\n", round, second_ms,
                second_cpu, second->size());
    fastest = std::min(fastest, second_ms);
    fastest_cpu = std::min(fastest_cpu, second_cpu);
  }
  std::printf("second pass fastest of %ld: %.0f ms (cpu %.0f ms)\n", rounds, fastest, fastest_cpu);

  std::printf("peak memory (VmHWM): %.0f MiB; load average %s\n", status_mib("VmHWM"), load_average().c_str());
  if (remove_base) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
