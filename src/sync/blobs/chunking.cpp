// Cutting files into chunks and storing them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "crdt/content_hash.hpp"
#include "platform/file_lock.hpp"
#include "runtime/runtime.hpp"
#include "sync/blobs/chunk_list.hpp"
#include "sync/blobs/fastcdc.hpp"
#include "sync/blobs/storage.hpp"
#include "util/log.hpp"

namespace vorn::sync::tier2 {

namespace fs = std::filesystem;

SizeTier size_tier(std::uint64_t length) {
  std::size_t t = 0;
  while (t + 1 < std::size(kSizeTiers) && length >= kSizeTiers[t + 1].first_length) ++t;
  const SizeTierRow& row = kSizeTiers[t];
  return {static_cast<int>(t + 1), row.min_size, row.avg_size, row.max_size, row.channel_capacity};
}

namespace {

IoError os_error(std::string what, int err) {
  return IoError{err, std::move(what) + ": " + std::strerror(err), err == EAGAIN || err == EWOULDBLOCK};
}

// A file opened for reading that holds a shared lock on its first byte; closing it drops the
// lock.
struct LockedFile {
  platform::FileLock lock;
  std::uint64_t size = 0;
};

std::expected<int, IoError> open_for_reading(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("Could not open " + path.string(), errno));
  return fd;
}

std::expected<LockedFile, IoError> lock_for_reading(const fs::path& path, int fd) {
  auto lock = platform::FileLock::adopt(fd, platform::LockMode::Shared, platform::LockWait::NoWait);
  if (!lock) {
    // adopt() has closed the descriptor.
    return std::unexpected(IoError{0, "Could not acquire read lock on " + path.string() + ": " + lock.error().message,
                                   lock.error().would_block});
  }
  struct stat st {};
  if (::fstat(lock->fd(), &st) != 0)
    return std::unexpected(os_error("Could not read the metadata of " + path.string(), errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error("Could not read " + path.string(), EISDIR));
  ::posix_fadvise(lock->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return LockedFile{std::move(*lock), static_cast<std::uint64_t>(st.st_size)};
}

// Reads the file front to back through one reused buffer and cuts it exactly as a cut over the
// whole file would: every cut is made over a window holding the next max_size bytes, or all
// that is left. A file that another program truncates meanwhile gives an error here, where a
// memory map would bring the process down.
template <class OnChunk>
std::expected<HashList, IoError> cut_and_hash(const fs::path& path, const LockedFile& file, const SizeTier& tier,
                                              OnChunk&& on_chunk) {
  HashList hashes;
  FastCdc cdc({}, tier.min_size, tier.avg_size, tier.max_size);
  const std::size_t capacity = std::max<std::size_t>(2 * tier.max_size, 4u << 20);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, file.size)));
  std::size_t start = 0, end = 0;
  std::uint64_t read_offset = 0;
  for (;;) {
    if (end - start < tier.max_size && read_offset < file.size) {
      std::memmove(buffer.data(), buffer.data() + start, end - start);
      end -= start;
      start = 0;
      while (end < buffer.size() && read_offset < file.size) {
        ssize_t n = ::pread(file.lock.fd(), buffer.data() + end, buffer.size() - end, static_cast<off_t>(read_offset));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(os_error("Could not read " + path.string(), errno));
        }
        if (n == 0) return std::unexpected(IoError{0, path.string() + " became shorter while it was being read"});
        end += static_cast<std::size_t>(n);
        read_offset += static_cast<std::uint64_t>(n);
      }
    }
    if (start == end) break;
    auto window = std::span<const std::uint8_t>(buffer).subspan(start, end - start);
    auto piece = window.first(cdc.cut_window(window).length);
    ChunkHash h = util::blake3(piece);
    hashes.push_back(h);
    start += piece.size();
    if (!on_chunk(h, piece)) break;
  }
  return hashes;
}

}  // namespace

namespace {

// The buffers of chunks on their way to the store, handed back once written: a fresh one for every
// chunk (megabytes each) would be fresh pages from the system every time, faulted in as they are
// filled and returned when freed.
class BufferPool {
 public:
  util::Bytes take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return {};
    util::Bytes out = std::move(free_.back());
    free_.pop_back();
    return out;
  }
  void give(util::Bytes bytes) {
    std::lock_guard lk(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(bytes));
  }

 private:
  static constexpr std::size_t kKept = 40;  // above the largest channel capacity of the tiers
  std::mutex mu_;
  std::vector<util::Bytes> free_;
};

std::expected<HashList, IoError> chunk_file_into(const fs::path& path, std::uint64_t length, const ChunkSender& sender,
                                                 BufferPool* pool) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  auto file = lock_for_reading(path, *fd);
  if (!file) return std::unexpected(file.error());
  return cut_and_hash(path, *file, size_tier(length), [&](const ChunkHash& h, std::span<const std::uint8_t> piece) {
    util::Bytes bytes = pool ? pool->take() : util::Bytes{};
    bytes.assign(piece.begin(), piece.end());
    return sender.send_blocking(ChunkItem{h, std::move(bytes)}).has_value();
  });
}

}  // namespace

std::expected<HashList, IoError> chunk_file(const fs::path& path, std::uint64_t length, const ChunkSender& sender) {
  return chunk_file_into(path, length, sender, nullptr);
}

