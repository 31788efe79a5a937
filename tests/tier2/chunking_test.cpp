/*
 * Checks how files are cut into chunks, how the chunks are stored, how their hashes are counted as
 * in flight, and how chunk manifests are written. `chunk_file` sends chunks to a receiver and
 * `hash_file_chunks` gives the hashes alone; the tests hold the two against each other and against
 * a cut made in memory. Storing a file registers its hashes as in flight until `release_in_flight`
 * gives them back, so the checks on holders stand between those two calls. A back-end that fails
 * on a chosen write shows what an aborted store leaves behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "crdt/content_hash.hpp"
#include "platform/file_lock.hpp"
#include "runtime/runtime.hpp"
#include "sync/blobs/fastcdc.hpp"
#include "sync/blobs/storage.hpp"
#include "test_util.hpp"
#include "util/hex.hpp"

using namespace vorn::sync::tier2;
using namespace tier2_test;
using vorn::util::Bytes;

namespace {

// Leaves out the optional third argument, through which a caller gets the content hash and size of
// what was read.
std::expected<HashList, std::string> store(const BlobStore& blob, const fs::path& path) {
  return run(store_file_chunks(blob, path));
}
bool in_flight(const BlobStore& blob, const ChunkHash& h) { return run(blob.in_flight->contains(h)); }
// Counts registrations, not presence: a hash that occurs three times in one stored file has three
// holders.
std::size_t holders(const BlobStore& blob, const ChunkHash& h) { return run(blob.in_flight->holders(h)); }

struct Collected {
  // Starts as an error, so that a result that was not assigned cannot pass for an empty success.
  std::expected<HashList, IoError> result = std::unexpected(IoError{});
  std::vector<ChunkItem> items;
};

// Runs chunk_file against a consumer thread that keeps every item.
Collected chunk_and_collect(const fs::path& path, std::uint64_t length, std::size_t capacity = 4) {
  Collected out;
  // The channel is bounded, so the consumer has to run beside `chunk_file`; with nobody receiving,
  // a file of more than `capacity` chunks would leave the sender waiting.
  auto [tx, rx] = vorn::runtime::mpsc::channel<ChunkItem>(capacity);
  std::thread consumer([&out, rx = std::move(rx)]() mutable {
    while (auto item = rx.recv_blocking()) out.items.push_back(std::move(*item));
  });
  {
    // The sender lives in this block only. Its end closes the channel, which ends the consumer's
    // loop; if it lived on, the join below would not return.
    ChunkSender sender = std::move(tx);
    out.result = chunk_file(path, length, sender);
  }
  // The consumer writes to `out.items` by reference, so it must be done before `out` is returned.
  consumer.join();
  return out;
}

BlobStore local_blob_store(const fs::path& root) {
  BlobStore s;
  auto handle = open_local_store(LocalStoreConfig{root});
  // Not an ASSERT, which returns without a value and so does not compile in a function that
  // returns one.
  EXPECT_TRUE(handle.has_value());
  s.store = *handle;
  return s;
}

// A back-end whose writes fail from the n-th on.
class FailingBackend final : public StoreBackend {
 public:
  explicit FailingBackend(int fail_from) : fail_from_(fail_from) {}
  std::expected<void, StoreError> write(std::string_view, vorn::util::ByteView) override {
    // Counts from 1 and includes the failing write: with 3, two writes succeed, and the third and
    // later ones fail.
    if (++writes_ >= fail_from_) return std::unexpected(StoreError{"disk full"});
    return {};
  }
  std::expected<Bytes, StoreError> read(std::string_view) override { return std::unexpected(StoreError{"no"}); }
  // Reports each key as missing, so a caller that asks first still goes on to write.
  std::expected<bool, StoreError> exists(std::string_view) override { return false; }
  std::expected<std::uint64_t, StoreError> stat(std::string_view) override { return std::unexpected(StoreError{"no"}); }
  std::expected<std::vector<StoreEntry>, StoreError> list() override { return std::vector<StoreEntry>{}; }
  std::expected<void, StoreError> remove(std::string_view) override { return {}; }
  std::string describe() const override { return "failing"; }
  int writes() const { return writes_; }

 private:
  int fail_from_;
  std::atomic<int> writes_{0};
};

}  // namespace

TEST(ChunkFile, EmptyAndSmallFiles) {
  TempDir dir;
  auto empty = dir.path() / "empty";
  write_file(empty, {});
  auto c = chunk_and_collect(empty, 0);
  ASSERT_TRUE(c.result.has_value()) << c.result.error().message;
  // An empty file has no chunks at all, rather than one empty chunk.
  EXPECT_TRUE(c.result->empty());
  EXPECT_TRUE(c.items.empty());
  auto h = hash_file_chunks(empty);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->empty());

  // Not longer than the tier-1 minimum: one chunk holding the whole file.
  auto small = dir.path() / "small";
  // Exactly the minimum, the largest size that still falls under this rule.
  auto bytes = random_bytes(16384, 7);
  write_file(small, bytes);
  c = chunk_and_collect(small, bytes.size());
  ASSERT_TRUE(c.result.has_value());
  ASSERT_EQ(c.result->size(), 1u);
  EXPECT_EQ((*c.result)[0], vorn::util::blake3(bytes));
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.items[0].bytes, bytes);
}

TEST(ChunkFile, ChunksCoverTheFileWithinTheTierSizes) {
  TempDir dir;
  auto path = dir.path() / "random.bin";
  // 3 MiB in chunks of at most 262,144 bytes makes 12 or more, so the count check below has room
  // to spare.
  auto bytes = random_bytes(3 << 20, 42);
  write_file(path, bytes);
  auto c = chunk_and_collect(path, bytes.size());
  ASSERT_TRUE(c.result.has_value()) << c.result.error().message;
  ASSERT_EQ(c.items.size(), c.result->size());
  ASSERT_GT(c.items.size(), 5u);
  Bytes joined;
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    const auto& item = c.items[i];
    EXPECT_EQ(item.hash, (*c.result)[i]);
    EXPECT_EQ(item.hash, vorn::util::blake3(item.bytes));
    // The last chunk is left out because it takes what remains and may be shorter than the
    // minimum.
    if (i + 1 < c.items.size()) {
      EXPECT_GE(item.bytes.size(), 16384u);
      EXPECT_LE(item.bytes.size(), 262144u);
    }
    joined.insert(joined.end(), item.bytes.begin(), item.bytes.end());
  }
  // Joined in the order received, the chunks give back the file, so there is no gap, overlap or
  // swap.
  EXPECT_EQ(joined, bytes);
  auto h = hash_file_chunks(path);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, *c.result);
}

// The file is read through a buffer of a few maximum chunk sizes; the cuts must be those of a
// cut over the whole file in memory, also where chunks straddle refills.
TEST(ChunkFile, BufferedReadCutsAsTheWholeFileWould) {
  TempDir dir;
  auto path = dir.path() / "big.bin";
  auto bytes = random_bytes((9 << 20) + 12345, 77);
  // 800,000 zero bytes across the 4 MiB offset. Uniform data offers no cut by content, so chunks
  // there run to the maximum.
  std::fill(bytes.begin() + (4 << 20) - 100000, bytes.begin() + (4 << 20) + 700000, 0);  // max-size cuts
  write_file(path, bytes);
  // Taken from the length of the whole file, since the chunk sizes depend on it; the buffered read
  // has to pick the same tier.
  auto tier = size_tier(bytes.size());
  HashList want;
  vorn::sync::tier2::FastCdc cdc(bytes, tier.min_size, tier.avg_size, tier.max_size);
  while (auto c = cdc.next()) want.push_back(vorn::util::blake3(std::span(bytes).subspan(c->offset, c->length)));
  auto got = hash_file_chunks(path);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, want);
  auto sent = chunk_and_collect(path, bytes.size());
  ASSERT_TRUE(sent.result.has_value());
  EXPECT_EQ(*sent.result, want);
}

TEST(ChunkFile, EditInTheMiddleChangesOnlyNearbyChunks) {
  TempDir dir;
  auto path = dir.path() / "f.bin";
  auto bytes = random_bytes(4 << 20, 9);
  write_file(path, bytes);
  auto before = hash_file_chunks(path);
  ASSERT_TRUE(before.has_value());
  // XOR with a value other than zero changes each of the 100 bytes for certain.
  for (std::size_t i = 0; i < 100; ++i) bytes[(2 << 20) + i] ^= 0x5a;
  // Moves the second half by three bytes, so its chunks match again only if the cuts follow the
  // content and not the offset.
  bytes.insert(bytes.begin() + (2 << 20) + 50, {1, 2, 3});  // and a shift
  write_file(path, bytes);
  auto after = hash_file_chunks(path);
  ASSERT_TRUE(after.has_value());
  std::size_t prefix = 0;
  while (prefix < before->size() && prefix < after->size() && (*before)[prefix] == (*after)[prefix]) ++prefix;
  std::size_t suffix = 0;
  // Taking `prefix` off keeps a chunk from being counted at both ends. With two equal lists of 20
  // the prefix is 20 and the suffix must stay 0; otherwise the unsigned differences below would
  // wrap.
  while (suffix < before->size() - prefix && suffix < after->size() - prefix &&
         (*before)[before->size() - 1 - suffix] == (*after)[after->size() - 1 - suffix])
    ++suffix;
  EXPECT_GT(prefix, 5u);
  EXPECT_GT(suffix, 5u);
  EXPECT_LE(after->size() - prefix - suffix, 3u);
  EXPECT_LE(before->size() - prefix - suffix, 3u);
}

TEST(ChunkFile, ExclusiveLockOnFirstByteFailsAtOnce) {
  TempDir dir;
  auto path = dir.path() / "locked.bin";
  write_file(path, random_bytes(100000, 1));
  // Both lock holders are in this one process, so the test relies on locks that belong to an open
  // file; classic per-process fcntl locks would not conflict here.
  auto held = vorn::platform::FileLock::acquire(path, vorn::platform::LockMode::Exclusive,
                                                vorn::platform::LockWait::NoWait, false);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  auto c = chunk_and_collect(path, 100000);
  ASSERT_FALSE(c.result.has_value());
  EXPECT_TRUE(c.result.error().would_block);
  EXPECT_EQ(c.result.error().message,
            "Could not acquire read lock on " + path.string() + ": Resource temporarily unavailable");
  // The lock is tried before the first chunk goes out, so a refused file sends nothing.
  EXPECT_TRUE(c.items.empty());
  auto h = hash_file_chunks(path);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message, c.result.error().message);

  // Shared holders do not exclude each other.
  held->release();
  auto reader = vorn::platform::FileLock::acquire(path, vorn::platform::LockMode::Shared,
                                                  vorn::platform::LockWait::NoWait, false);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(hash_file_chunks(path).has_value());
}

TEST(ChunkFile, StopsWhenTheReceiverIsGoneAndReportsMissingFiles) {
  TempDir dir;
  auto path = dir.path() / "f.bin";
  write_file(path, random_bytes(1 << 20, 3));
  auto [tx, rx] = vorn::runtime::mpsc::channel<ChunkItem>(2);
  // Closed before the call, so that the very first send fails.
  rx.close();
  auto r = chunk_file(path, 1 << 20, tx);
  // A receiver that is gone is no error to `chunk_file`: it returns a short list, which a caller
  // must not take for the whole file's.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);  // ends with the chunk whose send failed

  auto missing = hash_file_chunks(dir.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(StoreFileChunks, StoresEveryChunkAndRegistersItsHashes) {
  TempDir dir;
  auto blob = local_blob_store(dir.path() / "blobs");
  auto path = dir.path() / "f.bin";
  // Random bytes, then a run of zeros that repeats one maximum-size chunk.
  auto bytes = random_bytes(1 << 20, 5);
  // Adds 1 MiB of zeros. The chunk that begins in the random part can take in less than one
  // maximum size of them, so more than three times 262,144 bytes are left, enough for the three
  // equal chunks expected below.
  bytes.resize(bytes.size() + 4 * 262144, 0);
  write_file(path, bytes);

  auto hashes = store(blob, path);
  ASSERT_TRUE(hashes.has_value()) << hashes.error();
  EXPECT_EQ(*hashes, *hash_file_chunks(path));
  std::size_t offset = 0;
  for (const auto& h : *hashes) {
    auto value = blob.store.read(chunk_key(h));
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(vorn::util::blake3(*value), h);
    // Stops the test before `std::equal` could run past the end of `bytes`.
    ASSERT_LE(offset + value->size(), bytes.size());
    EXPECT_TRUE(std::equal(value->begin(), value->end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
    offset += value->size();
    EXPECT_TRUE(in_flight(blob, h));
  }
  EXPECT_EQ(offset, bytes.size());
  auto zero_chunk = vorn::util::blake3(Bytes(262144, 0));
  auto repeats = static_cast<std::size_t>(std::count(hashes->begin(), hashes->end(), zero_chunk));
  EXPECT_GE(repeats, 3u);
  // One holder for each occurrence, not for each distinct hash; the release has to give back as
  // many.
  EXPECT_EQ(holders(blob, zero_chunk), repeats);
  std::set<ChunkHash> distinct(hashes->begin(), hashes->end());
  // Equal chunks share a key, so the store has one entry for each distinct hash.
  EXPECT_EQ(blob.store.list()->size(), distinct.size());

  // A second store of the same file shares every chunk: the first to release must not
  // unprotect them.
  auto again = store(blob, path);
  ASSERT_TRUE(again.has_value());
  // Gives back only the first call's holders. For a chunk that occurs three times the count goes
  // from 3 to 6 with the second store, back to 3 here, and to 0 with the next release.
  run(release_in_flight(blob, *hashes));
  for (const auto& h : *again) EXPECT_TRUE(in_flight(blob, h));
  run(release_in_flight(blob, *again));
  for (const auto& h : *again) EXPECT_FALSE(in_flight(blob, h));
}

// The cut takes the file's content hash on the way, as the space manifest records it (CR LF
// folded, a lone CR kept, also a last one), so the file is not read a second time for it.
TEST(StoreFileChunks, TakesTheContentHashOfTheBytesItCut) {
  TempDir dir;
  auto blob = local_blob_store(dir.path() / "blobs");
  auto path = dir.path() / "f.bin";
  auto bytes = random_bytes(3 << 20, 6);
  // The step of 4099 is no power of two, so the pairs fall at shifting places within a buffer or
  // chunk of such a size.
  for (std::size_t at = 777; at + 1 < bytes.size(); at += 4099) {
    bytes[at] = '\r';
    bytes[at + 1] = '\n';
  }
  // No byte follows this one, so the hash must take in a held-back CR at the end of the file.
  bytes.back() = '\r';
  write_file(path, bytes);
  // Taken first, on this thread: OpenSSL sets itself up here, not on the chunking's worker thread,
  // whose state for that thread LeakSanitizer would report when a test program's first hash is this.
  const auto whole = vorn::crdt::compute_content_hash(bytes);
  ChunkedRead read;
  auto hashes = run(store_file_chunks(blob, path, &read));
  ASSERT_TRUE(hashes.has_value()) << hashes.error();
  EXPECT_GT(hashes->size(), 3u);
  EXPECT_EQ(vorn::util::to_hex(read.content_hash), vorn::util::to_hex(whole));
  // Guards the test data: if the plain hash were equal, the check above would not show any
  // folding.
  EXPECT_NE(read.content_hash, vorn::util::sha256(bytes)) << "the line ends were not folded";
  // The size is that of the raw bytes, before the line ends are folded.
  EXPECT_EQ(read.size, bytes.size());
  EXPECT_TRUE(read.steady);
  run(release_in_flight(blob, *hashes));

  // `read` still holds the values of the first run, so its hash has to be replaced even when no
  // chunk is cut.
  write_file(path, {});
  ASSERT_TRUE(run(store_file_chunks(blob, path, &read)).has_value());
  EXPECT_EQ(read.content_hash, vorn::crdt::compute_content_hash(std::string_view()));
}

TEST(StoreFileChunks, EmptyFileStoresNothing) {
  TempDir dir;
  auto blob = local_blob_store(dir.path() / "blobs");
  auto path = dir.path() / "empty";
  write_file(path, {});
  auto hashes = store(blob, path);
  ASSERT_TRUE(hashes.has_value());
  EXPECT_TRUE(hashes->empty());
  EXPECT_TRUE(blob.store.list()->empty());
}

TEST(StoreFileChunks, FailedWriteWithdrawsOnlyThisCallsHashes) {
  TempDir dir;
  auto path = dir.path() / "f.bin";
  write_file(path, random_bytes(2 << 20, 11));
  auto all = hash_file_chunks(path);
  ASSERT_TRUE(all.has_value());
  // Makes sure that the third write, the failing one, comes with chunks still to go.
  ASSERT_GT(all->size(), 4u);

  auto backend = std::make_shared<FailingBackend>(3);
  BlobStore blob;
  blob.store = StoreHandle(backend);
  // A holder from outside the call, which the clean-up after the failure has to leave in place.
  run(blob.in_flight->add((*all)[0]));  // another store holds the first chunk

  auto r = store(blob, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "blob store write failed: disk full");
  // Nothing more is written after the failure, although the file has further chunks.
  EXPECT_EQ(backend->writes(), 3);
  // Dropping the hash outright instead of one holder would give 0 here.
  EXPECT_EQ(holders(blob, (*all)[0]), 1u);
  // Covers the chunks already written, the one whose write failed and those after it.
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_FALSE(in_flight(blob, (*all)[i]));
}

TEST(StoreFileChunks, MissingFileIsAnError) {
  TempDir dir;
  auto blob = local_blob_store(dir.path() / "blobs");
  auto r = store(blob, dir.path() / "absent");
  ASSERT_FALSE(r.has_value());
  // Looks for the system's text for ENOENT inside the message, whatever stands around it.
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

namespace {
asio::awaitable<std::vector<bool>> count_and_read(std::shared_ptr<InFlightSet> set, HashList ab) {
  co_await set->add(ab[0]);
  co_await set->add(ab[0]);
  co_await set->add(ab[1]);
  // Takes one holder from each hash in the list: the first goes from 2 to 1 and stays, the second
  // from 1 to 0 and is gone.
  co_await set->remove(ab);
  std::vector<bool> seen;
  // Lookups through the guard need no `co_await`; it is kept to the end, so both see the set under
  // the same read access.
  auto guard = co_await set->read();
  seen.push_back(guard->contains(ab[0]));
  seen.push_back(guard->contains(ab[1]));
  co_return seen;
}
}  // namespace

TEST(InFlight, CountsHoldersAndShowsThemToTheReadGuard) {
  ChunkHash a{}, b{};
  b[0] = 1;
  auto seen = run(count_and_read(std::make_shared<InFlightSet>(), HashList{a, b}));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(ChunkManifest, PathAndFile) {
  TempDir dir;
  const auto& space = dir.path();
  auto p = chunk_manifest_path(space, "docs/sub/video.mp4");
  ASSERT_TRUE(p.has_value());
  // The suffix is added to the full file name, so `.mp4` stays and files that differ only in
  // extension get separate manifests.
  EXPECT_EQ(*p, space / ".vorn" / "states" / "docs" / "sub" / "video.mp4.manifest");

  // The repeated hash is deliberate: a manifest is a sequence, so order and repeats have to
  // survive.
  HashList hashes{vorn::util::blake3(std::string_view("a")), vorn::util::blake3(std::string_view("b")),
                  vorn::util::blake3(std::string_view("a"))};
  ASSERT_TRUE(write_chunk_manifest(space, "docs/sub/video.mp4", hashes).has_value());
  auto content = read_file(*p);
  // Three raw hashes of 32 bytes, with no header or separator.
  ASSERT_EQ(content.size(), 96u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(std::equal(hashes[i].begin(), hashes[i].end(), content.begin() + static_cast<std::ptrdiff_t>(32 * i)));

  // Replaced whole by a shorter list; an empty list gives a zero-byte file.
  ASSERT_TRUE(write_chunk_manifest(space, "docs/sub/video.mp4", std::span(hashes).first(1)).has_value());
  EXPECT_EQ(read_file(*p).size(), 32u);
  ASSERT_TRUE(write_chunk_manifest(space, "docs/sub/video.mp4", {}).has_value());
  // An empty file still has a manifest, which sets it apart from a file that has none.
  EXPECT_TRUE(fs::exists(*p));
  EXPECT_EQ(fs::file_size(*p), 0u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(p->parent_path()), fs::directory_iterator()), 1);
}

TEST(ChunkManifest, RefusedPathsWriteNothing) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"../outside.bin", "rejected peer path ../outside.bin: parent-directory (`..`) component"},
      {"/etc/passwd", "rejected peer path /etc/passwd: absolute path"},
      {"", "rejected peer path : empty path"},
  };
  for (auto [rel, message] : cases) {
    auto p = chunk_manifest_path(dir.path(), rel);
    ASSERT_FALSE(p.has_value()) << rel;
    EXPECT_TRUE(p.error().invalid_input);
    EXPECT_EQ(p.error().message, message);
    // The write refuses the path with the same message as the path function, even for an empty
    // list.
    auto w = write_chunk_manifest(dir.path(), rel, {});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message, message);
  }
  // A path into the `.vorn` folder itself is refused although it stays inside the space; only the
  // start of the message is fixed here.
  auto vorn = chunk_manifest_path(dir.path(), ".vorn/states/x");
  ASSERT_FALSE(vorn.has_value());
  EXPECT_TRUE(vorn.error().message.starts_with("rejected peer path .vorn/states/x: "));
  // `write_chunk_manifest` creates missing folders for a good path, so this shows that the
  // refusals came before any were made.
  EXPECT_FALSE(fs::exists(dir.path() / ".vorn"));
}
