/*
 * Converts between bytes and five-bit characters by shifting through a small bit buffer, highest
 * bits first; the decoder takes only a 32-byte key.
 */
#include "util/base32.hpp"

namespace vorn::util {

namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

int value_of(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string to_base32(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // The last character is filled with zero bits on the right: 32 bytes give 256 bits, 51
  // characters take 255, and the one left is shifted up by 4.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> key_from_base32(std::string_view text) {
  // This length also bounds `at`: 260 bits complete exactly 32 bytes, so `key` is never overrun.
  if (text.size() != 52) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::size_t at = 0;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key[at++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  // 52 × 5 = 260 bits: the four left over must be zero.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return key;
}

}  // namespace vorn::util
