// The S3 back-end against a real S3-compatible server (s3rver) behind a proxy that checks the
// V4 signature (aws4). Both run in one Node process on 127.0.0.1, started by the test.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/build_paths.hpp"
#include "support/node_server.hpp"
#include "support/real_peer.hpp"
#include "sync/blobs/collector.hpp"
#include "sync/blobs/storage.hpp"
#include "test_util.hpp"
#include "transfer_fixture.hpp"
#include "workspace/registry.hpp"

using namespace vorn::sync::tier2;
using namespace tier2_test;
using vorn::util::Bytes;

namespace {

// Exercises the S3 blob store over HTTP, opened either from environment variables or from a
// config. The fixture starts a new server for each test, with its data in that test's own
// temporary folder, and config() points a store at the port the server reported. The credentials
// below go both to the server and to the stores, so a signature matches unless a test passes
// another secret. The tests go from single objects to a refused key, a server restart, a chunked
// file, and finally a pull between two buckets followed by a sweep.
constexpr const char* kAccessKey = "AKIDTESTVORN";
constexpr const char* kSecret = "test-secret-key-0123456789";
// Must also be listed in kDeviceBuckets, the only bucket list the server is given.
constexpr const char* kBucket = "vorn-chunks";
// One bucket for each of two devices, served by the same server.
constexpr const char* kDeviceBuckets = "vorn-chunks,vorn-device-b";

// The environment variable wins over the path compiled in, so a built test can be pointed at
// another source tree.
fs::path source_dir() {
  if (const char* d = std::getenv("VORN_SOURCE_DIR")) return d;
  return VORN_SOURCE_DIR;
}

class S3Server {
 public:
  ~S3Server() { stop(); }

  // Starts the server on `port` (0: an ephemeral one); false with a reason on failure.
  bool start(const fs::path& data, int port, std::string& why) {
    const std::string modules = (source_dir() / "tests/node/node_modules").string();
    const std::string script = (source_dir() / "tests/tier2/s3_proxy.cjs").string();
    vorn::test::NodeServerProcess p;
    const bool started = vorn::test::start_node_server(
        {script, modules, data.string(), std::to_string(port), kAccessKey, kSecret, kDeviceBuckets}, "the server", p,
        why);
    // Taken over before `started` is checked, so that stop() also ends the process and closes the
    // pipes a failed start may have left.
    pid_ = p.pid;
    stdin_ = p.stdin_fd;
    stdout_ = p.stdout_fd;
    if (!started) return false;
    port_ = p.port;
    return true;
  }

  // Returns only once the child has been reaped, so a restart on the same port does not meet the
  // old process. It can be called again, as the destructor does after a test's own call, because
  // every handle is reset to -1.
  void stop() {
    // The guard matters: kill() with 0 or -1 would signal the test's own process group or every
    // process it may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    // 0 is a valid descriptor, which is why -1 marks a closed one.
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
  }

  // 0 until a start succeeds; stop() leaves the last port in place.
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
};

class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both packages are needed, one for the server and one for the signature check, so the lack of
    // either skips the test.
    if (!fs::exists(source_dir() / "tests/node/node_modules/s3rver") ||
        !fs::exists(source_dir() / "tests/node/node_modules/aws4"))
      VORN_SKIP_WITHOUT_PEER("tests/node/node_modules is missing (run scripts/setup.sh)");
    std::string why;
    ASSERT_TRUE(server_.start(dir_.path() / "s3", 0, why)) << why;
  }

  // Reads the server's port, so it is valid only after SetUp has started the server.
  S3StoreConfig config(std::string secret = kSecret) const {
    S3StoreConfig c;
    c.endpoint = "http://127.0.0.1:" + std::to_string(server_.port());
    c.bucket = kBucket;
    c.access_key_id = kAccessKey;
    c.secret_access_key = std::move(secret);
    c.region = "us-east-1";
    return c;
  }

  // Declared before server_ so that it is destroyed after it: the server is stopped while its data
  // folder still exists.
  TempDir dir_;
  S3Server server_;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST_F(S3StoreTest, WriteReadListDeleteWithTheRightKey) {
  // Opened from the environment, with an endpoint that ends in slashes.
  EnvVar mode("STORAGE_MODE", "s3");
  EnvVar endpoint("S3_ENDPOINT", "http://127.0.0.1:" + std::to_string(server_.port()) + "//");
  EnvVar bucket("S3_BUCKET", kBucket);
  EnvVar access("S3_ACCESS_KEY", kAccessKey);
  EnvVar secret("S3_SECRET_KEY", kSecret);
  EnvVar region("AWS_REGION", std::nullopt);
  auto store = open_blob_store(dir_.path());
  ASSERT_TRUE(store.has_value()) << store.error();

  // 3 MiB (3145728 bytes), stored under the key of its own hash as a real chunk would be; "small"
  // shows that other names work too.
  auto big = random_bytes(3 << 20, 17);
  auto key_big = chunk_key(vorn::util::blake3(big));
  ASSERT_TRUE(store->write(key_big, big).has_value()) << store->write(key_big, big).error().message;
  ASSERT_TRUE(store->write("small", vorn::util::as_bytes("hello")).has_value());
  // Writing an existing name replaces the object: the read below sees the second text, and the
  // listing has "small" once.
  ASSERT_TRUE(store->write("small", vorn::util::as_bytes("hello again")).has_value());

  auto back = store->read(key_big);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, big);
  EXPECT_EQ(text(*store->read("small")), "hello again");
  EXPECT_EQ(*store->stat(key_big), big.size());
  EXPECT_TRUE(*store->exists("small"));
  // An absent object has to give the value false, not an error, so a caller can tell it from a
  // failed request.
  auto absent_exists = store->exists("absent");
  ASSERT_TRUE(absent_exists.has_value()) << absent_exists.error().message;
  EXPECT_FALSE(*absent_exists);

  auto entries = store->list();
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Both lists are sorted, so the test does not depend on the order in which the store lists its
  // objects.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want{key_big, "small"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  ASSERT_TRUE(store->remove("small").has_value());
  auto gone = store->read("small");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().not_found);
  EXPECT_FALSE(*store->exists("small"));
}

