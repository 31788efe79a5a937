// B pulls from a chunk server in another process (A) over QUIC on 127.0.0.1; A is killed in the
// middle of the pull and either comes back on the same port and key or stays away.

#include <unistd.h>

#include "peernet/address_lookup.hpp"
#include "peernet/quic.hpp"
#include "support/build_paths.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "transfer_fixture.hpp"

namespace tier2_test {
namespace {

using vorn::test::free_udp_port;

using PeerProcess = vorn::test::Child;

// Runs a pull whose serving side can really die: Pair keeps B, the receiver, in the test process
// and starts A as a child program. B publishes A's address before A exists, which works because
// A's key comes from a fixed seed and its port is picked in advance. Each test starts A with a
// file, waits for its output lines, loads the manifest A wrote, spawns the pull and kills A once
// enough chunks are in B's store. One test then restarts A over the same store folder, the other
// leaves it dead and looks at what B reports.
struct Pair {
  TempDir dir;
  // Picked once for the life of the pair: the constructor publishes it as A's static address, so a
  // restarted A must bind the same port to be found.
  unsigned short port = free_udp_port();
  std::shared_ptr<peernet::Endpoint> b;
  std::unique_ptr<peernet::AddressSource> addresses;
  peernet::EndpointKey a_key;
  DeviceStore b_store;
  TempDir b_space;
  HashList manifest;
  std::vector<std::uint8_t> bytes;

