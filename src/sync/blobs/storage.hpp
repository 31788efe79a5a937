#pragma once

// The tier-2 blob store and the chunking of large files.
//
// Chunks live in an object store (a local folder or an S3-compatible bucket) under their chunk
// key, the 64 lower-case hex digits of their BLAKE3 hash. A file is cut by FastCDC 2020 with
// sizes picked by the file's length, its chunks are written to the store, and its chunk
// manifest (the hashes concatenated in file order) is kept at
// <space>/.vorn/states/<relative path>.manifest.
//
// The store operations block (disk or HTTP): coroutines on the runtime's workers call them
// through runtime::spawn_blocking. store_file_chunks and the in-flight set are asynchronous.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/files.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/sync.hpp"
#include "util/crypto.hpp"

namespace vorn::sync::tier2 {

using ChunkHash = util::Digest32;
using HashList = std::vector<ChunkHash>;

// ---------------------------------------------------------------------------------------------
// Object store

struct StoreError {
  std::string message;
  bool not_found = false;  // the key is absent
};

struct StoreEntry {
  std::string name;
  bool is_dir = false;
};

// A value written by `stage` that is not yet under its key.
struct StagedWrite {
  std::string key;
  std::string token;  // the back-end's own reference (the local back-end: its temporary file)
  std::uint64_t size = 0;
};

// One back-end. Implementations are safe to use from several threads at once.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // Durable when it returns: a crash leaves the old value or the new one, never a torn one.
  virtual std::expected<void, StoreError> write(std::string_view key, util::ByteView value) = 0;
  // Writes made durable in groups. A staged value appears under its key only when `commit`
  // has flushed it, so a key never names bytes that a power loss could take back, and a group
  // costs one flush of the folder instead of one per value. A back-end without such a scheme
  // writes the value at once, and its `commit` has nothing left to do. `discard` drops staged
  // values that will not be committed.
  virtual std::expected<StagedWrite, StoreError> stage(std::string_view key, util::ByteView value) {
    auto written = write(key, value);
    if (!written) return std::unexpected(written.error());
    return StagedWrite{std::string(key), {}, value.size()};
  }
  virtual std::expected<void, StoreError> commit(std::span<const StagedWrite> staged) {
    (void)staged;
    return {};
  }
  virtual void discard(std::span<const StagedWrite> staged) { (void)staged; }
  virtual std::expected<util::Bytes, StoreError> read(std::string_view key) = 0;
  // Appends the value to the open file `fd` at its current offset; the byte count. A back-end
  // that keeps values in files copies them inside the kernel, without carrying them through
  // this process; the default reads the value and writes it.
  virtual std::expected<std::uint64_t, StoreError> append_to(std::string_view key, int fd);
  virtual std::expected<bool, StoreError> exists(std::string_view key) = 0;
  virtual std::expected<std::uint64_t, StoreError> stat(std::string_view key) = 0;
  virtual std::expected<std::vector<StoreEntry>, StoreError> list() = 0;
  // Removing an absent key succeeds, as object stores do.
  virtual std::expected<void, StoreError> remove(std::string_view key) = 0;
  // "fs <root>" or "s3 <endpoint>/<bucket>": for log lines (never carries a credential).
  virtual std::string describe() const = 0;
};

// An open store: cheap to copy; copies share one back-end.
class StoreHandle {
 public:
  StoreHandle() = default;
  explicit StoreHandle(std::shared_ptr<StoreBackend> backend) : backend_(std::move(backend)) {}

  bool valid() const { return backend_ != nullptr; }
  std::expected<void, StoreError> write(std::string_view key, util::ByteView value) const;
  std::expected<util::Bytes, StoreError> read(std::string_view key) const;
  std::expected<std::uint64_t, StoreError> append_to(std::string_view key, int fd) const;
  std::expected<bool, StoreError> exists(std::string_view key) const;
  std::expected<std::uint64_t, StoreError> stat(std::string_view key) const;
  std::expected<std::vector<StoreEntry>, StoreError> list() const;
  std::expected<void, StoreError> remove(std::string_view key) const;
  std::expected<StagedWrite, StoreError> stage(std::string_view key, util::ByteView value) const;
  // On an error none of the group counts as stored (some of it may be).
  std::expected<void, StoreError> commit(std::span<const StagedWrite> staged) const;
  void discard(std::span<const StagedWrite> staged) const;
  std::string describe() const;

 private:
  std::shared_ptr<StoreBackend> backend_;
};

// Writes all of `bytes` to `fd`; the errno of a failed write.
std::expected<void, int> write_fully(int fd, util::ByteView bytes);

// Keys are plain names at the top of the store root: not empty, no "/", no NUL, not starting
// with "." (the local back-end keeps its temporary files under such names).
std::optional<StoreError> check_store_key(std::string_view key);

// The chunk key of a hash: 64 lower-case hex digits.
std::string chunk_key(const ChunkHash& hash);

// The settings the store is opened with, as read from the environment.
struct LocalStoreConfig {
  std::filesystem::path root;
};
struct S3StoreConfig {
  std::string endpoint;  // trailing "/" removed; empty: the service's default endpoint
  std::string bucket;
  std::string access_key_id;  // empty: unconfigured (requests go unsigned)
  std::string secret_access_key;
  std::string region;  // AWS_REGION / AWS_DEFAULT_REGION, else "us-east-1"
};
using BlobStoreConfig = std::variant<LocalStoreConfig, S3StoreConfig>;

// Reads STORAGE_MODE, LOCAL_BLOB_PATH, S3_ENDPOINT, S3_BUCKET, S3_ACCESS_KEY and S3_SECRET_KEY.
BlobStoreConfig blob_store_config_from_env(const std::optional<std::filesystem::path>& base);

