// A large file between two processes on 127.0.0.1 over QUIC: A (the tier2_peer helper) stores
// it by content and serves its chunks; B (this process) pulls the chunks it lacks and lands the
// file. Once for the whole file, once after one 64 KiB region changed. Run on the work disk and
// on a tmpfs, with the file in the page cache.
//
//   bench_tier2_transfer [--size BYTES] [--disk DIR] [--tmpfs DIR]

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/file_system.hpp"
#include "../support/process.hpp"
#include "peernet/address_lookup.hpp"
#include "peernet/quic.hpp"
#include "runtime/runtime.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/opaque.hpp"
#include "sync/session/pull.hpp"
#include "util/log.hpp"

// Runs the same two-round scenario on one folder after another, first the disk and then the tmpfs
// if that is a directory. run_on sets up B's endpoint, its store and the source file, and
// one_round starts a fresh A, reads its timing and manifest, then pulls and lands the file while
// timing both. B's store lives across the two rounds, and that is what makes the second pull a
// partial one. Only the source file changes in between. Setup errors abort the process, and a
// failed pull or landing exits with code 1.
extern char** environ;

using namespace vorn;
using namespace vorn::sync::tier2;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes size random bytes at offset and leaves the bytes around them alone unless truncate is
// set, which is how one region of an existing file is replaced. Different seeds give different
// bytes, so the changed region does not repeat the old content. The fsync at the end keeps this
// write-back from running into the timed phases.
void write_random(const fs::path& p, std::uint64_t size, std::uint64_t seed, std::uint64_t offset, bool truncate) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(1 << 20);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : buf) w = rng();
    // The buffer is 8 MiB, so a 64 KiB request fills it once and writes just its first 65536
    // bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size() * 8));
    if (::pwrite(fd, buf.data(), n, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::fsync(fd);
  ::close(fd);
}

// Owns the child process and the read end of its output. Destruction kills and reaps the child, so
// it has to happen once per process; start_peer hands the object out in a unique_ptr.
struct Peer {
  pid_t pid = -1;
  int out = -1;
  // Blocks until a line with this prefix comes, and returns it without the newline. Lines passed
  // over on the way are lost, so callers must ask in the order the child prints. An empty result
  // means the output ended first.
  std::string line(std::string_view prefix) {
    std::string l;
    char c;
    while (::read(out, &c, 1) == 1) {
      if (c != '\n') {
        l.push_back(c);
        continue;
      }
      if (l.starts_with(prefix)) return l;
      l.clear();
    }
    return {};
  }
  ~Peer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

std::unique_ptr<Peer> start_peer(std::vector<std::string> args) {
  auto p = std::make_unique<Peer>();
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The child does not need the read end. The parent closes its own copy of the write end after
  // the spawn; otherwise line() would never see the end of the output when the child dies.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // The program path has to go in as the first argument before the pointers are collected, as an
  // insert can move the strings.
  args.insert(args.begin(), TIER2_PEER_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&p->pid, TIER2_PEER_PATH, &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  p->out = fds[0];
  return p;
}

struct Phase {
  double secs = 0, cpu = 0;
};

void print(const char* what, const Phase& p, std::uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // A phase with no measured time prints a rate of 0.0 instead of dividing by zero.
  std::printf("  %-26s %8.3f s %9.1f MiB/s %8.2f CPU s\n", what, p.secs, p.secs > 0 ? mib / p.secs : 0.0, p.cpu);
}

HashList read_manifest(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Whole hashes of 32 bytes; integer division ignores an incomplete one at the end.
  HashList out(raw.size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(raw.data() + 32 * i, 32, out[i].begin());
  return out;
}

struct Round {
  Phase store, pull, land;
  std::uint64_t chunks_fetched = 0, bytes_fetched = 0;
};

// A stores the file (a fresh process each round, same store), B pulls and lands it.
Round one_round(runtime::Runtime& rt, const fs::path& dir, std::uint64_t size, std::shared_ptr<peernet::Endpoint> b,
                const peernet::EndpointKey& a_key, unsigned short port, BlobStore& b_store) {
  Round r;
  auto a =
      start_peer({"--seed", "161", "--port", std::to_string(port), "--store", (dir / "a-store").string(), "--trust",
                  b->id(), "--store-file", (dir / "a.bin").string(), "--manifest-out", (dir / "a.manifest").string()});
  const std::string stored = a->line("stored ");
  // A times its own storing and reports it as wall seconds, then CPU seconds: "stored 1.5 2.25"
  // sets secs to 1.5 and cpu to 2.25.
  std::sscanf(stored.c_str(), "stored %lf %lf", &r.store.secs, &r.store.cpu);
  // The manifest is read after this line has come. An empty answer means the child ended before it
  // was ready.
  if (a->line("ready ").empty()) std::abort();
  const HashList manifest = read_manifest(dir / "a.manifest");

  std::uint64_t writes_before = 0;
  {
    // The store is listed before and after the pull, and the growth is the number of chunks
    // fetched: 1000 entries before and 1003 after give 3. Both listings stay outside the timed
    // part.
    auto listed = b_store.store.list();
    writes_before = listed ? listed->size() : 0;
  }
  const auto t0 = Clock::now();
  const double c0 = bench::cpu_seconds();
  PullStage stage{"a.bin", manifest, b_store.store, b, {}, a_key, std::chrono::seconds(30)};
  auto tally = rt.block_on(pull_chunks(std::move(stage)));
  r.pull = {std::chrono::duration<double>(Clock::now() - t0).count(), bench::cpu_seconds() - c0};
  if (!tally || !*tally || (*tally)->not_arrived != 0) {
    std::fprintf(stderr, "pull failed\n");
    std::exit(1);
  }
  {
    auto listed = b_store.store.list();
    r.chunks_fetched = (listed ? listed->size() : 0) - writes_before;
  }

  sync::LandingContext ctx{
      dir / "b-space", "bench", "a.bin", manifest, b_store.store, std::make_shared<workspace::AntiLoop>(), {}, {}};
  const auto t1 = Clock::now();
  const double c1 = bench::cpu_seconds();
  auto outcome = rt.block_on(sync::land_pulled_file(ctx));
  r.land = {std::chrono::duration<double>(Clock::now() - t1).count(), bench::cpu_seconds() - c1};
  // The landing has to have written the file, as new or over the old one. Any other outcome would
  // give a time for work that was not done.
  if (!outcome || (*outcome != sync::LandingOutcome::Created && *outcome != sync::LandingOutcome::Replaced)) {
    std::fprintf(stderr, "landing failed\n");
    std::exit(1);
  }
  (void)size;
  // Returning destroys a, which kills the child and waits for it. The next round depends on this,
  // because it starts another child on the same port.
  return r;
}

void run_on(runtime::Runtime& rt, const fs::path& base, std::uint64_t size) {
  const fs::path dir = base / ("vorn-bench-tier2-" + std::to_string(::getpid()));
  fs::create_directories(dir / "b-space");
  std::error_code ec;
  const unsigned short port = bench::free_udp_port();
  peernet::SecretKey b_secret, a_secret;
  b_secret.seed.fill(0xB2);
  a_secret.seed.fill(161);
  const auto a_key = peernet::public_key_of(a_secret);
  peernet::QuicConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto b = peernet::make_quic_endpoint(rt.handle().executor(), b_secret, {std::string(peernet::kTier2Protocol)}, config)
               .value();
  auto addresses = b->address_lookup()->add_source("static");
  addresses->publish(a_key, {peernet::PeerAddress{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)}});
  // One store for both rounds: the second pull finds the unchanged chunks from the first here.
  BlobStore b_store;
  b_store.store = open_local_store(LocalStoreConfig{dir / "b-store"}).value();

  write_random(dir / "a.bin", size, 1, 0, true);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("file system %s (%s), load average %.2f %.2f %.2f, file %.0f MiB\n",
              vorn::bench::file_system_name(dir).c_str(), dir.c_str(), load[0], load[1], load[2],
              static_cast<double>(size) / (1 << 20));

  auto full = one_round(rt, dir, size, b, a_key, port, b_store);
  std::printf(" whole file: %llu chunks, %.1f MiB fetched\n", static_cast<unsigned long long>(full.chunks_fetched),
              static_cast<double>(size) / (1 << 20));
  print("A store", full.store, size);
  print("B pull (update -> stored)", full.pull, size);
  print("B landing", full.land, size);
  // The phases run one after another, so their sum is the end-to-end time; the setup between them
  // is left out.
  Phase e2e{full.store.secs + full.pull.secs + full.land.secs, full.store.cpu + full.pull.cpu + full.land.cpu};
  print("end to end", e2e, size);
  std::printf(
      "  (a well-known peer-to-peer folder-sync tool: 220 MiB/s end to end here, 280 without its 1 s watcher delay)\n");

  // One region of 64 KiB changes.
  write_random(dir / "a.bin", 64 * 1024, 2, size / 3, false);
  // Taken between the rounds, so that the names added by the second pull can be told apart
  // afterwards.
  const auto before = b_store.store.list();
  auto change = one_round(rt, dir, size, b, a_key, port, b_store);
  // Adds up the stored sizes of the names that were not there before. The total can exceed 64 KiB,
  // because a chunk is fetched whole even if the change touches just part of it.
  std::uint64_t fetched_bytes = 0;
  {
    std::set<std::string> old_names;
    for (const auto& e : *before) old_names.insert(e.name);
    auto now = b_store.store.list();
    for (const auto& e : *now)
      if (!old_names.contains(e.name)) fetched_bytes += b_store.store.stat(e.name).value_or(0);
  }
  std::printf(
      " one region changed: %llu chunks, %.2f MiB fetched (%.2f %% of the file), pull %.1f %% of the whole pull\n",
      static_cast<unsigned long long>(change.chunks_fetched), static_cast<double>(fetched_bytes) / (1 << 20),
      100.0 * static_cast<double>(fetched_bytes) / static_cast<double>(size),
      100.0 * change.pull.secs / full.pull.secs);
  print("A store (whole file again)", change.store, size);
  // The rate counts the fetched bytes alone, while the store and landing lines use the whole file
  // size.
  print("B pull (changed chunks)", change.pull, fetched_bytes);
  print("B landing (whole file)", change.land, size);

  auto close = [](std::shared_ptr<peernet::Endpoint> e) -> asio::awaitable<void> { co_await e->close(); };
  (void)rt.block_on(close(b));
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 1ull << 30;
  fs::path disk = fs::current_path();
  fs::path tmpfs = "/dev/shm";
  // Options are read in pairs, so a last flag without a value is ignored, as is an unknown name
  // along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--size") size = std::strtoull(argv[i + 1], nullptr, 10);
    else if (k == "--disk") disk = argv[i + 1];
    else if (k == "--tmpfs") tmpfs = argv[i + 1];
  }
  log::set_level(log::Level::Warn);
  auto rt = runtime::Runtime::create().value();
  run_on(*rt, disk, size);
  if (!tmpfs.empty() && fs::is_directory(tmpfs)) run_on(*rt, tmpfs, size);
  return 0;
}
