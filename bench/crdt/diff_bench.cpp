// Cost of turning a new file text into document edits: the Myers diff alone, and the diff with
// its edits applied, for a 100 KiB text with a few scattered changes and with every tenth line
// rewritten.

#include <benchmark/benchmark.h>

#include <string>

#include "crdt/diff.hpp"
#include "crdt/document.hpp"
#include "util/log.hpp"

namespace {

std::string make_text(int lines, int every, const char* word) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += (every && i % every == 0) ? word : "an ordinary line of text";
    out += " number " + std::to_string(i) + "\n";
  }
  return out;
}

void BM_Diff(benchmark::State& state) {
  const int every = static_cast<int>(state.range(0));
  const auto a = vorn::crdt::utf8_to_scalars(make_text(3000, 0, ""));
  const auto b = vorn::crdt::utf8_to_scalars(make_text(3000, every, "a changed line"));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::crdt::diff_chars(a, b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(a.size()));
}
BENCHMARK(BM_Diff)->Arg(500)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ApplyDiffToDoc(benchmark::State& state) {
  vorn::log::set_level(vorn::log::Level::Warn);
  const int every = static_cast<int>(state.range(0));
  const std::string a = make_text(3000, 0, "");
  const std::string b = make_text(3000, every, "a changed line");
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = vorn::crdt::from_text(a);
    state.ResumeTiming();
    benchmark::DoNotOptimize(vorn::crdt::apply_diff_to_doc(doc, a, b));
  }
}
BENCHMARK(BM_ApplyDiffToDoc)->Arg(500)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
