// Cost of turning a new file text into document edits: the Myers diff alone, and the diff with
// its edits applied, for a 100 KiB text with a few scattered changes and with every tenth line
// rewritten; and the diff of a wholesale rewrite of 1 MB and 10 MB (other words throughout),
// where the search runs out of its work budget (targets: 200 ms and 2 s).

#include <benchmark/benchmark.h>

#include <random>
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

// About `chars` characters of words over a-z in lines, the same for the same seed.
std::u32string rewrite_text(std::uint32_t seed, std::size_t chars) {
  std::mt19937 rng(seed);
  std::u32string out;
  out.reserve(chars + 16);
  while (out.size() < chars) {
    const std::size_t word = 2 + rng() % 8;
    for (std::size_t i = 0; i < word; ++i) out.push_back(static_cast<char32_t>(U'a' + rng() % 26));
    out.push_back(rng() % 9 == 0 ? U'\n' : U' ');
  }
  return out;
}

void BM_DiffWholesaleRewrite(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::u32string a = rewrite_text(1, size), b = rewrite_text(2, size);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::crdt::diff_chars(a, b));
  state.SetLabel(std::to_string(size / 1'000'000) + " MB");
}
BENCHMARK(BM_DiffWholesaleRewrite)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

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

// A peer's 200 KB file that shares nothing with ours but the letters, applied to our document.
void BM_ApplyWholesaleRewriteToDoc(benchmark::State& state) {
  vorn::log::set_level(vorn::log::Level::Warn);
  std::string a, b;
  for (char32_t c : rewrite_text(1, 200'000)) vorn::crdt::append_utf8(a, c);
  for (char32_t c : rewrite_text(2, 200'000)) vorn::crdt::append_utf8(b, c);
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = vorn::crdt::from_text(a);
    state.ResumeTiming();
    benchmark::DoNotOptimize(vorn::crdt::apply_diff_to_doc(doc, a, b));
  }
}
BENCHMARK(BM_ApplyWholesaleRewriteToDoc)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
