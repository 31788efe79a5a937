// A large file between two devices over QUIC on 127.0.0.1: stored by content on A, announced on
// the live stream, pulled and landed by B; then one region changes and only its chunks move.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "harness.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/store_tier2.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vorn::sessions_test {
namespace {

using sync::tier2::ChunkHash;
using sync::tier2::HashList;
using ::vorn::test::eventually;

// Counts the bytes read out of a store: A's chunk server reads exactly the payloads it sends.
class CountingStore final : public sync::tier2::StoreBackend {
 public:
  explicit CountingStore(sync::tier2::StoreHandle inner) : inner_(std::move(inner)) {}
  std::expected<void, sync::tier2::StoreError> write(std::string_view k, util::ByteView v) override {
    return inner_.write(k, v);
  }
  // Counts the bytes of successful reads and passes failures through uncounted. The other calls do
  // not touch the counter, so the test may call stat() on this store without disturbing its own
  // measurement.
  std::expected<util::Bytes, sync::tier2::StoreError> read(std::string_view k) override {
    auto r = inner_.read(k);
    if (r) read_bytes.fetch_add(r->size());
    return r;
  }
  std::expected<bool, sync::tier2::StoreError> exists(std::string_view k) override { return inner_.exists(k); }
  std::expected<std::uint64_t, sync::tier2::StoreError> stat(std::string_view k) override { return inner_.stat(k); }
  std::expected<std::vector<sync::tier2::StoreEntry>, sync::tier2::StoreError> list() override { return inner_.list(); }
  std::expected<void, sync::tier2::StoreError> remove(std::string_view k) override { return inner_.remove(k); }
  std::string describe() const override { return inner_.describe(); }
  // Atomic because the runtime's threads add to it while the test thread reads it and resets it
  // between transfers.
  std::atomic<std::uint64_t> read_bytes{0};

 private:
  sync::tier2::StoreHandle inner_;
};

// Hashes through a mapping, so a file of 1 GiB needs no buffer of that size. A file that cannot be
// opened gives a default digest, not an error.
util::Digest32 sha256_of(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return {};
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is hashed as an empty view without a mapping.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  util::Digest32 d = util::sha256(util::ByteView(static_cast<const std::uint8_t*>(map), size));
  if (map) ::munmap(map, size);
  ::close(fd);
  return d;
}

// The same seed gives the same bytes. With truncate off, the bytes from offset on are overwritten
// in place and the rest of the file stays. It returns void because the ASSERT macros inside leave
// the function with a plain return.
void write_random(const std::filesystem::path& p, std::uint64_t size, std::uint64_t seed, std::uint64_t offset = 0,
                  bool truncate = true) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  ASSERT_GE(fd, 0);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(1 << 20);  // 8 MiB
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : buf) w = rng();
    // The last block may be shorter than the buffer: 1 GiB takes 128 full rounds of 8 MiB, while a
    // 64 KiB change writes 65536 bytes in one round.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size() * 8));
    ASSERT_EQ(::pwrite(fd, buf.data(), n, static_cast<off_t>(offset + done)), static_cast<ssize_t>(n));
    done += n;
  }
  ::close(fd);
}

class Tier2Transfer : public TwoDevices {
 protected:
  std::shared_ptr<CountingStore> a_counter;
  TempDir a_blobs, b_blobs;

  // Members of this class are destroyed before the TwoDevices base, so stopping the sessions in
  // the base's destructor would come too late for a_blobs and b_blobs.
  ~Tier2Transfer() override { stop_all(); }  // the stores' folders outlive every session

