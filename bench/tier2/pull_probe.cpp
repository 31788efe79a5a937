// The chunk protocol without the disks: B pulls every chunk of a file from a tier2_peer process
// (A, store on /dev/shm) into a store that discards what it is given, or with "store" into a
// store on /dev/shm. Prints, for each round (a new connection each), the pull's time, MiB/s and
// the CPU seconds of B and of A. Compare with bench_peernet_throughput, the one-stream pipe.
//
//   bench_tier2_pull_probe [BYTES [ROUNDS [store]]]
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "../support/process.hpp"
#include "peernet/quic.hpp"
#include "runtime/runtime.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/pull.hpp"
#include "util/log.hpp"

// Writes a random file, starts a child process that stores and serves it, and waits until the
// child prints a line beginning with "ready". The child's manifest file then gives the list of
// hashes that B asks for. Each round hands that list to pull_chunks with a store that holds
// nothing yet, and takes wall and CPU readings around the call. The order matters: the port is
// chosen before B publishes A's address and before the child starts, and the manifest is read
// after the ready line. At the end the child is killed and reaped before the endpoint closes and
// the folder goes.
extern char** environ;
using namespace vorn;
using namespace vorn::sync::tier2;
namespace fs = std::filesystem;

namespace {

// Reports success for each write but keeps nothing, and says of any name that it does not exist. A
// pull into it therefore finds no chunk present and pays no storage cost, which leaves the
// protocol's own work to measure.
class NullStore final : public StoreBackend {
 public:
  std::expected<void, StoreError> write(std::string_view, util::ByteView) override { return {}; }
  std::expected<util::Bytes, StoreError> read(std::string_view) override {
    return std::unexpected(StoreError{"this store keeps nothing", true});
  }
  std::expected<bool, StoreError> exists(std::string_view) override { return false; }
  std::expected<std::uint64_t, StoreError> stat(std::string_view) override { return 0; }
  std::expected<std::vector<StoreEntry>, StoreError> list() override { return std::vector<StoreEntry>{}; }
  std::expected<void, StoreError> remove(std::string_view) override { return {}; }
  std::string describe() const override { return "null"; }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  bool real_store = argc > 3 && std::string(argv[3]) == "store";
  log::set_level(log::Level::Warn);
  auto rt = runtime::Runtime::create().value();
  fs::path dir = "/dev/shm/probe-" + std::to_string(::getpid());
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "a.bin", std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> buf(1 << 17);
    // The buffer holds 131072 words of 8 bytes, which is 1 MiB. The last write is cut to what is
    // left: for 1572864 bytes the second pass writes 524288.
    for (std::uint64_t done = 0; done < size; done += buf.size() * 8) {
      for (auto& w : buf) w = rng();
      f.write(reinterpret_cast<char*>(buf.data()), std::min<std::uint64_t>(size - done, buf.size() * 8));
    }
  }
  unsigned short port = bench::free_udp_port();
  peernet::SecretKey b_secret, a_secret;
  b_secret.seed.fill(0xB2);
  // The same number goes to the child as --seed. The key that B expects is derived from it here,
  // so the two values have to change together.
  a_secret.seed.fill(161);
  auto a_key = peernet::public_key_of(a_secret);
  peernet::QuicConfig config;
  // Port 0 lets the system pick a free port for B; A needs a known one, because B publishes it
  // below.
  config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto b =
      peernet::make_quic_endpoint(rt->handle().executor(), b_secret, {std::string(peernet::kTier2Protocol)}, config)
          .value();
  auto src = b->address_lookup()->add_source("static");
  src->publish(a_key, {peernet::PeerAddress{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)}});

  std::vector<std::string> args{TIER2_PEER_PATH,
                                "--seed",
                                "161",
                                "--port",
                                std::to_string(port),
                                "--store",
                                (dir / "a-store").string(),
                                "--trust",
                                b->id(),
                                "--store-file",
                                (dir / "a.bin").string(),
                                "--manifest-out",
                                (dir / "a.manifest").string()};
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, which is how the ready line
  // gets here.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argvv;
  // The pointers refer to the strings inside args, so args must not change or go away before the
  // spawn. The closing null marks the end of the list for posix_spawn.
  for (auto& a : args) argvv.push_back(a.data());
  argvv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, TIER2_PEER_PATH, &actions, nullptr, argvv.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string l;
  char c;
  // Reads byte by byte and drops each full line that does not start with "ready". The loop also
  // ends when the pipe closes.
  while (::read(fds[0], &c, 1) == 1) {
    if (c == '\n') {
      if (l.starts_with("ready")) break;
      l.clear();
    } else l.push_back(c);
  }
  std::ifstream mf(dir / "a.manifest", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(mf)), std::istreambuf_iterator<char>());
  // The manifest is raw hashes of 32 bytes, one after another without separators: 96 bytes make 3
  // entries, copied from offsets 0, 32 and 64.
  HashList manifest(raw.size() / 32);
  for (std::size_t i = 0; i < manifest.size(); ++i) std::copy_n(raw.data() + 32 * i, 32, manifest[i].begin());
  double load[3];
  ::getloadavg(load, 3);
  std::printf("load %.2f, %zu chunks, %s\n", load[0], manifest.size(), real_store ? "tmpfs store" : "null store");
  for (int r = 0; r < rounds; ++r) {
    // A new store for each round, since chunks left from an earlier round would leave less to
    // pull. Opening it stays outside the timed part.
    StoreHandle store(std::make_shared<NullStore>());
    if (real_store) {
      fs::remove_all(dir / ("b" + std::to_string(r)));
      store = open_local_store(LocalStoreConfig{dir / ("b" + std::to_string(r))}).value();
    }
    auto t0 = std::chrono::steady_clock::now();
    double c0 = bench::cpu_seconds();
    double a0 = bench::child_cpu_seconds(pid);
    PullStage stage{"a.bin", manifest, store, b, {}, a_key, std::chrono::seconds(30)};
    auto tally = rt->block_on(pull_chunks(std::move(stage)));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Three things can go wrong: running the task, the pull as a whole, or single chunks that did
    // not arrive. The last still returns a tally, so its count must be checked as well.
    if (!tally || !*tally || (*tally)->not_arrived) {
      std::printf("fail %d %s %zu\n", (bool)tally, tally && !*tally ? tally->error().c_str() : "",
                  tally && *tally ? (*tally)->not_arrived : 0);
      break;
    }
    // Both CPU figures are differences from the readings before the pull, which leaves out the
    // child's earlier work of storing the file. A size of 1 GiB in 2 s prints 512.0 MiB/s.
    std::printf("  pull %.3f s  %.1f MiB/s  B %.2f CPU s  A %.2f CPU s\n", secs, size / 1048576.0 / secs,
                bench::cpu_seconds() - c0, bench::child_cpu_seconds(pid) - a0);
    fs::remove_all(dir / ("b" + std::to_string(r)));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The coroutine takes the shared pointer by value, so its frame keeps the endpoint alive until
  // close has finished.
  auto close = [](std::shared_ptr<peernet::Endpoint> e) -> asio::awaitable<void> { co_await e->close(); };
  (void)rt->block_on(close(b));
  fs::remove_all(dir);
}
