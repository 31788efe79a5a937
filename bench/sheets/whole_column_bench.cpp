// Whole-column formulas: ROWS rows (default 16,000) that each read a whole column, in two
// sheets: every row of column A holds =COUNT(A:A) (all on one cycle), and column A holds
// numbers while column B holds =COUNT(A:A). Each sheet is recalculated once and the program
// prints the milliseconds, the size of the dependency graph and the peak resident memory of
// the process so far (the ordering graph must stay linear in the sheet).
//
//   bench_sheets_whole_column [ROWS]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "sheets/grid_utils.hpp"
#include "sheets/vnss_engine.hpp"

using namespace vorn::sheets;

namespace {

// VmHWM of /proc/self/status, in MiB.
double peak_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void run(const char* name, std::vector<VnssRow> rows) {
  RecalcStats stats;
  auto t = std::chrono::steady_clock::now();
  evaluate_sheet(rows, kRecalcKeptNodes, &stats);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  std::printf("%-28s %8zu rows %10.1f ms %10zu nodes %10zu edges %8.1f MiB peak\n", name, rows.size(), ms, stats.nodes,
              stats.edges, peak_mib());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::stoul(argv[1]) : 16000;
  std::printf("before: %.1f MiB peak\n", peak_mib());
  {
    std::vector<VnssRow> rows(n);
    for (auto& row : rows) row.cells.push_back(classify_cell_input("=COUNT(A:A)"));
    run("=COUNT(A:A) in column A", std::move(rows));
  }
  {
    std::vector<VnssRow> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
      rows[i].cells.push_back(classify_cell_input(std::to_string(i)));
      rows[i].cells.push_back(classify_cell_input("=COUNT(A:A)"));
    }
    run("numbers, =COUNT(A:A) in B", std::move(rows));
  }
  return 0;
}
