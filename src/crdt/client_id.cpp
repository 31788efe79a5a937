#include "crdt/client_id.hpp"

#include <sodium.h>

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

}  // namespace

void init(const std::filesystem::path& data_dir) {
  std::lock_guard lock(g_seed_mutex);
  if (!g_seed) g_seed = data_dir;
}

std::uint32_t derive_client_id(const std::filesystem::path& data_dir) {
  EndpointKey key = load_or_create_endpoint_key(data_dir);
  util::Digest32 digest = util::blake3(util::ByteView(key.seed.data(), key.seed.size()));
  sodium_memzero(key.seed.data(), key.seed.size());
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
      g_client_id = platform::random_u32();
      log::error("CRDT", "client_id_uninitialised",
                 "client id requested before init(); falling back to a RANDOM id. This device will look like a new "
                 "author to every peer.",
                 {{"client_id", std::to_string(g_client_id)}});
    }
  });
  return g_client_id;
}

}  // namespace vorn::crdt