  void SetUp() override {
    auto a_local = sync::tier2::open_local_store({a_blobs.path()}).value();
    // A's store is wrapped before start(), so the device uses the counting handle from its first
    // read. B gets a plain local store, as the test measures just what A sends.
    a_counter = std::make_shared<CountingStore>(a_local);
    a.blob.emplace();
    a.blob->store = sync::tier2::StoreHandle(a_counter);
    b.blob.emplace();
    b.blob->store = sync::tier2::open_local_store({b_blobs.path()}).value();
    make_space(a.space.path(), "space-1", "Media");
    make_space(b.space.path(), "space-1", "Media");
    write_all(a.space.path() / "hello.md", "hello\n");
    start(a, 1, true, "space-1", "Media", Transport::Quic);
    start(b, 2, true, "space-1", "Media", Transport::Quic);
    sync::record_space_member(a.root(), b.id());
    sync::record_space_member(b.root(), a.id());
    discover(a, b);
    discover(b, a);
    trust(a, b);
    trust(b, a);
    ASSERT_TRUE(run(sync::connect_to_peer(a.manager, b.id())).has_value());
    ASSERT_TRUE(eventually([&] { return connected(a, b) && connected(b, a); }));
    // The handshake's file exchange is over once its one file arrived: the sessions stream.
    ASSERT_TRUE(eventually([&] { return read_all(b.space.path() / "hello.md") == "hello\n"; }));
  }

  void store_on_a(const std::string& rel) {
    // Returns once A has stored the file. B pulls it in the background, so a caller must wait for
    // B's event or log entry before comparing the files.
    auto stored = run(sync::store_tier_2_file(a.manager, *a.blob, rel, (a.space.path() / rel).string(), std::nullopt));
    ASSERT_TRUE(stored) << stored.error();
  }
};

TEST_F(Tier2Transfer, AGigabyteArrivesAndAChangedRegionMovesOnlyItsChunks) {
  constexpr std::uint64_t kSize = 1ull << 30;
  const std::string rel = "video/big.bin";
  std::filesystem::create_directories(a.space.path() / "video");
  write_random(a.space.path() / rel, kSize, 1);
  log::Capture logs;
  store_on_a(rel);
  // The first creation B saw was hello.md, from the handshake.
  ASSERT_TRUE(b.events.wait_for("sync-file-created", 2, std::chrono::seconds(240)));
  const auto created = b.events.of("sync-file-created")[1];
  EXPECT_EQ(created["relative_path"], rel);
  EXPECT_EQ(created["filename"], "big.bin");
  EXPECT_EQ(sha256_of(b.space.path() / rel), sha256_of(a.space.path() / rel));
  // Read before the file changes, because storing it again replaces the manifest that the second
  // half compares against.
  const HashList old_manifest = sync::tier2::read_chunk_manifest(a.root(), rel).value();
  EXPECT_EQ(sync::tier2::read_chunk_manifest(b.root(), rel).value(), old_manifest);
  // Equality shows that each byte left A's store once: no chunk was fetched twice, and storing the
  // file read nothing back.
  EXPECT_EQ(a_counter->read_bytes.load(), kSize);

  // One 64 KiB region changes in place.
  write_random(a.space.path() / rel, 64 * 1024, 2, 300ull << 20, false);
  // Reset after the first transfer has landed and before the second store, so the counter covers
  // the second pull alone.
  a_counter->read_bytes = 0;
  store_on_a(rel);
  // Counts landings in the log: the creation was the first, so two means that the replacement is
  // in place.
  ASSERT_TRUE(eventually([&] { return logs.count_code("tier2_landed") >= 2; }, std::chrono::seconds(240)));
  const HashList new_manifest = sync::tier2::read_chunk_manifest(a.root(), rel).value();
  const std::set<ChunkHash> old_set(old_manifest.begin(), old_manifest.end());
  std::uint64_t expected = 0;
  for (const auto& h : new_manifest)
    if (!old_set.contains(h)) expected += a.blob->store.stat(sync::tier2::chunk_key(h)).value();
  // Keeps the next check from passing as 0 == 0 if the change had produced no new chunk.
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(a_counter->read_bytes.load(), expected);
  // A chunk touched by the change moves whole, so more than the 64 KiB may travel. The limit is 3
  // percent of 1 GiB, 32212254 bytes.
  EXPECT_LE(expected, kSize * 3 / 100);
  EXPECT_EQ(sha256_of(b.space.path() / rel), sha256_of(a.space.path() / rel));
  EXPECT_EQ(sync::tier2::read_chunk_manifest(b.root(), rel).value(), new_manifest);
  std::vector<std::string> landed;
  for (const auto& e : logs.entries())
    if (e.code == "tier2_landed") landed.push_back(e.message);
  EXPECT_EQ(landed, (std::vector<std::string>{rel + ": Created", rel + ": Replaced"}));
}

}  // namespace
}  // namespace vorn::sessions_test
