/*
 * Decides which 32-bit client id is current. A thread's scoped id wins; otherwise the device id is
 * used, settled once per process from the endpoint key in the directory given to `init`, which
 * must therefore run before the first request. Ids assigned to spaces sit in a separate map that
 * `current_client_id` does not read, so they count only when passed to a `ClientIdScope`.
 */
#include "crdt/client_id.hpp"

#include <sodium.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "crdt/endpoint_key.hpp"
#include "platform/system.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vorn::crdt {

namespace {

std::mutex g_seed_mutex;
std::optional<std::filesystem::path> g_seed;

std::once_flag g_id_once;
std::uint32_t g_client_id = 0;

std::mutex g_spaces_mutex;
std::map<std::filesystem::path, std::uint32_t> g_space_ids;

thread_local std::optional<std::uint32_t> t_scoped_id;

// Gives different spellings of one root, such as "/a/b/../c" and "/a/c", the same map key where
// links allow.
std::filesystem::path space_key(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(root, ec);
  return (ec ? root : canonical).lexically_normal();
}

}  // namespace

void init(const std::filesystem::path& data_dir) {
  std::lock_guard lock(g_seed_mutex);
  // The first directory wins; later calls change nothing.
  if (!g_seed) g_seed = data_dir;
}

std::uint32_t derive_client_id(const std::filesystem::path& data_dir) {
  EndpointKey key = load_or_create_endpoint_key(data_dir);
  util::Digest32 digest = util::blake3(util::ByteView(key.seed.data(), key.seed.size()));
  // Wipes this copy of the secret seed once it is hashed.
  sodium_memzero(key.seed.data(), key.seed.size());
  // Lowest byte first: digest bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(digest[0]) | (static_cast<std::uint32_t>(digest[1]) << 8) |
         (static_cast<std::uint32_t>(digest[2]) << 16) | (static_cast<std::uint32_t>(digest[3]) << 24);
}

std::uint32_t device_client_id() {
  std::call_once(g_id_once, [] {
    std::optional<std::filesystem::path> seed;
    {
      std::lock_guard lock(g_seed_mutex);
      seed = g_seed;
    }
    if (seed) {
      g_client_id = derive_client_id(*seed);
      log::info("CRDT", "client_id_derived", "stable client id", {{"client_id", std::to_string(g_client_id)}});
    } else {
      // Stays for the life of the process, even if `init` runs later.
      g_client_id = platform::random_u32();
      log::error("CRDT", "client_id_uninitialised",
                 "client id requested before init(); falling back to a RANDOM id. This device will look like a new "
                 "author to every peer.",
                 {{"client_id", std::to_string(g_client_id)}});
    }
  });
  return g_client_id;
}

void assign_space_client_id(const std::filesystem::path& space_root, std::uint32_t client_id) {
  auto key = space_key(space_root);
  std::lock_guard lock(g_spaces_mutex);
  g_space_ids[std::move(key)] = client_id;
}

std::optional<std::uint32_t> assigned_space_client_id(const std::filesystem::path& space_root) {
  {
    std::lock_guard lock(g_spaces_mutex);
    // Skips the file system lookups of `space_key` when no space has an id; the lock is not held
    // during them.
    if (g_space_ids.empty()) return std::nullopt;
  }
  auto key = space_key(space_root);
  std::lock_guard lock(g_spaces_mutex);
  auto it = g_space_ids.find(key);
  if (it == g_space_ids.end()) return std::nullopt;
  return it->second;
}

ClientIdScope::ClientIdScope(std::optional<std::uint32_t> client_id) : previous_(t_scoped_id) {
  // With nullopt, an enclosing scope's id stays in force.
  if (client_id) t_scoped_id = client_id;
}

ClientIdScope::~ClientIdScope() { t_scoped_id = previous_; }

std::uint32_t current_client_id() { return t_scoped_id ? *t_scoped_id : device_client_id(); }

}  // namespace vorn::crdt