std::expected<HashList, IoError> hash_file_chunks(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    IoError e = os_error("Could not read the metadata of " + path.string(), errno);
    ::close(*fd);
    return std::unexpected(e);
  }
  auto file = lock_for_reading(path, *fd);
  if (!file) return std::unexpected(file.error());
  return cut_and_hash(path, *file, size_tier(static_cast<std::uint64_t>(st.st_size)),
                      [](const ChunkHash&, std::span<const std::uint8_t>) { return true; });
}

// The bytes of staged chunks committed at once by `store_file_chunks`.
constexpr std::uint64_t kStoreGroupBytes = 64ull << 20;

namespace {

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

asio::awaitable<std::expected<HashList, std::string>> store_file_chunks(BlobStore store, fs::path path,
                                                                        ChunkedRead* read) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::string error = "Could not read the metadata of " + path.string() + ": " + std::strerror(errno);
    co_return std::unexpected(std::move(error));
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  auto channel = runtime::mpsc::channel<ChunkItem>(size_tier(length).channel_capacity);
  auto& receiver = channel.second;

  auto pool = std::make_shared<BufferPool>();
  // The content hash is taken on the writer's side, chunk by chunk in file order, while the
  // chunker cuts the next ones.
  auto hasher = read != nullptr ? std::make_shared<crdt::ContentHasher>() : nullptr;
  auto chunker = runtime::spawn_blocking([path, length, pool, tx = std::move(channel.first)]() mutable {
    ChunkSender local = std::move(tx);  // dropped when the chunker ends, which closes the channel
    return chunk_file_into(path, length, local, pool.get());
  });

  HashList registered;
  std::string failure;
  // Chunks are staged and made durable in groups: one flush of the store per group instead of
  // one per chunk. A chunk counts as stored once its group is committed, which is before this
  // call returns.
  std::vector<StagedWrite> group;
  std::uint64_t group_bytes = 0;
  // (Named locals rather than temporaries inside co_await expressions: g++ 12 mishandles
  // those.)
  for (;;) {
    std::optional<ChunkItem> item = co_await receiver.recv();
    if (!item) break;
    co_await store.in_flight->add(item->hash);
    registered.push_back(item->hash);
    // Chunks are named by their content: one the store holds already (a file changed in one
    // place keeps most of its chunks) is not written again.
    auto write = [handle = store.store, key = chunk_key(item->hash), bytes = std::move(item->bytes), pool,
                  hasher]() mutable -> std::expected<std::optional<StagedWrite>, StoreError> {
      if (hasher) hasher->update(bytes);
      auto there = handle.exists(key);
      std::expected<std::optional<StagedWrite>, StoreError> out = std::optional<StagedWrite>{};
      if (!there || !*there) {
        auto staged = handle.stage(key, bytes);
        if (staged) out = std::optional<StagedWrite>(std::move(*staged));
        else out = std::unexpected(staged.error());
      }
      pool->give(std::move(bytes));
      return out;
    };
    auto job = runtime::spawn_blocking(std::move(write));
    auto written = co_await job.join();
    if (!written) {
      failure = "blob store write failed: " + written.error().message;
      break;
    }
    if (!*written) {
      failure = "blob store write failed: " + written->error().message;
      break;
    }
    if (**written) {
      group_bytes += (**written)->size;
      group.push_back(std::move(***written));
    }
    if (group_bytes < kStoreGroupBytes) continue;
    auto commit = [handle = store.store, staged = std::move(group)] { return handle.commit(staged); };
    group.clear();
    group_bytes = 0;
    auto committing = runtime::spawn_blocking(std::move(commit));
    auto committed = co_await committing.join();
    if (!committed || !*committed) {
      failure = "blob store write failed: " + (committed ? committed->error().message : committed.error().message);
      break;
    }
  }
  if (failure.empty() && !group.empty()) {
    auto commit = [handle = store.store, staged = std::move(group)] { return handle.commit(staged); };
    group.clear();
    auto committing = runtime::spawn_blocking(std::move(commit));
    auto committed = co_await committing.join();
    if (!committed || !*committed)
      failure = "blob store write failed: " + (committed ? committed->error().message : committed.error().message);
  }
  if (!group.empty()) store.store.discard(group);  // staged, never committed: removed
  // On a failure the receiving end goes first, so the chunker stops at its next send.
  if (!failure.empty()) receiver.close();
  auto result = co_await chunker.join();
  if (failure.empty()) {
    if (!result) failure = "the blocking chunking job panicked: " + result.error().message;
    else if (!*result) failure = result->error().message;
  }
  if (failure.empty()) {
    if (read != nullptr) {
      struct stat after {};
      read->content_hash = hasher->finalize();
      read->size = length;
      read->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      read->steady = ::stat(path.c_str(), &after) == 0 && same_file_state(st, after);
    }
    co_return std::move(**result);
  }

  // Every failure withdraws this call's registrations: the caller never learns of them.
  co_await store.in_flight->remove(registered);
  log::warn("Tier2", "tier2_store_failed", "storing file chunks failed", {{"path", path.string()}, {"error", failure}});
  co_return std::unexpected(std::move(failure));
}

}  // namespace vorn::sync::tier2
