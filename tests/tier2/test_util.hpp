/*
 * Gives tests one shared runtime to run coroutines on, along with scoped folders and variables,
 * repeatable random bytes and whole-file reads and writes. A test hands a coroutine to `run`,
 * which blocks until it ends and reports a failed task as a test failure.
 */
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

namespace tier2_test {

// One runtime for the test program; block_on runs a coroutine on it from the test's thread.
inline vorn::runtime::Runtime& rt() {
  // Built on the first call. C++ initialises a function-local static once even when threads race
  // for it.
  static auto runtime = vorn::runtime::Runtime::create(vorn::runtime::RuntimeOptions{2, 4, nullptr}).value();
  return *runtime;
}

template <class T>
T run(asio::awaitable<T> task) {
  auto r = rt().block_on(std::move(task));
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return std::move(*r);
}
inline void run(asio::awaitable<void> task) {
  auto r = rt().block_on(std::move(task));
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

namespace fs = std::filesystem;

struct TempDir : vorn::test::TempDir {
  TempDir() : vorn::test::TempDir("vorn-tier2") {}
};

// Sets (or unsets, with nullopt) a variable for the life of the object.
using EnvVar = vorn::test::ScopedEnv;

// The same seed gives the same bytes on each platform, since the generator's output is fixed by
// the standard and values are laid out low byte first. With n = 11, one value fills bytes 0 to 7
// and the low bytes of three more fill 8 to 10.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(rng());
  return out;
}

inline void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, just like an empty file.
inline std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::optional<fs::path> shared_data() {
  const char* d = std::getenv("VORN_SHARED_DATA");
  if (d == nullptr || !fs::is_directory(d)) return std::nullopt;
  return fs::path(d);
}

}  // namespace tier2_test
