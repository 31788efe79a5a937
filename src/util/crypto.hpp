#pragma once

// Thin wrappers over libsodium, OpenSSL and the BLAKE3 C implementation.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::util {

struct Blake3State;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Initialises libsodium once for the process; every wrapper here calls it first.
void ensure_sodium();

Digest32 sha256(ByteView data);
inline Digest32 sha256(std::string_view data) { return sha256(as_bytes(data)); }
Digest32 hmac_sha256(ByteView key, ByteView data);

Digest32 blake3(ByteView data);
inline Digest32 blake3(std::string_view data) { return blake3(as_bytes(data)); }

// Incremental BLAKE3 (plain, keyed, or key derivation), with extended output.
class Blake3Hasher {
 public:
  Blake3Hasher();
  static Blake3Hasher keyed(const Digest32& key);
  static Blake3Hasher derive_key(std::string_view context);
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  void update(ByteView data);
  void update(std::string_view data) { update(as_bytes(data)); }
  Digest32 finalize() const;
  Bytes finalize(std::size_t length) const;

 private:
  Blake3State* state_;
};

// Ed25519 from a 32-byte seed (the seed is the secret key as stored).
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};
Ed25519KeyPair ed25519_from_seed(const std::array<std::uint8_t, 32>& seed);
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, ByteView message);
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature);

// XChaCha20-Poly1305 (IETF): ciphertext is the message followed by the 16-byte tag.
inline constexpr std::size_t kXChaChaKeySize = 32;
inline constexpr std::size_t kXChaChaNonceSize = 24;
Bytes xchacha20poly1305_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
std::optional<Bytes> xchacha20poly1305_decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView aad = {});

// Standard base64 with padding.
std::string base64_encode(ByteView data);
std::optional<Bytes> base64_decode(std::string_view text);

// PBKDF2-HMAC-SHA256.
Bytes pbkdf2_sha256(std::string_view password, ByteView salt, unsigned iterations, std::size_t length);

}  // namespace vorn::util
