#pragma once

// The content hash peers compare: SHA-256 of the bytes with every CR LF pair turned into LF (a
// lone CR, also a final one, stays), so that a file reads the same whatever its line ends.

#include <span>
#include <string_view>

#include "util/crypto.hpp"

namespace vorn::crdt {

util::Digest32 compute_content_hash(std::span<const std::uint8_t> bytes);
inline util::Digest32 compute_content_hash(std::string_view bytes) { return compute_content_hash(util::as_bytes(bytes)); }

}  // namespace vorn::crdt
