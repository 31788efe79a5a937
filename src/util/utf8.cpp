/*
 * Converts between UTF-8 bytes and scalar values, with `next_scalar` as the one decoder behind
 * both validation and lossy decoding. It advances the caller's index by the whole sequence on
 * success and by one byte on failure, so a loop over it always moves forward. `is_valid_utf8`
 * stops at the first failure, while `decode_utf8` keeps the replacement character and goes on.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorn::util {

namespace {

// Decodes one scalar value at `i`; an invalid or truncated sequence yields U+FFFD, clears
// `valid` and consumes one byte.
char32_t next_scalar(std::string_view s, std::size_t& i, bool& valid) {
  // The caller must ensure i < s.size().
  auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length, the first payload bits and the smallest value that needs this
  // length. E2 82 AC starts with cp = 2, then becomes 0x82 and 0x20AC.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    valid = false;
    ++i;
    return kReplacementChar;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    valid = false;
    ++i;
    return kReplacementChar;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      ++i;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    valid = false;
    ++i;
    return kReplacementChar;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_len(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  bool valid = true;
  while (i < bytes.size()) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order. The
      // decoder below then takes one character before the fast loop is tried again.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The run may have ended exactly at the end of the text, where next_scalar would have no byte
    // to read.
    if (i >= bytes.size()) break;
    next_scalar(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // Each scalar consumes at least one byte, so this is enough.
  out.reserve(text.size());
  std::size_t i = 0;
  bool valid = true;
  while (i < text.size()) out.push_back(next_scalar(text, i, valid));
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace vorn::util
