/*
 * Supplies the crypto steps of a relay exchange: a key for each pair of devices, sealing and
 * opening under it, and request signatures. An uploader derives the key, seals the payload and
 * then signs, in that order, because the signature covers the sealed blob and not the plaintext.
 * Failures come back as values, and nothing is kept between calls.
 */
#include "sync/service/relay/relay_crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vorn::sync::relay_crypto {

std::string_view error_name(RelayCryptoError error) {
  return error == RelayCryptoError::EncryptionFailed ? "EncryptionFailed" : "DecryptionFailed";
}

std::expected<Bytes, RelayCryptoError> encrypt_relay_payload(const RelayKey& key, ByteView plaintext) {
  util::ensure_sodium();
  // The pair key is fixed for two devices and a space, so the nonce is what makes two uploads of
  // the same content differ. It must be drawn anew for each blob.
  std::array<std::uint8_t, relay::kRelayNonceSize> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  auto sealed = relay::seal_relay_blob(key, nonce, plaintext);
  if (!sealed) return std::unexpected(RelayCryptoError::EncryptionFailed);
  return std::move(*sealed);
}

std::expected<Bytes, RelayCryptoError> decrypt_relay_payload(const RelayKey& key, ByteView blob) {
  auto opened = relay::open_relay_blob(key, blob);
  if (!opened) return std::unexpected(RelayCryptoError::DecryptionFailed);
  return std::move(*opened);
}

std::expected<RelaySignature, std::string> sign_relay_request_at(const util::Ed25519KeyPair& key, ByteView body,
                                                                 std::int64_t unix_secs) {
  if (unix_secs < 0) return std::unexpected(std::string(kClockBefore1970));
  RelaySignature out;
  out.timestamp = std::to_string(unix_secs);
  // Digits and body are joined without a separator: time 1700000000 and body "ab" sign the twelve
  // bytes 1700000000ab. The header must carry this exact string, or the signature will not verify.
  Bytes message(out.timestamp.begin(), out.timestamp.end());
  message.insert(message.end(), body.begin(), body.end());
  const auto signature = util::ed25519_sign(key, message);
  out.signature = util::base64_encode(signature);
  return out;
}

std::expected<RelaySignature, std::string> sign_relay_request(const util::Ed25519KeyPair& key, ByteView body) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds, rounded towards the past (a clock just before 1970 reads -1).
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return sign_relay_request_at(key, body, static_cast<std::int64_t>(secs));
}

std::expected<RelayKey, std::string> relay_pair_key(const util::Ed25519KeyPair& own,
                                                    const std::array<std::uint8_t, 32>& peer_public,
                                                    std::string_view space_id) {
  util::ensure_sodium();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> ed_secret{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> ed_public{};
  std::array<std::uint8_t, crypto_scalarmult_SCALARBYTES> x_secret{};
  std::array<std::uint8_t, crypto_scalarmult_BYTES> x_peer{};
  std::array<std::uint8_t, crypto_scalarmult_BYTES> shared{};
  // Covers the local secrets on each way out; the returned key is the caller's to wipe.
  auto wipe = [&] {
    sodium_memzero(ed_secret.data(), ed_secret.size());
    sodium_memzero(x_secret.data(), x_secret.size());
    sodium_memzero(shared.data(), shared.size());
  };
  // The seed is expanded because the conversion below takes libsodium's 64-byte secret key.
  crypto_sign_seed_keypair(ed_public.data(), ed_secret.data(), own.seed.data());
  if (crypto_sign_ed25519_sk_to_curve25519(x_secret.data(), ed_secret.data()) != 0) {
    wipe();
    return std::unexpected(std::string("this device's key does not convert to X25519"));
  }
  if (crypto_sign_ed25519_pk_to_curve25519(x_peer.data(), peer_public.data()) != 0) {
    wipe();
    return std::unexpected(std::string("the peer's key does not convert to X25519"));
  }
  // crypto_scalarmult refuses an all-zero result (a peer key of small order).
  if (crypto_scalarmult(shared.data(), x_secret.data(), x_peer.data()) != 0) {
    wipe();
    return std::unexpected(std::string("the key agreement with the peer gave no shared secret"));
  }
  // Both ends must hash the public keys in one order. For keys starting 0x10 and 0xA0, own_first
  // is true on one device and false on the other, yet both take the 0x10 key as lesser.
  const bool own_first = std::memcmp(own.public_key.data(), peer_public.data(), 32) <= 0;
  const auto& lesser = own_first ? own.public_key : peer_public;
  const auto& greater = own_first ? peer_public : own.public_key;
  auto hasher = util::Blake3Hasher::derive_key(kRelayKeyContext);
  hasher.update(ByteView(shared));
  hasher.update(ByteView(lesser));
  hasher.update(ByteView(greater));
  hasher.update(space_id);
  RelayKey key = hasher.finalize();
  wipe();
  return key;
}

}  // namespace vorn::sync::relay_crypto
