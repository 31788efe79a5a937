#include "crdt/content_hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorn::crdt {

// OpenSSL's SHA-256 uses the processor's SHA instructions where there are any (several times the
// speed of a portable one; large files are hashed whole). The folding copies runs between CRs.
struct ContentHasher::State {
  EVP_MD_CTX* sha = nullptr;
  std::vector<std::uint8_t> lf;  // the piece with its CR LF pairs folded
  State() : sha(EVP_MD_CTX_new()) {
    if (sha == nullptr || EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~State() { EVP_MD_CTX_free(sha); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

ContentHasher::ContentHasher() : state_(std::make_unique<State>()) {}

ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  const std::uint8_t* at = piece.data();
  const std::uint8_t* const end = at + piece.size();
  if (pending_cr_) {
    pending_cr_ = false;
    if (*at != '\n') {
      const unsigned char cr = '\r';
      EVP_DigestUpdate(state_->sha, &cr, 1);
    }
  }
  // No CR at all (most pieces): hashed in place.
  const void* first_cr = std::memchr(at, '\r', static_cast<std::size_t>(end - at));
  if (first_cr == nullptr) {
    EVP_DigestUpdate(state_->sha, at, static_cast<std::size_t>(end - at));
    return;
  }
  auto& out = state_->lf;
  out.resize(piece.size());
  std::uint8_t* o = out.data();
  while (at < end) {
    const auto* cr = static_cast<const std::uint8_t*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
    if (cr == nullptr) {
      std::memcpy(o, at, static_cast<std::size_t>(end - at));
      o += end - at;
      break;
    }
    std::memcpy(o, at, static_cast<std::size_t>(cr - at));
    o += cr - at;
    if (cr + 1 == end) {
      pending_cr_ = true;  // the next piece decides
      at = end;
      break;
    }
    if (cr[1] != '\n') *o++ = '\r';
    at = cr + 1;  // a CR before LF is dropped; the LF is copied with the next run
  }
  EVP_DigestUpdate(state_->sha, out.data(), static_cast<std::size_t>(o - out.data()));
}

util::Digest32 ContentHasher::finalize() {
  if (pending_cr_) {
    const unsigned char cr = '\r';
    EVP_DigestUpdate(state_->sha, &cr, 1);
    pending_cr_ = false;
  }
  util::Digest32 digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->sha, digest.data(), &length);
  return digest;
}

util::Digest32 compute_content_hash(std::span<const std::uint8_t> bytes) {
  ContentHasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

}  // namespace vorn::crdt
