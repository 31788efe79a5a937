// Paging through a large JSON-lines file: builds the line index of a generated file (1 GiB by
// default; the size in MiB can be given as the first argument), then serves 200 random pages of
// 1,000 rows. Prints the index speed (cold and warm), the index size, the peak resident memory and
// the page times at p50 and p99. The file lives in the temporary folder and is deleted at the end.
//
// Targets: index >= 500 MB/s warm, a page < 20 ms, peak RSS within the index + 64 MiB.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands/jsonl.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void generate(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::string line;
  std::string block;
  std::uint64_t written = 0;
  std::uint64_t row = 0;
  while (written < bytes) {
    block.clear();
    while (block.size() < (1u << 20)) {
      const unsigned pad = unsigned(rng() % 120);
      line = "{\"id\":" + std::to_string(row++) + ",\"name\":\"row\",\"text\":\"" + std::string(pad, 'x') + "\"}\n";
      block += line;
    }
    out.write(block.data(), std::streamsize(block.size()));
    written += block.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const fs::path file = fs::temp_directory_path() / ("vorn-jsonl-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::printf("generating %llu MiB at %s\n", static_cast<unsigned long long>(mib), file.c_str());
  generate(file, mib << 20);
  const double size_mb = double(fs::file_size(file)) / 1e6;
  const long rss_before = peak_rss_kib();

  auto timed_index = [&](const char* what) {
    const auto start = Clock::now();
    auto index = vorn::desktop::commands::build_line_index(file);
    const double s = seconds_since(start);
    std::printf("index %-4s %8.1f MB/s (%.2f s)\n", what, size_mb / s, s);
    return index;
  };
  (void)timed_index("cold");
  auto index = timed_index("warm");
  if (!index) {
    std::fprintf(stderr, "index failed: %s\n", index.error().c_str());
    fs::remove(file);
    return 1;
  }
  const std::uint64_t rows = index->rows;
  const double index_mib = double(index->checkpoints.capacity() * sizeof(std::uint64_t)) / double(1 << 20);
  std::printf("rows %llu, index %.1f MiB\n", static_cast<unsigned long long>(rows), index_mib);

  std::mt19937_64 rng(7);
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t start_row = rng() % (rows > 1000 ? rows - 1000 : 1);
    const std::uint64_t end_row = std::min<std::uint64_t>(start_row + 1000, rows - 1);
    const auto t = Clock::now();
    auto window = vorn::desktop::commands::locate_lines(file, *index, start_row, end_row - start_row);
    auto page = window ? vorn::desktop::commands::read_rows(file, window->start, window->end)
                       : decltype(vorn::desktop::commands::read_rows(file, 0, 0))(std::unexpected(window.error()));
    ms.push_back(seconds_since(t) * 1000.0);
    if (!page || page->size() != end_row - start_row) {
      std::fprintf(stderr, "page %d failed\n", i);
      fs::remove(file);
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("page of 1000 rows: p50 %.3f ms, p99 %.3f ms\n", ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
  const double peak_mib = double(peak_rss_kib()) / 1024.0;
  std::printf("peak RSS %.1f MiB (before indexing %.1f MiB; index + 64 MiB = %.1f MiB over that)\n", peak_mib,
              double(rss_before) / 1024.0, index_mib + 64.0);
  fs::remove(file);
  return 0;
}