  Pair() {
    peernet::SecretKey secret;
    secret.seed.fill(0xB2);
    peernet::QuicConfig config;
    config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    b = peernet::make_quic_endpoint(rt().handle().executor(), secret, {std::string(peernet::kTier2Protocol)}, config)
            .value();
    peernet::SecretKey a_secret;
    // args() passes the same value to A as --seed, so the two must change together; otherwise B
    // looks for a key that A does not have.
    a_secret.seed.fill(0xA1);
    a_key = peernet::public_key_of(a_secret);
    addresses = b->address_lookup()->add_source("static");
    addresses->publish(a_key, {peernet::PeerAddress{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)}});
  }
  // Closing is a coroutine, so it is run to its end on the runtime here, before the stores and
  // folders that the pair owns are destroyed.
  ~Pair() {
    auto close = [](std::shared_ptr<peernet::Endpoint> e) -> asio::awaitable<void> { co_await e->close(); };
    (void)rt().block_on(close(b));
  }
  // Numbers the output files, a-1.out for the first start and a-2.out for the restart, so waiting
  // for "ready " after a restart cannot match a line of the killed process.
  int runs = 0;
  // A in a process of its own, its output in the pair's folder.
  std::unique_ptr<PeerProcess> start_a(std::vector<std::string> args) {
    args.insert(args.begin(), TIER2_PEER_PATH);
    return std::make_unique<PeerProcess>(
        PeerProcess::start(args, dir.path() / ("a-" + std::to_string(++runs) + ".out")));
  }
  // With store_file false, A gets no file to store and serves what an earlier run left in a-store;
  // that is how the restart is done.
  std::vector<std::string> args(bool store_file, int delay_ms) {
    std::vector<std::string> a{"--seed",     std::to_string(0xA1),
                               "--port",     std::to_string(port),
                               "--store",    (dir.path() / "a-store").string(),
                               "--trust",    b->id(),
                               "--delay-ms", std::to_string(delay_ms)};
    if (store_file) {
      a.insert(a.end(), {"--store-file", (dir.path() / "a.bin").string(), "--manifest-out",
                         (dir.path() / "a.manifest").string()});
    }
    return a;
  }
  // A stores a 24 MiB file and serves it slowly (tier 1: a few hundred chunks).
  std::unique_ptr<PeerProcess> start_a_with_file() {
    bytes = random_bytes(24 << 20, 77);
    write_file(dir.path() / "a.bin", bytes);
    auto a = start_a(args(true, 15));
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. Both lines
    // are awaited before a.manifest is read.
    EXPECT_TRUE(a->wait_line("stored ").size() > 0);
    EXPECT_TRUE(a->wait_line("ready ").size() > 0);
    auto raw = read_file(dir.path() / "a.manifest");
    // The file is 32-byte hashes back to back, so 3200 bytes give 100 entries; the division drops
    // an incomplete last one.
    manifest.resize(raw.size() / 32);
    for (std::size_t i = 0; i < manifest.size(); ++i) std::copy_n(raw.data() + 32 * i, 32, manifest[i].begin());
    return a;
  }
  // Call it after start_a_with_file(), which fills the manifest, and keep `events` alive until the
  // pull has ended.
  OpaquePull pull(EventLog& events, std::vector<runtime::Duration> retries) {
    return OpaquePull{b,
                      a_key,
                      b_store.blob,
                      events.sink(),
                      b_space.path(),
                      "space-1",
                      std::make_shared<workspace::AntiLoop>(),
                      manifest,
                      "big.bin",
                      PullSettings{1500ms, std::move(retries)}};
  }
};

TEST(PullAcrossProcesses, AKilledPeerThatComesBackServesOnlyWhatIsMissing) {
  Pair p;
  auto a = p.start_a_with_file();
  // The kill comes at 40 writes, so a manifest of more than 100 chunks leaves plenty still to
  // fetch.
  ASSERT_GT(p.manifest.size(), 100u);
  EventLog events;
  log::Capture logs;
  // Spawned, so this thread is free to kill and restart A meanwhile. The five waits add up to 7.8
  // s, the time A has to come back.
  auto pulling = rt().handle().spawn(pull_opaque_file(p.pull(events, {300ms, 500ms, 1s, 2s, 4s})));
  ASSERT_TRUE(test::eventually([&] { return p.b_store.backend->writes.load() >= 40; }));
  a->kill();
  const int before = p.b_store.backend->writes.load();
  // Proves that the kill came mid-pull; with every chunk already written, the restart would test
  // nothing.
  ASSERT_LT(before, static_cast<int>(p.manifest.size()));
  a = p.start_a(p.args(false, 0));
  ASSERT_FALSE(a->wait_line("ready ").empty());
  ASSERT_TRUE(pulling.join_blocking());

  EXPECT_EQ(read_file(p.b_space.path() / "big.bin"), p.bytes);
  // Every chunk was written once: the attempts after the restart fetched only what was missing.
  EXPECT_EQ(p.b_store.backend->writes.load(), static_cast<int>(p.manifest.size()));
  EXPECT_EQ(p.b_store.backend->bad_writes.load(), 0);
  // Only a lower bound, since the number of attempts depends on how soon A is ready again.
  EXPECT_GE(logs.count_code("tier2_pull_retry"), 1u);
  EXPECT_EQ(events.count("sync-file-error"), 0u);
  EXPECT_EQ(events.count("sync-file-created"), 1u);
}

TEST(PullAcrossProcesses, APeerThatStaysAwayIsReportedOnceAndNothingIsWritten) {
  Pair p;
  auto a = p.start_a_with_file();
  EventLog events;
  log::Capture logs;
  auto pulling = rt().handle().spawn(pull_opaque_file(p.pull(events, {100ms, 100ms})));
  ASSERT_TRUE(test::eventually([&] { return p.b_store.backend->writes.load() >= 20; }));
  a->kill();
  ASSERT_TRUE(pulling.join_blocking());
  auto errors = events.of("sync-file-error");
  ASSERT_EQ(errors.size(), 1u);
  // Both configured waits are used up, so three attempts in all end in a single error event.
  EXPECT_EQ(logs.count_code("tier2_pull_retry"), 2u);
  EXPECT_FALSE(fs::exists(p.b_space.path() / "big.bin"));
  EXPECT_TRUE(temp_files_in(p.b_space.path()).empty());
  EXPECT_FALSE(logs.has_code("tier2_landed"));
}

}  // namespace
}  // namespace tier2_test
