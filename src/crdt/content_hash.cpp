#include "crdt/content_hash.hpp"

#include <vector>

namespace vorn::crdt {

util::Digest32 compute_content_hash(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> lf;
  lf.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    lf.push_back(bytes[i]);
  }
  return util::sha256(util::ByteView(lf.data(), lf.size()));
}

}  // namespace vorn::crdt
