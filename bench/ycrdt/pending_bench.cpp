// Applies typing updates of one peer that arrive before the first of them, so that all but
// that one wait as pending structs, then the first, which lets them all in. Prints the time
// per update for growing counts: it stays flat when keeping pending structs is linear.
//
//   ycrdt_pending_bench [MAX_UPDATES]   (default 16000; counts 2000, 4000, ... up to it)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ycrdt/ycrdt.hpp"

namespace {
using vorn::ycrdt::Bytes;
using vorn::ycrdt::Doc;

std::vector<Bytes> typing(std::size_t n) {
  Doc src(300);
  std::vector<Bytes> out;
  src.observe_updates([&](const Bytes& u, const vorn::ycrdt::TransactionInfo&) { out.push_back(u); });
  for (std::size_t i = 0; i < n; ++i)
    (void)src.get_text("content").insert(i, std::string(1, static_cast<char>('a' + i % 26)));
  return out;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  std::size_t max = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16000;
  std::printf("%8s %10s %12s %12s %14s %10s\n", "updates", "bytes/upd", "pending_ms", "us/update", "fill_gap_ms",
              "reversed");
  for (int reversed = 0; reversed < 2; ++reversed) {
    for (std::size_t n = 2000; n <= max; n *= 2) {
      std::vector<Bytes> ups = typing(n);
      std::size_t bytes = 0;
      for (const Bytes& u : ups) bytes += u.size();
      Doc doc(1);
      auto t0 = std::chrono::steady_clock::now();
      for (std::size_t k = 1; k < n; ++k) {
        const Bytes& u = reversed ? ups[n - k] : ups[k];
        if (!doc.apply_update(u).ok()) {
          std::fprintf(stderr, "update %zu refused\n", k);
          return 1;
        }
      }
      double pending_ms = ms_since(t0);
      auto t1 = std::chrono::steady_clock::now();
      if (!doc.apply_update(ups[0]).ok() || doc.has_pending() || doc.get_text("content").byte_length() != n) {
        std::fprintf(stderr, "the pending updates did not all get in\n");
        return 1;
      }
      double fill_ms = ms_since(t1);
      std::printf("%8zu %10.1f %12.1f %12.2f %14.1f %10s\n", n, static_cast<double>(bytes) / static_cast<double>(n),
                  pending_ms, pending_ms * 1000.0 / static_cast<double>(n - 1), fill_ms, reversed ? "yes" : "no");
    }
  }
  return 0;
}