TEST_F(S3StoreTest, WrongSecretIsRefused) {
  auto store = open_s3_store(config("not-the-secret"));
  // Opening succeeds even with a wrong secret; the refusal shows up at the first request.
  ASSERT_TRUE(store.has_value());
  auto w = store->write("k", vorn::util::as_bytes("v"));
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().message.find("403"), std::string::npos) << w.error().message;
  EXPECT_NE(w.error().message.find("SignatureDoesNotMatch"), std::string::npos) << w.error().message;
  // The error text may end up in logs, so it must not contain the secret.
  EXPECT_EQ(w.error().message.find("not-the-secret"), std::string::npos);
  EXPECT_FALSE(store->read("k").has_value());
  EXPECT_FALSE(store->list().has_value());

  // Nothing was written behind the refusal.
  auto good = open_s3_store(config());
  EXPECT_FALSE(*good->exists("k"));
}

TEST_F(S3StoreTest, KeepsWorkingAcrossAServerRestart) {
  auto store = open_s3_store(config());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->write("before", vorn::util::as_bytes("1")).has_value());
  // The store keeps the endpoint it was opened with, so the new server must take the old port;
  // passing 0 could give another one.
  int port = server_.port();
  server_.stop();
  std::string why;
  // The same data folder is passed again, which is why "before" is still there to be read.
  ASSERT_TRUE(server_.start(dir_.path() / "s3", port, why)) << why;
  auto r = store->read("before");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(text(*r), "1");
  ASSERT_TRUE(store->write("after", vorn::util::as_bytes("2")).has_value());
  // "before" from the first server and "after" from the second.
  EXPECT_EQ(store->list()->size(), 2u);
}

TEST_F(S3StoreTest, StoresAFilesChunks) {
  auto store = open_s3_store(config());
  ASSERT_TRUE(store.has_value());
  BlobStore blob;
  blob.store = *store;
  auto path = dir_.path() / "f.bin";
  write_file(path, random_bytes(600000, 23));
  auto hashes = run(store_file_chunks(blob, path));
  ASSERT_TRUE(hashes.has_value()) << hashes.error();
  for (const auto& h : *hashes) {
    auto v = store->read(chunk_key(h));
    ASSERT_TRUE(v.has_value());
    // Hashes the bytes read back, which shows that each key still names its own content after the
    // trip through the server.
    EXPECT_EQ(vorn::util::blake3(*v), h);
  }
}

// Both devices keep their chunks in buckets of their own: a file moves from A to B, and B's
// collector deletes only what no manifest names.
TEST_F(S3StoreTest, AFileMovesBetweenDevicesAndTheCollectorKeepsWhatManifestsName) {
  auto a_handle = open_s3_store(config());
  S3StoreConfig b_config = config();
  b_config.bucket = "vorn-device-b";
  auto b_handle = open_s3_store(b_config);
  ASSERT_TRUE(a_handle && b_handle);
  BlobStore a, b;
  a.store = *a_handle;
  b.store = *b_handle;
  const auto bytes = random_bytes(700000, 41);
  write_file(dir_.path() / "film.bin", bytes);
  auto manifest = run(store_file_chunks(a, dir_.path() / "film.bin"));
  ASSERT_TRUE(manifest) << manifest.error();
  // The same size and seed give the same bytes in both calls, so the orphan is a well-formed chunk
  // whose only flaw is that no manifest names it.
  const auto orphan = vorn::util::blake3(random_bytes(300, 42));
  ASSERT_TRUE(b.store.write(chunk_key(orphan), random_bytes(300, 42)));

  Peers p;
  p.serve(a.store);
  TempDir b_data, b_space;
  // The sweep below is given only b_data, so the space has to be registered there for its manifest
  // to count; otherwise the film's chunks would look orphaned too.
  ASSERT_TRUE(vorn::workspace::SpacesRegistry::save(b_data.path(), {{b_space.str(), "2026-01-01T00:00:00Z"}}));
  EventLog events;
  OpaquePull pull{p.client,
                  p.server->key(),
                  b,
                  events.sink(),
                  b_space.path(),
                  "space-1",
                  std::make_shared<vorn::workspace::AntiLoop>(),
                  *manifest,
                  "film.bin",
                  PullSettings{5s, {}}};
  run(pull_opaque_file(std::move(pull)));
  EXPECT_EQ(read_file(b_space.path() / "film.bin"), bytes);
  EXPECT_EQ(events.count("sync-file-created"), 1u);

  // Runs after the pull has landed, when the chunks are protected by the manifest in the space and
  // no longer by the pull.
  run(sweep_orphaned_chunks(b.store, b.in_flight, b_data.path()));
  EXPECT_FALSE(*b.store.exists(chunk_key(orphan)));
  for (const auto& h : *manifest) EXPECT_TRUE(*b.store.exists(chunk_key(h)));
  // Compared with the distinct hashes, because a manifest may name a chunk twice while the bucket
  // holds it once.
  EXPECT_EQ(b.store.list()->size(), std::set<ChunkHash>(manifest->begin(), manifest->end()).size());
}
