/*
 * Carries the engine's file, lock, random and id operations over the guest calls, recasting each
 * guest result as a std::expected that holds either the value or the error text.
 */
#include "host_api/host_api.hpp"

#include <cstdlib>

#include "guest.hpp"

namespace vorn::host_api {

std::expected<Bytes, std::string> host_api_random_bytes(std::size_t count) {
  std::string raw = guest::random_bytes(count);
  return Bytes(raw.begin(), raw.end());
}

std::string host_api_new_id() { return host_api_new_id(host_api_random_bytes); }

std::string host_api_new_id(const RandomSource& source) {
  auto bytes = source(16);
  // An id has no error to return, so a source that fails or gives other than sixteen bytes ends
  // the program.
  if (!bytes || bytes->size() != 16) std::abort();
  Bytes b = std::move(*bytes);
  // These two lines set the version and variant bits of a random UUID: 0xAB becomes 0x4B here, and
  // 0xFF becomes 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

std::expected<std::string, std::string> host_api_read_file(const std::string& path) {
  auto read = guest::read_file(path);
  if (!read.ok) return std::unexpected(std::move(read.data));
  return std::move(read.data);
}

std::expected<void, std::string> host_api_write_file(const std::string& path, const std::string& bytes) {
  if (auto failed = guest::write_file(path, bytes)) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<HostLock, std::string> host_api_lock_file(const std::string& path) { return HostLock{"1", path}; }

}  // namespace vorn::host_api
