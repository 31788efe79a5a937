// Updates that arrive far ahead of their history, one client each: a GC struct at clock 1 of
// a new client (it waits for clock 0 as a pending struct), and a deletion of clock 0 of a new
// client (it waits in the pending delete set). Prints the cost per update for growing counts,
// then the time of one update with the history that lets them all in; the first stays flat when keeping
// pending parts costs what the update touches.
//
//   ycrdt_far_ahead_bench [MAX_UPDATES]   (default 32000; counts 4000, 8000, ... up to it)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ycrdt/ycrdt.hpp"

namespace {
using vorn::ycrdt::Bytes;
using vorn::ycrdt::Doc;

void put_varuint(Bytes& b, std::uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
}

// One GC struct [clock, clock + 1) of `client`, no delete set.
Bytes gc_at(std::uint64_t client, std::uint64_t clock) {
  Bytes b{1, 1};
  put_varuint(b, client);
  put_varuint(b, clock);
  b.push_back(0);
  b.push_back(1);
  b.push_back(0);
  return b;
}

// No structs, a delete set of clock 1 of `client`.
Bytes delete_of(std::uint64_t client) {
  Bytes b{0, 1};
  put_varuint(b, client);
  b.push_back(1);
  b.push_back(1);
  b.push_back(1);
  return b;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  std::size_t max = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32000;
  std::printf("%-10s %8s %10s %12s %12s %14s\n", "kind", "updates", "bytes/upd", "pending_ms", "us/update",
              "history_ms");
  for (int deletions = 0; deletions < 2; ++deletions) {
    for (std::size_t n = 4000; n <= max; n *= 2) {
      std::vector<Bytes> ahead;
      for (std::size_t i = 0; i < n; ++i) ahead.push_back(deletions ? delete_of(1000 + i) : gc_at(1000 + i, 1));
      Doc doc(1);
      auto t0 = std::chrono::steady_clock::now();
      for (const Bytes& u : ahead)
        if (!doc.apply_update(u).ok()) {
          std::fprintf(stderr, "update refused\n");
          return 1;
        }
      double pending_ms = ms_since(t0);
      if (!doc.has_pending()) {
        std::fprintf(stderr, "nothing waits\n");
        return 1;
      }
      // the missing history of every client in one update: clocks [0, 2) for the deletions,
      // clock 0 for the GC structs
      Bytes history;
      put_varuint(history, n);
      for (std::size_t i = n; i-- > 0;) {
        history.push_back(1);
        put_varuint(history, 1000 + i);
        history.push_back(0);
        history.push_back(0);
        history.push_back(deletions ? 2 : 1);
      }
      history.push_back(0);
      auto t1 = std::chrono::steady_clock::now();
      if (!doc.apply_update(history).ok()) {
        std::fprintf(stderr, "the history was refused\n");
        return 1;
      }
      double fill_ms = ms_since(t1);
      if (doc.has_pending()) {
        std::fprintf(stderr, "the pending parts did not all get in\n");
        return 1;
      }
      std::printf("%-10s %8zu %10zu %12.1f %12.2f %14.1f\n", deletions ? "deletions" : "structs", n, ahead[0].size(),
                  pending_ms, pending_ms * 1000.0 / static_cast<double>(n), fill_ms);
      std::fflush(stdout);
    }
  }
  return 0;
}