std::expected<StoreHandle, std::string> open_local_store(const LocalStoreConfig& config);
std::expected<StoreHandle, std::string> open_s3_store(const S3StoreConfig& config);

// Opens the store the environment selects. With a base folder a relative LOCAL_BLOB_PATH (the
// default ".vorn/blobs") lies under it; without one it is relative to the working folder.
std::expected<StoreHandle, std::string> open_blob_store(const std::optional<std::filesystem::path>& base);

// The base folder every handle of this device uses (the device's BlobStore, its chunk server
// and its pulls), so that with a relative LOCAL_BLOB_PATH they all meet in one folder: the data
// directory (VORN_DATA_DIR, else <roaming application data>/io.vorn.app, else
// <temporary folder>/io.vorn.app).
std::filesystem::path device_blob_base_dir();
// open_blob_store(device_blob_base_dir()).
std::expected<StoreHandle, std::string> open_device_blob_store();

// ---------------------------------------------------------------------------------------------
// In-flight set

// Chunk hashes being stored right now, which the collector must not sweep, behind an
// asynchronous read-write lock. Each hash counts its holders: two stores that share a chunk both
// register it, and it stays protected until the last of them has withdrawn it.
class InFlightSet {
 public:
  using Counts = std::map<ChunkHash, std::size_t>;

  asio::awaitable<void> add(const ChunkHash& hash);
  // Withdraws one registration of each hash given (a hash given twice is withdrawn twice).
  asio::awaitable<void> remove(std::vector<ChunkHash> hashes);
  asio::awaitable<bool> contains(const ChunkHash& hash);
  asio::awaitable<std::size_t> holders(const ChunkHash& hash);

  // The collector holds this through a listing-and-deleting phase: no hash is added meanwhile.
  asio::awaitable<runtime::ReadGuard<Counts>> read() { return lock_.read(); }

 private:
  runtime::RwLock<Counts> lock_;
};

struct CollectorSignal {};
using CollectorTrigger = runtime::mpsc::Sender<CollectorSignal>;

// The device's tier-2 record: the store handle, the in-flight set and the collector trigger.
struct BlobStore {
  StoreHandle store;
  std::shared_ptr<InFlightSet> in_flight = std::make_shared<InFlightSet>();
  std::optional<CollectorTrigger> collector_trigger;  // empty until a collector runs
};

// Sends one collection trigger without waiting; a full or closed channel drops it.
void trigger_collection(const BlobStore& store);

// ---------------------------------------------------------------------------------------------
// Chunking

struct SizeTier {
  int tier;
  std::size_t min_size;
  std::size_t avg_size;
  std::size_t max_size;
  std::size_t channel_capacity;
};
SizeTier size_tier(std::uint64_t file_length);

struct ChunkItem {
  ChunkHash hash;
  util::Bytes bytes;
};
using ChunkSender = runtime::mpsc::Sender<ChunkItem>;

using platform::IoError;

// Blocking (run it on the blocking pool). Cuts the file (its tier picked by `length`) and sends
// each chunk with its hash, waiting while the channel is full; stops quietly when the receiver
// is gone. Returns the hash list.
std::expected<HashList, IoError> chunk_file(const std::filesystem::path& path, std::uint64_t length,
                                            const ChunkSender& sender);

// Blocking. The hash list of the file, cut exactly as chunk_file cuts it; sends and stores
// nothing.
std::expected<HashList, IoError> hash_file_chunks(const std::filesystem::path& path);

// Cuts the file on the blocking pool and writes its chunks to the store in file order, at most
// the tier's channel capacity of chunks waiting in between.
// Each hash enters the in-flight set before its chunk is written; on success every hash of
// the returned list is registered (the caller withdraws them with release_in_flight once the
// manifest is written and announced); on a failed write every registration this call made is
// withdrawn.
//
// `read`, when given, is filled on success with what the cut read: the content hash of those very
// bytes (crdt::ContentHasher's, as the space manifest records it), taken on the way without
// reading the file again, and the file's size and modification time, with whether they were the
// same after the cut as before it (when not, the file changed meanwhile and the hash may mix
// two versions).
struct ChunkedRead {
  util::Digest32 content_hash{};
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool steady = false;
};
asio::awaitable<std::expected<HashList, std::string>> store_file_chunks(BlobStore store, std::filesystem::path path,
                                                                        ChunkedRead* read = nullptr);

asio::awaitable<void> release_in_flight(BlobStore store, HashList hashes);

// ---------------------------------------------------------------------------------------------
// Chunk manifests

struct ManifestError {
  bool invalid_input = false;  // the path guard refused the relative path
  std::string message;
};

// <space>/.vorn/states/<relative path>.manifest, once the path guard accepts the relative path
// ("rejected peer path {relative path}: {refusal}" otherwise).
std::expected<std::filesystem::path, ManifestError> chunk_manifest_path(const std::filesystem::path& space,
                                                                        std::string_view relative_path);

// Writes the concatenated hashes, creating the folders; the file is replaced atomically.
std::expected<void, ManifestError> write_chunk_manifest(const std::filesystem::path& space,
                                                        std::string_view relative_path,
                                                        std::span<const ChunkHash> hashes);

// The file's chunk hashes as its chunk manifest stores them. Errors: the path refused, the
// manifest missing, unreadable, empty, or not a multiple of 32 bytes long.
std::expected<HashList, ManifestError> read_chunk_manifest(const std::filesystem::path& space,
                                                           std::string_view relative_path);

}  // namespace vorn::sync::tier2
