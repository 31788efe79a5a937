#include "crdt/content_hash.hpp"

#include <sodium.h>

#include <vector>

namespace vorn::crdt {

struct ContentHasher::State {
  crypto_hash_sha256_state sha;
  std::vector<std::uint8_t> lf;  // the piece with its CR LF pairs folded
};

ContentHasher::ContentHasher() : state_(std::make_unique<State>()) {
  util::ensure_sodium();
  crypto_hash_sha256_init(&state_->sha);
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  auto& out = state_->lf;
  out.clear();
  out.reserve(piece.size() + 1);
  if (pending_cr_) {
    if (piece[0] != '\n') out.push_back('\r');
    pending_cr_ = false;
  }
  const std::size_t len = piece.size();
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t c = piece[i];
    if (c == '\r') {
      if (i + 1 == len) {
        pending_cr_ = true;
        continue;
      }
      if (piece[i + 1] == '\n') continue;
    }
    out.push_back(c);
  }
  crypto_hash_sha256_update(&state_->sha, out.data(), out.size());
}

util::Digest32 ContentHasher::finalize() {
  if (pending_cr_) {
    const unsigned char cr = '\r';
    crypto_hash_sha256_update(&state_->sha, &cr, 1);
    pending_cr_ = false;
  }
  util::Digest32 digest{};
  crypto_hash_sha256_final(&state_->sha, digest.data());
  return digest;
}

util::Digest32 compute_content_hash(std::span<const std::uint8_t> bytes) {
  ContentHasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

}  // namespace vorn::crdt
