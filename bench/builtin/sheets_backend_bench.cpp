// The Sheets back-end through the extension runner beside the native engine:
//   bench_builtin_sheets [ROWS]
// prints the time of "row list" (200 rows) and of one write that recalculates ROWS rows of five
// formulas each (100,000 by default), for both, with the ratio. Target: row list <= 50 ms. While
// the long request runs, the time so far is printed every ten seconds.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/builtin_seed.hpp"
#include "extensions/run.hpp"
#include "sheets_backend.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ROWS rows: two numbers and five formulas over them.
void write_sheet(const fs::path& path, long rows) {
  std::ofstream out(path);
  out << R"({"type":"vnss","version":1,"columns":["A","B","C","D","E","F","G"]})"
      << "\n";
  for (long r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    auto number = [](long v) {
      return R"({"value":{"type":"Number","value":)" + std::to_string(v) + R"(.0},"format":null,"raw_input":")" +
             std::to_string(v) + "\"}";
    };
    auto formula = [](const std::string& f) {
      return R"({"value":{"type":"Empty"},"format":null,"raw_input":")" + f + "\"}";
    };
    out << R"({"id":"row-)" << r << R"(","cells":[)" << number(r) << "," << number(2 * r) << ","
        << formula("=A" + n + "+B" + n) << "," << formula("=A" + n + "*B" + n) << "," << formula("=C" + n + "-D" + n)
        << "," << formula("=SUM(A" + n + ":B" + n + ")") << "," << formula("=E" + n + "/2") << "]}\n";
  }
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Prints "<what>: <n> s so far" every ten seconds until it is destroyed.
class Progress {
 public:
  explicit Progress(std::string what)
      : what_(std::move(what)), thread_([this] {
          const auto start = Clock::now();
          std::unique_lock<std::mutex> lock(mutex_);
          while (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
            std::printf("  %s: %.0f s so far\n", what_.c_str(), ms_since(start) / 1000);
            std::fflush(stdout);
          }
        }) {}
  ~Progress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100'000;
  char tmpl[] = "/tmp/vorn-bench-sheets-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl, extensions = dir / "data/extensions";
  (void)vorn::extensions::seed_extensions(extensions, vorn::extensions::builtin_extensions());
  vorn::extensions::RunOptions options;
  options.log = {stderr, stderr};
  // The interpreter takes minutes over a large sheet; the request's own limit would stop it.
  options.limits.time = std::chrono::hours(2);

  auto through_runner = [&](std::vector<std::string> request) {
    const std::string action = request.front();
    request.erase(request.begin());
    auto t = Clock::now();
    auto answer = vorn::extensions::execute_extension(extensions, "vorn--sheets", dir, action, request, options);
    double ms = ms_since(t);
    if (!answer) std::fprintf(stderr, "runner: %s\n", answer.error().c_str());
    return ms;
  };
  auto native = [&](const std::vector<std::string>& request) {
    auto t = Clock::now();
    (void)vorn::sheets_backend::run(request);
    return ms_since(t);
  };

  double fixed = 1e300;
  for (int i = 0; i < 3; ++i) fixed = std::min(fixed, through_runner({"sheet", "info", (dir / "none.txt").string()}));
  std::printf("a request that touches no file (the module's load and start): %.1f ms\n", fixed);

  const fs::path small_wasm = dir / "small-wasm.vnss", small_native = dir / "small-native.vnss";
  write_sheet(small_wasm, 200);
  write_sheet(small_native, 200);
  double list_wasm = 1e300, list_native = 1e300;
  for (int i = 0; i < 5; ++i) {
    list_wasm = std::min(list_wasm, through_runner({"row", "list", small_wasm.string()}));
    list_native = std::min(list_native, native({"row", "list", small_native.string()}));
  }
  std::printf("row list, 200 rows: back-end %.1f ms, native %.2f ms, ratio %.1f (target <= 50 ms)\n", list_wasm,
              list_native, list_wasm / list_native);

  const fs::path big_wasm = dir / "big-wasm.vnss", big_native = dir / "big-native.vnss";
  write_sheet(big_wasm, rows);
  write_sheet(big_native, rows);
  // One write recalculates every formula of the sheet.
  std::printf("recalculation, %ld rows x 5 formulas: through the runner...\n", rows);
  std::fflush(stdout);
  double recalc_wasm;
  {
    Progress progress("through the runner");
    recalc_wasm = through_runner({"cell", "set", big_wasm.string(), "0", "0", "7"});
  }
  double recalc_native = native({"cell", "set", big_native.string(), "0", "0", "7"});
  std::printf("recalculation, %ld rows x 5 formulas: back-end %.0f ms, native %.0f ms, ratio %.1f\n", rows, recalc_wasm,
              recalc_native, recalc_wasm / recalc_native);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
