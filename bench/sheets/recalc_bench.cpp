// A sheet of 100,000 rows: column A holds numbers and columns B to F hold formulas that read
// each other (B is a running total down the sheet, so the order spans all rows). The program
// writes it, loads it and recalculates it fully, then runs one whole verb on the file, and
// prints the milliseconds of each step: the best of a few rounds, since a busy machine makes
// single rounds noisy.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "host_api/host_api.hpp"
#include "sheets/formulas.hpp"
#include "sheets/grid_utils.hpp"
#include "sheets/vnss_engine.hpp"
#include "sheets/vnss_format.hpp"

using namespace vorn::sheets;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Processor time of the process so far: on a busy machine the wall-clock figures include
// waiting for a core, this does not.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Round {
  double serialize = 0, write = 0, read = 0, parse = 0, recalc = 0, cpu = 0, verb = 0, verb_cpu = 0;
  double total() const { return write + read + parse + recalc; }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  auto path =
      (std::filesystem::temp_directory_path() / ("vorn-bench-" + std::to_string(::getpid()) + ".vnss")).string();

  VnssMetadata meta{"vnss", 1, {"A", "B", "C", "D", "E", "F"}};
  std::vector<VnssRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string r = std::to_string(i + 1), prev = std::to_string(i);
    rows[i].id = vorn::host_api::host_api_new_id();
    auto& c = rows[i].cells;
    c.push_back(classify_cell_input(std::to_string(i % 1000) + ".5"));
    c.push_back(classify_cell_input(i == 0 ? "=A1" : "=A" + r + "+B" + prev));
    c.push_back(classify_cell_input("=B" + r + "*2"));
    c.push_back(classify_cell_input("=C" + r + "-A" + r));
    c.push_back(classify_cell_input("=D" + r + "/3&\"\""));
    c.push_back(classify_cell_input("=SUM(A" + r + ":D" + r + ")"));
  }

  Round best;
  std::size_t file_size = 0;
  std::string last_b;
  for (int k = 0; k < rounds; ++k) {
    Round round;
    double c0 = cpu_ms();
    auto t = Clock::now();
    auto text = serialize_vnss(meta, rows);
    round.serialize = ms_since(t);
    if (!text || !vorn::host_api::host_api_write_file(path, *text)) return 1;
    round.write = ms_since(t);
    file_size = text->size();
    text->clear();
    text->shrink_to_fit();

    t = Clock::now();
    auto data = vorn::host_api::host_api_read_file(path);
    round.read = ms_since(t);
    t = Clock::now();
    auto sheet = parse_vnss(*data);
    round.parse = ms_since(t);
    if (!sheet) {
      std::fprintf(stderr, "%s\n", sheet.error().c_str());
      return 1;
    }
    data->clear();
    data->shrink_to_fit();

    t = Clock::now();
    evaluate_sheet(sheet->rows);
    round.recalc = ms_since(t);
    round.cpu = cpu_ms() - c0;
    last_b = number_text(sheet->rows.back().cells[1].value.number);
    sheet.value().rows.clear();

    double c1 = cpu_ms();
    t = Clock::now();
    auto verb = vnss_set_cell(path, 0, 0, std::to_string(k));
    round.verb = ms_since(t);
    round.verb_cpu = cpu_ms() - c1;
    if (!verb) return 1;
    if (k == 0 || round.total() < best.total()) {
      double v = std::min(best.verb, round.verb), vc = std::min(best.verb_cpu, round.verb_cpu);
      best = round;
      if (k > 0) best.verb = v, best.verb_cpu = vc;
    } else {
      best.verb = std::min(best.verb, round.verb);
      best.verb_cpu = std::min(best.verb_cpu, round.verb_cpu);
    }
  }
  std::printf("rows %zu, formulas %zu, file %.1f MB, last running total %s; best of %d rounds:\n", n, n * 5,
              static_cast<double>(file_size) / 1e6, last_b.c_str(), rounds);
  std::printf("write %.0f ms (serialize %.0f), load %.0f ms (read %.0f, parse %.0f), recalculate %.0f ms\n", best.write,
              best.serialize, best.read + best.parse, best.read, best.parse, best.recalc);
  std::printf("written, loaded and fully recalculated: %.0f ms (processor time %.0f ms; goal 1500 ms)\n", best.total(),
              best.cpu);
  std::printf("one whole verb (lock, read, parse, change, recalculate, write): %.0f ms (processor time %.0f ms)\n",
              best.verb, best.verb_cpu);
  std::filesystem::remove(path);
  return 0;
}
