// A device that only stores files by content and serves their chunks, for tests and benchmarks
// that need the chunk server in another process:
//
//   tier2_peer --seed N --port P --store DIR --trust HEX [--delay-ms D]
//              [--store-file FILE --manifest-out PATH]
//
// With --store-file it first cuts FILE into DIR and writes the chunk list to PATH, printing
// "stored <seconds> <cpu seconds>". It then prints "ready <endpoint id>" and serves until killed.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "peernet/quic.hpp"
#include "runtime/runtime.hpp"
#include "sync/blobs/chunk_server.hpp"
#include "sync/blobs/storage.hpp"

using namespace vorn;
using namespace vorn::sync::tier2;

namespace {

// Counts user and system time of the whole process, so the difference of two readings includes the
// work of other threads. For example, 1 s 500000 us of user time and 250000 us of system time give
// 1 + 0.75 = 1.75.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads wait `delay` first: a slow peer.
class SlowStore final : public StoreBackend {
 public:
  SlowStore(StoreHandle inner, std::chrono::milliseconds delay) : inner_(std::move(inner)), delay_(delay) {}
  std::expected<void, StoreError> write(std::string_view k, util::ByteView v) override { return inner_.write(k, v); }
  std::expected<util::Bytes, StoreError> read(std::string_view k) override {
    // Blocks the calling thread, as the back-end interface is synchronous. The wait comes before
    // the lookup, so a missing key is slow too.
    std::this_thread::sleep_for(delay_);
    return inner_.read(k);
  }
  std::expected<bool, StoreError> exists(std::string_view k) override { return inner_.exists(k); }
  std::expected<std::uint64_t, StoreError> stat(std::string_view k) override { return inner_.stat(k); }
  std::expected<std::vector<StoreEntry>, StoreError> list() override { return inner_.list(); }
  std::expected<void, StoreError> remove(std::string_view k) override { return inner_.remove(k); }
  std::string describe() const override { return inner_.describe(); }

 private:
  StoreHandle inner_;
  std::chrono::milliseconds delay_;
};

// The values used when a flag is not given. An empty `store_file` means that nothing is cut first,
// and port 0 lets the system pick a free one.
struct Options {
  int seed = 1;
  unsigned short port = 0;
  std::string store, trust, store_file, manifest_out;
  int delay_ms = 0;
};

// Gives the exit code: 2 when the store cannot be opened, 3 when the file cannot be cut, 4 when
// the endpoint cannot be made, 0 once accepting ends. The options are taken by value so that the
// coroutine keeps its own copy while it is suspended.
asio::awaitable<int> serve(Options o) {
  auto local = open_local_store(LocalStoreConfig{o.store});
  if (!local) {
    std::cerr << local.error() << "\n";
    co_return 2;
  }
  StoreHandle store = *local;
  if (!o.store_file.empty()) {
    BlobStore blob;
    blob.store = store;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    auto hashes = co_await store_file_chunks(blob, o.store_file);
    if (!hashes) {
      std::cerr << hashes.error() << "\n";
      co_return 3;
    }
    // Taken before the list is written, so the wall time covers cutting and storing alone. The CPU
    // time is read in the print below and includes writing the list.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ofstream out(o.manifest_out, std::ios::binary | std::ios::trunc);
    // Raw hashes end to end with no header: three chunks give 96 bytes, and chunk n starts at byte
    // 32 * n.
    for (const auto& h : *hashes) out.write(reinterpret_cast<const char*>(h.data()), 32);
    // Closed before `stored` is printed, so a process that waits for that line finds the whole
    // list on disk.
    out.close();
    std::printf("stored %.3f %.3f\n", secs, cpu_seconds() - c0);
    // Output to a pipe is buffered, and this process goes on serving, so without the flush the
    // waiting process would see nothing.
    std::fflush(stdout);
  }
  // Wrapped only after the file is stored, so the delay does not enter the times printed above.
  if (o.delay_ms > 0) store = StoreHandle(std::make_shared<SlowStore>(store, std::chrono::milliseconds(o.delay_ms)));

  peernet::SecretKey secret;
  // Each byte of the seed takes the low eight bits of the number, so a seed of 258 gives the same
  // identity as 2.
  secret.seed.fill(static_cast<std::uint8_t>(o.seed));
  peernet::QuicConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), o.port);
  std::vector<std::string> protocols{std::string(peernet::kTier2Protocol)};
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = peernet::make_quic_endpoint(executor, secret, protocols, config);
  if (!endpoint) {
    std::cerr << endpoint.error().message << "\n";
    co_return 4;
  }
  auto trusted = std::make_shared<PeerIdSet>();
  (*trusted->try_lock())->insert(o.trust);
  // Stays empty, so no peer counts as disconnected.
  auto disconnected = std::make_shared<PeerIdSet>();
  // Printed once the endpoint exists and the accepted peer is in its set, so whoever waits for the
  // line can connect at once.
  std::printf("ready %s\n", (*endpoint)->id().c_str());
  std::fflush(stdout);
  for (;;) {
    auto incoming = co_await (*endpoint)->accept();
    if (!incoming) co_return 0;
    auto connection = co_await (*incoming)->accept();
    // A connection that fails while being accepted is dropped and the loop goes on. Only the end
    // of `accept` itself stops the server.
    if (!connection) continue;
    ChunkServer server{std::filesystem::path(), *connection, trusted, disconnected, store, ChunkIo{}};
    // Spawned and not awaited, so a long transfer does not keep the next peer waiting.
    runtime::spawn(serve_tier2_connection(std::move(server)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Flags are taken in pairs and `i + 1 < argc` keeps the value in range. A last flag without a
  // value is ignored, and so is an unknown flag together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seed") o.seed = std::atoi(v.c_str());
    else if (k == "--port") o.port = static_cast<unsigned short>(std::atoi(v.c_str()));
    else if (k == "--store") o.store = v;
    else if (k == "--trust") o.trust = v;
    else if (k == "--delay-ms") o.delay_ms = std::atoi(v.c_str());
    else if (k == "--store-file") o.store_file = v;
    else if (k == "--manifest-out") o.manifest_out = v;
  }
  auto rt = runtime::Runtime::create();
  if (!rt) return 1;
  auto r = (*rt)->block_on(serve(o));
  // 1 means that the task itself failed to run; otherwise the code is the one `serve` returned.
  return r ? *r : 1;
}
