// Moves 1 GiB (or the byte count given as the first argument) over one QUIC connection on
// loopback and prints the rate and the CPU time used. Each endpoint runs on its own thread.

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "peernet/quic.hpp"

using namespace vorn::peernet;

namespace {

// User plus system time of all threads in the process, so a difference of two readings covers both
// endpoints.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts the calling thread only, so each endpoint's thread has to call it itself, after its
// `run()` returns.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The same `n` gives the same key on each run; the endpoints pass different values so that their
// keys differ.
SecretKey secret(std::uint8_t n) {
  SecretKey s;
  s.seed.fill(n);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  asio::io_context io_a, io_b;
  // The guards keep `run()` from returning while a context has nothing to do, as before the first
  // coroutine is spawned.
  auto work_a = asio::make_work_guard(io_a);
  auto work_b = asio::make_work_guard(io_b);
  QuicConfig cfg;
  // Port 0 lets the system choose a free port; the one chosen is read back through `local_address`
  // below.
  cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto a = make_quic_endpoint(io_a.get_executor(), secret(1), {"bench/1"}, cfg);
  auto b = make_quic_endpoint(io_b.get_executor(), secret(2), {"bench/1"}, cfg);
  if (!a || !b) {
    std::fprintf(stderr, "endpoint: %s\n", (!a ? a.error() : b.error()).message.c_str());
    return 1;
  }
  // The dial names only the key of `b`, so `a` must first be told which address belongs to it.
  auto src = (*a)->address_lookup()->add_source("static");
  src->publish((*b)->key(), {PeerAddress{*local_address(**b)}});

  double cpu_a = 0, cpu_b = 0;
  std::thread ta([&] {
    io_a.run();
    cpu_a = thread_cpu();
  });
  std::thread tb([&] {
    io_b.run();
    cpu_b = thread_cpu();
  });

  // Each path of the receiver sets this once, with 0 when accepting fails, so that the main thread
  // waiting on it is released.
  std::promise<std::uint64_t> received;
  asio::co_spawn(
      io_b,
      [&]() -> asio::awaitable<void> {
        auto inc = co_await (*b)->accept();
        if (!inc) co_return received.set_value(0);
        auto c = co_await (*inc)->accept();
        if (!c) co_return received.set_value(0);
        auto s = co_await (*c)->accept_uni();
        if (!s) co_return received.set_value(0);
        std::vector<std::uint8_t> buf(1 << 20);
        std::uint64_t got = 0;
        for (;;) {
          auto n = co_await (*s)->read_some(buf);
          // An error and the end of the stream both end the loop; a transfer cut short shows as
          // `got` below `total` and makes the exit code 1.
          if (!n || *n == 0) break;
          got += *n;
        }
        // The count must be handed over before waiting for the close: the main thread closes the
        // connection only after it has the count, so the other order would leave both waiting.
        received.set_value(got);
        co_await (*c)->closed();
      },
      asio::detached);

  auto conn = asio::co_spawn(
                  io_a,
                  [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
                    auto c = co_await (*a)->dial((*b)->key(), "bench/1");
                    if (!c) {
                      std::fprintf(stderr, "dial: %s\n", c.error().message.c_str());
                      co_return nullptr;
                    }
                    co_return *c;
                  },
                  asio::use_future)
                  .get();
  if (!conn) return 1;

  // Read once the connection is up, so the handshake is in neither the time nor the processor
  // figure.
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      io_a,
      [&]() -> asio::awaitable<void> {
        auto s = co_await conn->open_uni();
        if (!s) co_return;
        std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
        for (std::uint64_t sent = 0; sent < total;) {
          // The last piece may be smaller: 1,572,864 bytes go out as 1,048,576 and then 524,288.
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
          if (!co_await (*s)->write_all(std::span(chunk.data(), n))) co_return;
          sent += n;
        }
        (void)co_await (*s)->finish();
      },
      asio::detached);
  // Waits for the receiver's count, not the sender's last write, so the time runs until the data
  // has been read.
  std::uint64_t got = received.get_future().get();
  auto t1 = std::chrono::steady_clock::now();
  double cpu1 = cpu_seconds();

  conn->close(0, "done");
  conn.reset();
  // Both closes need their context's thread still running, so the guards are released and the
  // contexts stopped only afterwards.
  asio::co_spawn(io_a, (*a)->close(), asio::use_future).get();
  asio::co_spawn(io_b, (*b)->close(), asio::use_future).get();
  work_a.reset();
  work_b.reset();
  io_a.stop();
  io_b.stop();
  // The threads store `cpu_a` and `cpu_b` as they end, so the values may be read only after the
  // joins.
  ta.join();
  tb.join();

  double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("bytes: %llu of %llu\n", static_cast<unsigned long long>(got), static_cast<unsigned long long>(total));
  std::printf("time: %.3f s\n", secs);
  // Bytes times 8 over seconds, in units of 1e9 bits: 1 GiB in 2 s gives 4.295.
  std::printf("rate: %.3f Gbit/s\n", static_cast<double>(got) * 8 / secs / 1e9);
  std::printf("cpu: %.3f s (process, during the transfer); sender thread %.3f s, receiver thread %.3f s (whole run)\n",
              cpu1 - cpu0, cpu_a, cpu_b);
  return got == total ? 0 : 1;
}
