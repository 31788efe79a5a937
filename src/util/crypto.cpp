/*
 * Wraps hashing, signing, authenticated encryption, base64 and password derivation so that callers
 * deal in spans and owned buffers, not library types. The functions built on libsodium first pass
 * through one shared initialisation, so they can be called in any order and from any thread.
 * One-shot calls keep nothing between them; the incremental hasher owns a heap state that is
 * started by its constructor or a factory, fed by updates and read by finalizing. Failure shows as
 * an empty result, nullopt or false, while a libsodium that cannot start ends the process.
 */
#include "util/crypto.hpp"

#include <cstring>
#include <mutex>

#include <blake3.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace vorn::util {

namespace {

// The BLAKE3 library picks its SIMD code on first use and keeps the CPU's features in a plain
// global: threads hashing for the first time at once would each write it. Hashing once while the
// program starts, before any thread of ours runs, makes every later use a read.
[[maybe_unused]] const bool g_blake3_dispatch_ready = [] {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return true;
}();

}  // namespace

struct Blake3State {
  blake3_hasher h;
};

// Threads arriving together wait until the first has finished the initialisation. A negative
// result means the library is unusable, and since the callers have no way to report that, the
// process stops.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

Digest32 sha256(ByteView data) {
  ensure_sodium();
  Digest32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Digest32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

Digest32 blake3(ByteView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Blake3Hasher::Blake3Hasher() : state_(new Blake3State) { blake3_hasher_init(&state_->h); }
// The constructor has already started a plain hash; initialising again replaces it, so the key
// must be set before any update.
Blake3Hasher Blake3Hasher::keyed(const Digest32& key) {
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.state_->h, key.data());
  return h;
}
Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h;
  // The raw variant takes a length, so the context needs no terminating zero, which a string_view
  // doesn't promise.
  blake3_hasher_init_derive_key_raw(&h.state_->h, context.data(), context.size());
  return h;
}
Blake3Hasher::~Blake3Hasher() { delete state_; }
// The source is left with a null state: it may be destroyed or assigned to, but an update or
// finalize on it would dereference null.
Blake3Hasher::Blake3Hasher(Blake3Hasher&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&& o) noexcept {
  // Without this test a self-move would delete the state and then leave the object without one.
  if (this != &o) {
    delete state_;
    state_ = o.state_;
    o.state_ = nullptr;
  }
  return *this;
}
void Blake3Hasher::update(ByteView data) { blake3_hasher_update(&state_->h, data.data(), data.size()); }
// Reading the digest doesn't alter the state, so more data can be added afterwards and a later
// call covers the whole input.
Digest32 Blake3Hasher::finalize() const {
  Digest32 out;
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}
// Any length can be asked for; the first 32 bytes equal the fixed-size digest of the same input.
Bytes Blake3Hasher::finalize(std::size_t length) const {
  Bytes out(length);
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

Ed25519KeyPair ed25519_from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  kp.seed = seed;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(kp.public_key.data(), sk, seed.data());
  // The expanded secret key is wiped before the stack frame is released; the caller keeps just the
  // seed and the public key.
  sodium_memzero(sk, sizeof sk);
  return kp;
}

// Expands the seed again for each signature and never reads `key.public_key`, so the seed alone
// decides which key signs.
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, ByteView message) {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, key.seed.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

Bytes xchacha20poly1305_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  ensure_sodium();
  // A wrong size gives an empty vector. Success can't be mistaken for it, because even an empty
  // plaintext yields the 16-byte tag.
  if (key.size() != kXChaChaKeySize || nonce.size() != kXChaChaNonceSize) return {};
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

std::optional<Bytes> xchacha20poly1305_decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView aad) {
  ensure_sodium();
  // The length test must precede the subtraction below: with 10 bytes, 10 - 16 would wrap to a
  // huge size.
  if (key.size() != kXChaChaKeySize || nonce.size() != kXChaChaNonceSize ||
      ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return std::nullopt;
  Bytes out(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  // Non-zero means that the tag didn't match the key, nonce, ciphertext and `aad` together; the
  // output buffer is then dropped, not returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(ByteView data) {
  ensure_sodium();
  // The library's length includes a terminating zero: 3 bytes need 5 characters here, and the
  // resize below trims the string to 4.
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  ensure_sodium();
  // An upper bound, cut to the real length later: 8 characters reserve 9 bytes and decode to 6 at
  // most.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the comparison with the end of the text is what rejects trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The salt, iteration count and length all have to be the same again to derive the same bytes from
// a password.
Bytes pbkdf2_sha256(std::string_view password, ByteView salt, unsigned iterations, std::size_t length) {
  Bytes out(length);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), out.data());
  return out;
}

}  // namespace vorn::util
