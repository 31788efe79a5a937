// Throughput of the tier-2 pipeline on a 1 GiB file of random bytes (tier 3), on tmpfs:
// FastCDC chunking alone and BLAKE3 alone over the file's bytes in memory, hash_file_chunks
// (read, cut, hash) and store_file_chunks into the local back-end. Best of five rounds.
//
// bench_tier2 [folder on tmpfs, default /dev/shm] [size in MiB, default 1024]

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "sync/blobs/fastcdc.hpp"
#include "sync/blobs/storage.hpp"

namespace fs = std::filesystem;
using namespace vorn::sync::tier2;

namespace {

// Generates a scratch file from a fixed seed, maps it into memory and times four steps over the
// same content in each round. The first two steps work on the mapping, the last two are given the
// file's path. The chunk count of the in-memory pass is the reference that the file pass has to
// match, and a mismatch ends the run with exit code 1. The shortest time of each step is kept, and
// the rates are worked out from those times after the last round.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void make_random_file(const fs::path& path, std::size_t size) {
  std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
  // The state must not be zero, because the shifts and xors below would then yield zero for ever.
  // A fixed start also gives the same bytes, and so the same cuts, on each run of one size.
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  FILE* f = std::fopen(path.c_str(), "wb");
  for (std::size_t done = 0; done < size; done += buf.size() * 8) {
    for (auto& v : buf) {  // xorshift64*
      s ^= s >> 12;
      s ^= s << 25;
      s ^= s >> 27;
      v = s * 0x2545F4914F6CDD1DULL;
    }
    std::fwrite(buf.data(), 1, std::min(buf.size() * 8, size - done), f);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
  std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  std::size_t size = mib << 20;
  fs::path work = base / ("vorn-bench-tier2-" + std::to_string(::getpid()));
  fs::create_directories(work);
  fs::path file = work / "random.bin";
  make_random_file(file, size);
  const double gib = static_cast<double>(size) / (1u << 30);

  int fd = ::open(file.c_str(), O_RDONLY);
  // MAP_POPULATE reads the pages in before the clock starts, so the first round is not charged for
  // page faults. The span and the chunker point into this mapping, which therefore stays until the
  // rounds are over.
  auto* data = static_cast<const std::uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
  std::span<const std::uint8_t> bytes(data, size);
  SizeTier tier = size_tier(size);
  std::printf("file: %zu MiB of random bytes in %s, tier %d (%zu/%zu/%zu)\n", mib, work.c_str(), tier.tier,
              tier.min_size, tier.avg_size, tier.max_size);

  auto rt = vorn::runtime::Runtime::create().value();
  // Start values far above a real round's time, so that the first round replaces them.
  double best_cdc = 1e9, best_b3 = 1e9, best_all = 1e9, best_file = 1e9;
  std::size_t chunks = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    FastCdc cdc(bytes, tier.min_size, tier.avg_size, tier.max_size);
    std::size_t n = 0, sum = 0;
    while (auto c = cdc.next()) {
      ++n;
      sum += c->length;
    }
    best_cdc = std::min(best_cdc, seconds_since(t0));
    // The chunks must cover the file exactly: a gap or an overlap would make the lengths add up to
    // something other than size.
    if (sum != size) return 1;
    chunks = n;

    t0 = std::chrono::steady_clock::now();
    auto digest = vorn::util::blake3(bytes);
    best_b3 = std::min(best_b3, seconds_since(t0));
    if (digest[0] == 0 && digest[1] == 0 && digest[2] == 0) std::printf(" ");

    t0 = std::chrono::steady_clock::now();
    auto listed = hash_file_chunks(file);
    best_file = std::min(best_file, seconds_since(t0));
    if (!listed || listed->size() != n) return 1;

    fs::path root = work / "blobs";
    // Emptied before the clock starts, so that a round does not find the previous round's chunks
    // already stored.
    fs::remove_all(root);
    BlobStore blob;
    blob.store = *open_local_store(LocalStoreConfig{root});
    t0 = std::chrono::steady_clock::now();
    auto hashes = rt->block_on(store_file_chunks(blob, file));
    best_all = std::min(best_all, seconds_since(t0));
    // Two layers can fail: the outer result belongs to running the task, the inner one to the
    // storing itself, and each carries its own kind of error text.
    if (!hashes || !*hashes) {
      std::fprintf(stderr, "store failed: %s\n", hashes ? hashes->error().c_str() : hashes.error().message.c_str());
      return 1;
    }
    (void)rt->block_on(release_in_flight(blob, **hashes));
  }
  std::printf("chunks: %zu (average %.0f KiB)\n", chunks, static_cast<double>(size) / chunks / 1024);
  // With the default size gib is 1, so a best time of 0.5 s prints 2.00 GiB/s and 2048 MiB/s.
  std::printf("chunking alone (in memory): %.2f GiB/s (%.0f MiB/s)\n", gib / best_cdc, gib * 1024 / best_cdc);
  std::printf("BLAKE3 alone (in memory):   %.2f GiB/s (%.0f MiB/s)\n", gib / best_b3, gib * 1024 / best_b3);
  std::printf("hash_file_chunks (read + chunk + hash): %.2f GiB/s (%.0f MiB/s)\n", gib / best_file,
              gib * 1024 / best_file);
  std::printf("store_file_chunks (chunk + hash + store, local back-end): %.2f GiB/s (%.0f MiB/s)\n", gib / best_all,
              gib * 1024 / best_all);

  ::munmap(const_cast<std::uint8_t*>(data), size);
  ::close(fd);
  fs::remove_all(work);
  return 0;
}
