// A reconcile pass over a space of 100,000 small files: the first pass (every file new: ids,
// state files, content hashes, the manifest) and a second pass with nothing changed (the gate
// on modification time and size reads no file). Prints the milliseconds of each.
//
// Usage: bench_reconcile [files] [folder]   (defaults: 100000, a new temporary folder; the
// temporary folder follows TMPDIR, so TMPDIR=/dev/shm measures without the disk's flushes).

#include <stdlib.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  fs::path base;
  bool remove_base = false;
  if (argc > 2) {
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
  const fs::path root = base / "space";
  fs::create_directories(root / ".vorn");
  log::set_level(log::Level::Info);

  // 1,000 files per folder, each a short line of text.
  auto made = Clock::now();
  for (long i = 0; i < files; ++i) {
    const fs::path folder = root / ("folder-" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("note-" + std::to_string(i) + ".txt"), std::ios::binary) << "note number " << i << "\n";
  }
  std::printf("space: %ld files in %s (made in %.0f ms)\n", files, root.c_str(), ms_since(made));

  workspace::SpaceManifest manifest;
  manifest.space_id = "bench-space";

  auto start = Clock::now();
  double cpu_start = cpu_ms();
  auto first = watcher::reconcile_space(root, manifest);
  const double first_ms = ms_since(start);
  const double first_cpu = cpu_ms() - cpu_start;
  if (!first) {
    std::fprintf(stderr, "first pass refused: %s\n", first.error().message.c_str());
    return 1;
  }
  std::printf("first pass: %.0f ms (cpu %.0f ms), %zu events, %zu manifest entries\n", first_ms, first_cpu,
              first->size(), manifest.files.size());

  for (int round = 1; round <= 3; ++round) {
    start = Clock::now();
    cpu_start = cpu_ms();
    auto second = watcher::reconcile_space(root, manifest);
    const double second_ms = ms_since(start);
    const double second_cpu = cpu_ms() - cpu_start;
    if (!second) {
      std::fprintf(stderr, "second pass refused: %s\n", second.error().message.c_str());
      return 1;
    }
    std::printf("second pass (nothing changed), round %d: %.0f ms (cpu %.0f ms), %zu events\n", round, second_ms,
                second_cpu, second->size());
  }

  if (remove_base) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
