#pragma once

// Work spread over a few threads for blocking jobs that go through many independent items.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::util {

// Runs `work(i)` for every i below `n` on up to `workers` threads, the calling one among them.
// `work` touches only what belongs to its index. An exception stops the others and is thrown on
// to the caller once every thread is done, as it would be from a loop on the calling thread.
template <typename Fn>
void for_each_index(std::size_t n, unsigned workers, const Fn& work) {
  constexpr std::size_t kBatch = 16;
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto run = [&] {
    try {
      for (;;) {
        const std::size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
        if (begin >= n) return;
        const std::size_t end = std::min(n, begin + kBatch);
        for (std::size_t i = begin; i < end; ++i) work(i);
      }
    } catch (...) {
      next.store(n, std::memory_order_relaxed);
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  const std::size_t threads = std::min<std::size_t>(std::max(workers, 1U), (n + kBatch - 1) / kBatch);
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the threads there are do the rest
    }
  }
  run();
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::util
