#pragma once

// The content hash peers compare: SHA-256 of the bytes with every CR LF pair turned into LF (a
// lone CR, also a final one, stays), so that a file reads the same whatever its line ends.

#include <memory>
#include <span>
#include <string_view>

#include "util/crypto.hpp"

namespace vorn::crdt {

// The content hash fed in pieces, for files read a chunk at a time: the digest is that of the
// whole, also when a CR LF pair is split between two pieces.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void update(std::span<const std::uint8_t> piece);
  // The digest; the hasher is spent afterwards.
  util::Digest32 finalize();

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool pending_cr_ = false;  // the last piece ended with a CR that the next byte decides
};

util::Digest32 compute_content_hash(std::span<const std::uint8_t> bytes);
inline util::Digest32 compute_content_hash(std::string_view bytes) {
  return compute_content_hash(util::as_bytes(bytes));
}

}  // namespace vorn::crdt
