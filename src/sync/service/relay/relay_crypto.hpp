#pragma once

// Sealing, opening and signing for the relay. A blob is sealed under a key that only its sender
// and its recipient can compute (`relay_pair_key`: X25519 of the two devices' keys, bound to both
// public keys and the space). Requests are signed with the device key: the signed bytes are the
// "X-Timestamp" text followed by the request body (empty for a fetch).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/wire/relay_format.hpp"
#include "util/crypto.hpp"

namespace vorn::sync::relay_crypto {

using relay::ByteView;
using relay::Bytes;
using relay::RelayKey;

enum class RelayCryptoError { EncryptionFailed, DecryptionFailed };
std::string_view error_name(RelayCryptoError error);

// A fresh random nonce, then nonce ‖ ciphertext ‖ tag (40 bytes more than the plaintext).
std::expected<Bytes, RelayCryptoError> encrypt_relay_payload(const RelayKey& key, ByteView plaintext);
// DecryptionFailed for a blob shorter than 40 bytes or a tag that does not verify.
std::expected<Bytes, RelayCryptoError> decrypt_relay_payload(const RelayKey& key, ByteView blob);

struct RelaySignature {
  std::string timestamp;  // decimal whole seconds since 1970
  std::string signature;  // standard base64 with padding (88 characters)
};
inline constexpr std::string_view kClockBefore1970 = "the system clock reads before 1970";

// Signs timestamp ‖ body with the key, at the system clock's time. A clock before 1970 is the
// error `kClockBefore1970` (nothing is signed).
std::expected<RelaySignature, std::string> sign_relay_request(const util::Ed25519KeyPair& key, ByteView body);
// The same at a given time in seconds since 1970.
std::expected<RelaySignature, std::string> sign_relay_request_at(const util::Ed25519KeyPair& key, ByteView body,
                                                                 std::int64_t unix_secs);

// The payload key of sender and recipient in a space, the same from either end: BLAKE3
// derive_key("vorn relay payload key v1") over X25519(own secret, peer public) ‖ the lesser then
// the greater of the two Ed25519 public keys ‖ the space id. Refuses a key that does not convert
// to X25519 and an all-zero shared secret. Never store or log the result.
inline constexpr std::string_view kRelayKeyContext = "vorn relay payload key v1";
std::expected<RelayKey, std::string> relay_pair_key(const util::Ed25519KeyPair& own,
                                                    const std::array<std::uint8_t, 32>& peer_public,
                                                    std::string_view space_id);

}  // namespace vorn::sync::relay_crypto
