/*
 * Turns environment settings into an open blob store and supplies the parts shared by its
 * back-ends. The configuration step picks S3 or a local folder, the opening step logs the outcome
 * and returns a handle, and calls on that handle go on to the back-end its copies share. Beside
 * this stands a counted set of chunk hashes behind an asynchronous lock: a hash is added while its
 * chunk is being stored and released afterwards, and it stays in the set until its last holder is
 * gone.
 */
#include "sync/blobs/storage.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "paths.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace vorn::sync::tier2 {

namespace fs = std::filesystem;

namespace {

// The lead byte sets the number n of continuation bytes, each of which adds six bits to cp.
// Overlong forms, surrogates and values past U+10FFFF are then refused. E2 82 AC has n = 2, and cp
// goes 0x2, 0x82, 0x20AC, which passes; C0 80 decodes to 0, below the two-byte minimum 0x80, and
// fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The variable's value when it is set and valid Unicode (as the standard library's reading of
// the environment gives it); nullopt otherwise.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

// The forwarding calls use backend_ without a check, so they need a handle that holds a back-end;
// valid() and describe() also work on an empty one.
std::expected<void, StoreError> StoreHandle::write(std::string_view key, util::ByteView value) const {
  return backend_->write(key, value);
}
std::expected<util::Bytes, StoreError> StoreHandle::read(std::string_view key) const { return backend_->read(key); }
std::expected<std::uint64_t, StoreError> StoreHandle::append_to(std::string_view key, int fd) const {
  return backend_->append_to(key, fd);
}

// The whole value sits in memory between the read and the write. If the write fails partway, the
// bytes already written stay in the file, as nothing is rolled back.
std::expected<std::uint64_t, StoreError> StoreBackend::append_to(std::string_view key, int fd) {
  auto value = read(key);
  if (!value) return std::unexpected(value.error());
  if (auto wrote = write_fully(fd, *value); !wrote)
    return std::unexpected(StoreError{"Could not write " + std::string(key) + ": " + std::strerror(wrote.error())});
  return value->size();
}

// The system call may take fewer bytes than offered: if 60 of 100 are taken, the next call offers
// the remaining 40. A call interrupted by a signal is repeated from the same position.
std::expected<void, int> write_fully(int fd, util::ByteView bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    at += static_cast<std::size_t>(n);
  }
  return {};
}
std::expected<bool, StoreError> StoreHandle::exists(std::string_view key) const { return backend_->exists(key); }
std::expected<std::uint64_t, StoreError> StoreHandle::stat(std::string_view key) const { return backend_->stat(key); }
std::expected<std::vector<StoreEntry>, StoreError> StoreHandle::list() const { return backend_->list(); }
std::expected<void, StoreError> StoreHandle::remove(std::string_view key) const { return backend_->remove(key); }
std::expected<StagedWrite, StoreError> StoreHandle::stage(std::string_view key, util::ByteView value) const {
  return backend_->stage(key, value);
}
std::expected<void, StoreError> StoreHandle::commit(std::span<const StagedWrite> staged) const {
  return backend_->commit(staged);
}
void StoreHandle::discard(std::span<const StagedWrite> staged) const { backend_->discard(staged); }
std::string StoreHandle::describe() const { return backend_ ? backend_->describe() : std::string("none"); }

std::optional<StoreError> check_store_key(std::string_view key) {
  if (key.empty()) return StoreError{"invalid blob store key: empty"};
  if (key.front() == '.') return StoreError{"invalid blob store key " + std::string(key) + ": begins with \".\""};
  if (key.find('/') != std::string_view::npos || key.find('\0') != std::string_view::npos)
    return StoreError{"invalid blob store key " + std::string(key) + ": not a plain name"};
  return std::nullopt;
}

std::string chunk_key(const ChunkHash& hash) { return util::to_hex(std::span<const std::uint8_t>(hash)); }

BlobStoreConfig blob_store_config_from_env(const std::optional<fs::path>& base) {
  auto mode = env_text("STORAGE_MODE");
  if (mode && *mode == "s3") {
    S3StoreConfig c;
    // Trailing slashes are removed because the S3 store adds its own "/" before the bucket name.
    std::string endpoint = env_text("S3_ENDPOINT").value_or("");
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    c.endpoint = std::move(endpoint);
    c.bucket = env_text("S3_BUCKET").value_or("");
    c.access_key_id = env_text("S3_ACCESS_KEY").value_or("");
    c.secret_access_key = env_text("S3_SECRET_KEY").value_or("");
    std::string region = env_text("AWS_REGION").value_or("");
    if (region.empty()) region = env_text("AWS_DEFAULT_REGION").value_or("");
    c.region = region.empty() ? "us-east-1" : region;
    return c;
  }
  // Only an unset or non-Unicode variable gives the default; an empty value is used as given.
  fs::path path = env_text("LOCAL_BLOB_PATH").value_or(".vorn/blobs");
  // Joining the base with an absolute path yields that path alone, so the base affects only
  // relative values.
  return LocalStoreConfig{base ? *base / path : path};
}

std::expected<StoreHandle, std::string> open_blob_store(const std::optional<fs::path>& base) {
  BlobStoreConfig config = blob_store_config_from_env(base);
  auto handle = std::holds_alternative<S3StoreConfig>(config) ? open_s3_store(std::get<S3StoreConfig>(config))
                                                              : open_local_store(std::get<LocalStoreConfig>(config));
  if (!handle) {
    log::error("Tier2", "tier2_store_open_failed", "could not open the blob store", {{"error", handle.error()}});
    return handle;
  }
  log::info("Tier2", "tier2_store_opened", "blob store opened", {{"store", handle->describe()}});
  return handle;
}

fs::path device_blob_base_dir() { return paths::data_dir(); }

std::expected<StoreHandle, std::string> open_device_blob_store() { return open_blob_store(device_blob_base_dir()); }

// An absent hash starts at 0, so its first registration makes the count 1. The hash is a reference
// read after a possible wait for the lock, so the caller must keep it alive until the add
// completes.
asio::awaitable<void> InFlightSet::add(const ChunkHash& hash) {
  auto guard = co_await lock_.write();
  ++(*guard)[hash];
}

// The vector is taken by value so that it lives in the coroutine frame during the wait for the
// lock. A count of 2 drops to 1 and the entry stays; a count of 1 drops to 0 and the entry goes,
// which is why contains() need not look at the count. An unknown hash is skipped.
asio::awaitable<void> InFlightSet::remove(std::vector<ChunkHash> hashes) {
  auto guard = co_await lock_.write();
  for (const auto& h : hashes) {
    auto it = guard->find(h);
    if (it == guard->end()) continue;
    if (--it->second == 0) guard->erase(it);
  }
}

asio::awaitable<bool> InFlightSet::contains(const ChunkHash& hash) {
  auto guard = co_await lock_.read();
  co_return guard->contains(hash);
}

asio::awaitable<std::size_t> InFlightSet::holders(const ChunkHash& hash) {
  auto guard = co_await lock_.read();
  auto it = guard->find(hash);
  co_return it == guard->end() ? 0 : it->second;
}

void trigger_collection(const BlobStore& store) {
  if (store.collector_trigger) (void)store.collector_trigger->try_send(CollectorSignal{});
}

// The store is a copy held in the coroutine frame, so the shared set stays alive until the removal
// is done, even if the caller's record is gone by then.
asio::awaitable<void> release_in_flight(BlobStore store, HashList hashes) {
  if (store.in_flight) co_await store.in_flight->remove(std::move(hashes));
}

}  // namespace vorn::sync::tier2
