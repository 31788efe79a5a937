/*
 * Builds endpoint keys from raw bytes, hex text or a secret's seed; input of the wrong length or
 * with bad hex gives nullopt.
 */
#include <cstring>

#include "peernet/peernet.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace vorn::peernet {

std::optional<EndpointKey> EndpointKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> a{};
  std::memcpy(a.data(), bytes.data(), 32);
  return EndpointKey(a);
}

std::optional<EndpointKey> EndpointKey::from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = util::from_hex(text);
  if (!bytes) return std::nullopt;
  return from_bytes(*bytes);
}

std::string EndpointKey::to_hex() const { return util::to_hex(bytes_); }

std::size_t EndpointKeyHash::operator()(const EndpointKey& k) const noexcept {
  std::size_t h;
  // The leading bytes of the key serve as its hash; copying them avoids an unaligned read through
  // a cast pointer.
  std::memcpy(&h, k.bytes().data(), sizeof h);
  return h;
}

EndpointKey public_key_of(const SecretKey& secret) {
  return EndpointKey(util::ed25519_from_seed(secret.seed).public_key);
}

}  // namespace vorn::peernet
