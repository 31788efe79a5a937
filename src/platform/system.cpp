/*
 * Reads the host name and draws random values from libsodium, calling ensure_sodium before each
 * draw; UUIDs and 64-bit numbers are built on random_bytes.
 */
#include "platform/system.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace vorn::platform {

using util::ensure_sodium;

std::expected<std::string, std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that fills
  // the rest.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (buf[0] == '\0') return std::unexpected(std::string("empty host name"));
  return std::string(buf);
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t random_u32() {
  ensure_sodium();
  return randombytes_random();
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b);
  // The high nibble becomes the version: 0xab turns into 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, so 0xff turns into 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    util::append_hex(out, b[i]);
  }
  return out;
}

}  // namespace vorn::platform
